#include "loader/core_wiring.h"
#include "tests/kit/loader/state.h"
#include "tests/kit/test_main.h"

int main(int argc, char **argv) {
  kit::TestLayer layer;
  // As the loader does at start: the central object reaches the clients.
  layer.install = install_core_wiring;
  layer.reset = kit::resetLoaderState;
  return kit::runAllTests(argc, argv, layer);
}
