#pragma once

#include <gtest/gtest.h>

namespace kit {

// Puts every process-wide value of the layers the test program links
// (configuration keys, archive list, rights, settings names, loader
// globals, ...) back to its start-up state. Each layer's test main says what
// that is (tests/kit/<layer>/); each subsystem adds its own reset there.
void resetProcessState();
void setProcessStateReset(void (*reset)());

// Resets after every test, so no test sees what another one left behind.
class ProcessStateEnvironment : public testing::Environment {
public:
  void SetUp() override;
};

} // namespace kit
