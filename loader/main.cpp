#include "loader/loader_main.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <malloc.h>
#endif

int main(int argc, char **argv) {
  // Started from a launcher or a service, 0, 1 or 2 may be closed; the next
  // file or socket would take the number, and log lines would land in it.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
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
