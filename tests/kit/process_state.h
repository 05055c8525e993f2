#pragma once

#include <gtest/gtest.h>

namespace kit {

// Puts every process-wide value (configuration keys, archive list, rights,
// settings names, loader globals, ...) back to its start-up state. Each
// subsystem adds its own reset here as it lands.
void resetProcessState();

// Resets after every test, so no test sees what another one left behind.
class ProcessStateEnvironment : public testing::Environment {
public:
  void SetUp() override;
};

} // namespace kit
