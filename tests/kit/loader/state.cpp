/*
 * Resets the net state first, then initialises the loader options.
 */
#include "tests/kit/loader/state.h"

#include "loader/options.h"
#include "tests/kit/net/state.h"

namespace kit {

void resetLoaderState() {
  resetNetState();
  init_loader_options();
}

} // namespace kit
