#include "tests/kit/process_state.h"

#include "config/archiv_list.h"
#include "config/config_file.h"
#include "core/config_record.h"
#include "config/permissions.h"
#include "core/settings.h"
#include "config/viewer_cmdline.h"
#include "core/system_info.h"
#include "core/utilities.h"
#include "core/loader_globals.h"
#include "core/logging.h"
#include "loader/options.h"
#include "net/fclient.h"
#include "net/rights_client.h"
#include "net/search_archive.h"
#include "net/sync_http.h"
#include "platform/credential_store.h"

namespace kit {

namespace {
class ResetListener : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo &) override { resetProcessState(); }
};
} // namespace

void resetProcessState() {
  resetConfigDefaults();
  resetArchivState();     // archivList.clear(), burners, receivers
  resetPermissionState(); // rights, rechte_system, rights lists
  init_loader_globals();
  init_loader_options();
  reset_logging_state();
  credstore::reset();
  resetSettingsNames();
  resetConfigFileState(); // unrecognised config lines, network_list
  reset_utilities_state();
  UserIdentity::clear();
  reset_fssrv_settings(); // file-server time-outs and port, socket attempt wait and log
  reset_search_archive_settings(); // discovery broadcast address and port
  reset_rights_client_settings();  // rights server port and waits; uninstalls the client
  https_idle_timeout_override_ms = 0;
  reset_viewer_cmdline_state(); // start selection, viewer start globals
}

void ProcessStateEnvironment::SetUp() {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetListener);
}

} // namespace kit
