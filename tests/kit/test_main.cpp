#include "tests/kit/test_main.h"

#include <QApplication>
#include <gtest/gtest.h>

#include "tests/kit/process_state.h"
#include "tests/kit/scratch_home.h"

namespace kit {

// Widgets need a QApplication; tests run it on the offscreen platform.
int runAllTests(int argc, char **argv, const TestLayer &layer) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("LANG"))
    qputenv("LANG", "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  if (layer.install)
    layer.install();
  setProcessStateReset(layer.reset);
  testing::AddGlobalTestEnvironment(new ProcessStateEnvironment);
  // No test may read or write the real user's settings or cache; tests that
  // need their own scratch place nest another one inside this.
  ScratchHome processHome;
  return RUN_ALL_TESTS();
}

} // namespace kit
