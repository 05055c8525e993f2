#pragma once

#include <cstddef>

namespace platform {

// The loader's allocator settings: a download passes through socket, TLS and
// inflate buffers of a few hundred KiB each. With glibc's moving thresholds
// each of them ends up in fresh memory that faults in page by page (tens of
// thousands of faults per 100 MB); fixed thresholds keep them in the heap
// for reuse, and the large body buffers mapped, so they go back when freed.
// Does nothing where the allocator has no such settings.
void tuneAllocator();

// Faults in `bytes` of heap in one call and gives them back to the
// allocator, which keeps them (tuneAllocator's trim threshold is far above):
// what the program allocates next lands in pages that are there already
// instead of taking a trap for each. Only below the mapping threshold.
void warmHeap(size_t bytes);

} // namespace platform
