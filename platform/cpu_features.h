#pragma once

// Processor identification leaves, without exposing the compiler's headers.

#include <cstdint>

namespace platform {

struct CpuidLeaf {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Runs the identification instruction for `leaf` (sub-leaf 0). False when the
// processor has no such instruction or does not support that leaf (extended
// leaves are checked against the highest extended leaf).
bool cpuidLeaf(uint32_t leaf, CpuidLeaf &out);

} // namespace platform
