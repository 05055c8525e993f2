// The viewer of the benchmarks: notes the moment it runs (its first step,
// CLOCK_MONOTONIC) and its pid as {"startNs": N, "pid": P} into
// $FAKE_VIEWER_RECORD and exits.
// Links nothing but the C library, so its own start adds almost nothing to
// the time until the viewer can start. Carries a tag area like a viewer.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

extern "C" {
__attribute__((used)) char stamp_viewer_tag_area[247] =
    "XTOLVARXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
}

int main() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const char *path = std::getenv("FAKE_VIEWER_RECORD");
  if (!path)
    return 2;
  // Written aside and renamed: a reader never sees half a record.
  const std::string part = std::string(path) + ".part";
  FILE *f = std::fopen(part.c_str(), "w");
  if (!f)
    return 2;
  std::fprintf(f, "{\"startNs\": %lld, \"pid\": %d}\n",
               (long long)t.tv_sec * 1000000000LL + t.tv_nsec, int(getpid()));
  if (std::fclose(f) != 0 || std::rename(part.c_str(), path) != 0)
    return 2;
  return 0;
}
