/*
 * Gives the shared test runner core's install and reset functions, then runs the tests.
 */
#include "tests/kit/core/fakes.h"
#include "tests/kit/core/state.h"
#include "tests/kit/test_main.h"

int main(int argc, char **argv) {
  kit::TestLayer layer;
  layer.install = kit::installCoreFakes;
  layer.reset = kit::resetCoreState;
  return kit::runAllTests(argc, argv, layer);
}
