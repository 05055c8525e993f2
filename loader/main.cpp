#include "loader/loader_main.h"
#include "platform/allocator.h"

int main(int argc, char **argv) {
  platform::tuneAllocator();
  // A start with the viewer in the cache takes a few hundred KiB of fresh
  // heap; faulting them in one call costs a fraction of a trap for each
  // page (about 15 us a trap on virtual machines).
  platform::warmHeap(512 * 1024);
  return loader_main(argc, argv);
}
