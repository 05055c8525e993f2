#pragma once

// Libraries that only some runs need are opened with dlopen when first used.
#include <dlfcn.h>

#include <initializer_list>
#include <type_traits>

namespace platform {

// One function to take from a library: its C name and the pointer it fills.
class LibraryFunction {
public:
  template <typename F>
  LibraryFunction(const char *name, F *pointer)
      : name_(name), pointer_(pointer), assign_([](void *slot, void *address) {
          *static_cast<F *>(slot) = reinterpret_cast<F>(address);
        }) {
    static_assert(std::is_function<std::remove_pointer_t<F>>::value, "a function pointer");
  }

  bool resolve(void *handle) const {
    void *address = dlsym(handle, name_);
    if (address)
      assign_(pointer_, address);
    return address != nullptr;
  }

private:
  const char *name_;
  void *pointer_;
  void (*assign_)(void *slot, void *address);
};

// Opens the library and takes the functions from it; true only when the
// library and every one of them are there. The library is never closed:
// what was taken from it stays in use for the rest of the process.
inline bool openLibrary(const char *soname, std::initializer_list<LibraryFunction> functions) {
  void *handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!handle)
    return false;
  for (const LibraryFunction &f : functions)
    if (!f.resolve(handle))
      return false;
  return true;
}

} // namespace platform
