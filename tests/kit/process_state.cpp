#include "tests/kit/process_state.h"

#include "config/config_record.h"
#include "loader/loader_globals.h"

namespace kit {

namespace {
class ResetListener : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo &) override { resetProcessState(); }
};
} // namespace

void resetProcessState() {
  resetConfigDefaults();
  init_loader_globals();
}

void ProcessStateEnvironment::SetUp() {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetListener);
}

} // namespace kit
