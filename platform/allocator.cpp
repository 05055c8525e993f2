/*
 * Sets glibc's mapping and trim thresholds and touches heap pages ahead of use; where either
 * setting is missing, both functions do nothing.
 */
#include "platform/allocator.h"

#include "platform/prefault.h"

#include <cstdlib>
#if defined(__linux__)
#include <malloc.h>
#endif

namespace platform {

namespace {
constexpr int kMmapThreshold = 1024 * 1024;
constexpr int kTrimThreshold = 8 * 1024 * 1024;
} // namespace

void tuneAllocator() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
}

void warmHeap(size_t bytes) {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // With the threshold set, a block this large gets its own mapping, which free() returns to the
  // system, so warming it would leave nothing behind.
  if (bytes == 0 || bytes >= size_t(kMmapThreshold))
    return;
  if (void *p = std::malloc(bytes)) {
    prefault(p, bytes);
    std::free(p);
  }
#else
  (void)bytes;
#endif
}

} // namespace platform
