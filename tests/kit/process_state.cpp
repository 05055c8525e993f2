/*
 * Holds one reset function and runs it after each test, through a listener the environment appends
 * at set-up; with none set, nothing happens.
 */
#include "tests/kit/process_state.h"

namespace kit {

namespace {
void (*g_reset)() = nullptr;

class ResetListener : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo &) override { resetProcessState(); }
};
} // namespace

void setProcessStateReset(void (*reset)()) { g_reset = reset; }

void resetProcessState() {
  if (g_reset)
    g_reset();
}

void ProcessStateEnvironment::SetUp() {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetListener);
}

} // namespace kit
