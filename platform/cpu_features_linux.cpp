#include "platform/cpu_features.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {

bool cpuidLeaf(uint32_t leaf, CpuidLeaf &out) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // __get_cpuid checks the leaf against the highest leaf of its range.
  if (!__get_cpuid(leaf, &a, &b, &c, &d))
    return false;
  out.eax = a;
  out.ebx = b;
  out.ecx = c;
  out.edx = d;
  return true;
#else
  (void)leaf;
  out = CpuidLeaf();
  return false;
#endif
}

} // namespace platform
