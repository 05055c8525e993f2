#pragma once

// Libraries that only some runs need are opened with dlopen when first used.
#include <dlfcn.h>

namespace platform {

// The named function of an opened library; false when it has none.
template <typename F> bool resolveSymbol(void *handle, const char *name, F *out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
  return *out != nullptr;
}

} // namespace platform
