// Preloaded into the loader by the power-cut tests. Right after a rename that
// gives a file the name $POWER_CUT_AFTER (its last component), the file
// system that holds the directory $POWER_CUT_DIR is shut down as a power cut
// leaves a disk: the journal is committed, no further data or metadata is
// written. Then the process is killed, so nothing after the rename runs.
#include "tests/preload/power_cut.h"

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
  if (!want || !dir || !newPath)
    return;
  const char *slash = std::strrchr(newPath, '/');
  if (std::strcmp(slash ? slash + 1 : newPath, want) != 0)
    return;
  if (!power_cut::shutDown(dir))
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
  const int rc = next(fromDir, from, toDir, to, flags);
  if (rc == 0)
    cutIfNamed(to);
  return rc;
}

} // extern "C"
