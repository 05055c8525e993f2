#pragma once

#include <cstddef>

namespace platform {

// Makes the whole pages inside [data, data + size) resident and writable in
// one call where the system can, so a buffer about to be filled takes its
// page faults in one batch instead of one trap per page. Never changes the
// bytes; does nothing where the system has no such call.
void prefault(void *data, size_t size);

} // namespace platform
