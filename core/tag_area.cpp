#include "core/tag_area.h"

#include <cstring>

// Not const: the tagging tool rewrites these bytes in the built file, and the
// program must read what is there, never a constant the compiler remembered.
extern "C" {
__attribute__((used, aligned(1))) char tolvar_tag_area[tag::kAreaSize] =
    "XTOLVARXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
}

namespace tag {

const char *marker() {
  // Built at run time: a literal copy in the data would be found before the
  // real area by anything that searches this file for the marker.
  static const char *m = [] {
    static char buf[kMarkerLength + 1];
    std::memset(buf, 'X', kMarkerLength);
    std::memcpy(buf + 1, "TOLVAR", 6);
    buf[kMarkerLength] = 0;
    return buf;
  }();
  return m;
}

char *area() {
  char *p = tolvar_tag_area;
  asm volatile("" : "+r"(p)::"memory");
  return p;
}

bool isTagged(const char *text) { return text && text[0] != 'X' && text[0] != 0; }

} // namespace tag
