#include "tests/kit/test_main.h"

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>

#include "tests/kit/machine_isolation.h"
#include "tests/kit/process_state.h"
#include "tests/kit/scratch_home.h"

namespace kit {

namespace {

bool onlyListsTests(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
      return true;
  return false;
}

} // namespace

// Widgets need a QApplication; tests run it on the offscreen platform.
int runAllTests(int argc, char **argv, const TestLayer &layer) {
  // First, while the process has one thread. A listing runs no test and
  // reads nothing of the machine.
  if (!onlyListsTests(argc, argv)) {
    const std::string why = isolateFromMachine();
    if (!why.empty()) {
      std::fprintf(stderr,
                   "%s: no mount and network namespaces of its own (%s); the tests would "
                   "read this machine's settings and servers, so none runs\n",
                   argv[0], why.c_str());
      return 1;
    }
  }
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
