#include "tests/kit/net/state.h"

#include "net/fclient.h"
#include "net/rights_client.h"
#include "net/search_archive.h"
#include "tests/kit/config/state.h"

namespace kit {

void resetNetState() {
  resetConfigState();
  reset_fssrv_settings();          // file-server time-outs and port, socket attempt wait and log
  reset_search_archive_settings(); // discovery broadcast address and port
  reset_rights_client_settings();  // rights server port and waits; uninstalls the client
}

} // namespace kit
