/*
 * Passes the platform layer's reset to the shared test runner.
 */
#include "tests/kit/platform/state.h"
#include "tests/kit/test_main.h"

int main(int argc, char **argv) {
  kit::TestLayer layer;
  layer.reset = kit::resetPlatformState;
  return kit::runAllTests(argc, argv, layer);
}
