#include "loader/loader_main.h"

#if defined(__linux__)
#include <malloc.h>
#endif

int main(int argc, char **argv) {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  // A download passes through socket, TLS and inflate buffers of a few
  // hundred KiB each. With glibc's moving thresholds each of them ends up in
  // fresh memory that faults in page by page (tens of thousands of faults
  // per 100 MB); fixed thresholds keep them in the heap for reuse, and the
  // large body buffers mapped, so they go back when freed.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
#endif
  return loader_main(argc, argv);
}
