#include <QApplication>
#include <gtest/gtest.h>

#include "loader/core_wiring.h"
#include "tests/kit/process_state.h"
#include "tests/kit/scratch_home.h"

// Widgets need a QApplication; tests run it on the offscreen platform.
int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("LANG"))
    qputenv("LANG", "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  // As the loader does at start: the central object reaches the clients.
  install_core_wiring();
  testing::AddGlobalTestEnvironment(new kit::ProcessStateEnvironment);
  // No test may read or write the real user's settings or cache; tests that
  // need their own scratch place nest another one inside this.
  kit::ScratchHome processHome;
  return RUN_ALL_TESTS();
}
