#include "tests/kit/config/state.h"

#include "config/archiv_list.h"
#include "config/config_file.h"
#include "config/permissions.h"
#include "config/viewer_cmdline.h"
#include "tests/kit/core/state.h"

namespace kit {

void resetConfigState() {
  resetCoreState();
  resetArchivState();           // archivList.clear(), burners, receivers
  resetPermissionState();       // rights, rechte_system, rights lists
  resetConfigFileState();       // unrecognised config lines, network_list
  reset_viewer_cmdline_state(); // start selection, viewer start globals
}

} // namespace kit
