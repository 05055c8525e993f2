#include "platform/prefault.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Pages of [p, p + size) that are resident.
size_t residentPages(void *p, size_t size) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(size / page);
  if (mincore(p, size, in.data()) != 0)
    return 0;
  size_t n = 0;
  for (unsigned char c : in)
    n += c & 1;
  return n;
}

} // namespace

// Fresh room becomes resident in one call, and bytes already there stay.
TEST(Prefault, MakesFreshRoomResidentAndKeepsTheBytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE)), size = 256 * page;
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char *p = static_cast<char *>(map);
#if defined(MADV_POPULATE_WRITE)
  if (madvise(p + size - page, page, MADV_POPULATE_WRITE) != 0)
    GTEST_SKIP() << "this kernel has no populate advice";
#else
  GTEST_SKIP() << "no populate advice on this system";
#endif
  std::memset(p, 'x', page + 10);
  ASSERT_LT(residentPages(p, size), 4u);
  // A range that starts and ends inside pages: only its whole pages count.
  platform::prefault(p + 10, size - 20);
  EXPECT_GE(residentPages(p, size), 254u);
  for (size_t i = 0; i < page + 10; ++i)
    ASSERT_EQ(p[i], 'x') << i;
  EXPECT_EQ(p[page + 10], 0);
  munmap(map, size);
}
