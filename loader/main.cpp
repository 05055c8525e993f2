#include "core/unique_fd.h"
#include "loader/loader_main.h"
#include "platform/allocator.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv) {
  // Started from a launcher or a service, 0, 1 or 2 may be closed; the next
  // file or socket would take the number, and log lines would land in it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    UniqueFd null(open("/dev/null", O_RDWR));
    if (null.get() == fd)
      null.release(); // took the free number itself and stays as it
    else if (null)
      dup2(null.get(), fd);
  }
  platform::tuneAllocator();
  // A start with the viewer in the cache takes a few hundred KiB of fresh
  // heap; faulting them in one call costs a fraction of a trap for each
  // page (about 15 us a trap on virtual machines).
  platform::warmHeap(512 * 1024);
  return loader_main(argc, argv);
}
