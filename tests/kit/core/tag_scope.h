#pragma once

#include "core/tag_area.h"

#include <cstring>

namespace kit {

// Gives this test binary's own tag area a text and puts the bytes back after.
class TagScope {
public:
  explicit TagScope(const char *text) {
    std::memcpy(saved_, tag::area(), sizeof saved_);
    std::strncpy(tag::area(), text, tag::kAreaSize - 1);
  }
  ~TagScope() { std::memcpy(tag::area(), saved_, sizeof saved_); }

private:
  char saved_[tag::kAreaSize];
};

} // namespace kit
