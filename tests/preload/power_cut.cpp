// Preloaded into the loader by the power-cut tests. Right after a rename that
// gives a file the name $POWER_CUT_AFTER (its last components), the file
// system that holds the directory $POWER_CUT_DIR is shut down as a power cut
// leaves a disk: the journal is committed, no further data or metadata is
// written. Then the process is killed, so nothing after the rename runs;
// without $POWER_CUT_DIR it is only killed. With $POWER_CUT_NO_EXCHANGE set,
// renameat2 refuses RENAME_EXCHANGE with EINVAL, as NFS, CIFS and FUSE do.
#include "tests/preload/power_cut.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

void cutIfNamed(const char *newPath) {
  const char *want = std::getenv("POWER_CUT_AFTER");
  const char *dir = std::getenv("POWER_CUT_DIR");
  if (!want || !newPath)
    return;
  const size_t n = std::strlen(newPath), w = std::strlen(want);
  if (w == 0 || w > n || std::strcmp(newPath + n - w, want) != 0 ||
      (n > w && newPath[n - w - 1] != '/'))
    return;
  if (dir && !power_cut::shutDown(dir))
    std::perror("power_cut: shutdown");
  ::kill(::getpid(), SIGKILL);
}

template <typename F> F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int rename(const char *from, const char *to) {
  static const auto next = real<int (*)(const char *, const char *)>("rename");
  const int rc = next(from, to);
  if (rc == 0)
    cutIfNamed(to);
  return rc;
}

int renameat(int fromDir, const char *from, int toDir, const char *to) {
  static const auto next = real<int (*)(int, const char *, int, const char *)>("renameat");
  const int rc = next(fromDir, from, toDir, to);
  if (rc == 0)
    cutIfNamed(to);
  return rc;
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned flags) {
  static const auto next =
      real<int (*)(int, const char *, int, const char *, unsigned)>("renameat2");
  if ((flags & RENAME_EXCHANGE) && std::getenv("POWER_CUT_NO_EXCHANGE")) {
    errno = EINVAL;
    return -1;
  }
  const int rc = next(fromDir, from, toDir, to, flags);
  if (rc == 0)
    cutIfNamed(to);
  return rc;
}

} // extern "C"
