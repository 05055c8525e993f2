#include "tests/kit/core/state.h"

#include "core/config_record.h"
#include "core/gui/program_boxes.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/utilities.h"
#include "tests/kit/core/fakes.h"
#include "tests/kit/platform/state.h"

namespace kit {

CoreFakes &coreFakes() {
  static CoreFakes fakes;
  return fakes;
}

void installCoreFakes() {
  CoreFakes &f = coreFakes();
  setCurrentServerSource(&f.server);
  setRemoteLogSink(&f.remoteLog);
  setOwnPasswordChanger(&f.password);
  setEngineProxySetter(&f.engineProxy);
  // Core's boxes are the real ones: tests answer them as a user would.
  install_program_boxes();
}

void resetCoreState() {
  resetPlatformState();
  resetConfigDefaults();
  init_loader_globals();
  reset_logging_state();
  resetSettingsNames();
  reset_utilities_state();
  UserIdentity::clear();
  CoreFakes &f = coreFakes();
  // Emptied in place: core was given these objects' addresses, so they must not be replaced.
  f.server.clear();
  f.remoteLog.lines.clear();
  f.password.passwords.clear();
  f.engineProxy.calls.clear();
}

} // namespace kit
