/*
 * Reads the process's own memory figures from /proc and turns the address-space growth of a code
 * path into an exit code.
 */
#include "tests/kit/memory_probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace kit {
namespace {
qint64 statusField(const char *name) {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f)
    return -1;
  char line[256];
  qint64 kb = -1;
  const size_t n = std::strlen(name);
  while (std::fgets(line, sizeof line, f)) {
    // The colon keeps a name from matching a longer field that begins with it.
    if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
      kb = std::strtoll(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  // The field is in kB, so 2048 becomes 2097152 bytes.
  return kb < 0 ? -1 : kb * 1024;
}
} // namespace

qint64 vmPeakBytes() { return statusField("VmPeak"); }
qint64 vmSizeBytes() { return statusField("VmSize"); }

void exitWithinBudget(qint64 budget, const std::function<void()> &path,
                      const std::function<void()> &cleanup) {
  // VmPeak is a high-water mark: memory taken below an earlier peak counts as no growth.
  const qint64 before = vmPeakBytes();
  struct rlimit cap;
  cap.rlim_cur = cap.rlim_max = rlim_t(vmSizeBytes() + (qint64(1) << 30));
  setrlimit(RLIMIT_AS, &cap);
  int code = 0;
  try {
    path();
  } catch (...) {
    code = 2;
  }
  if (cleanup)
    cleanup();
  const qint64 grew = vmPeakBytes() - before;
  std::fprintf(stderr, "VmPeak grew by %lld bytes (budget %lld)\n", static_cast<long long>(grew),
               static_cast<long long>(budget));
  std::fflush(stderr);
  if (code == 0 && grew >= budget)
    code = 1;
  std::_Exit(code);
}

} // namespace kit
