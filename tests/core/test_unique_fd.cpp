#include "core/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnEveryWayItsOwnerGoes) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  {
    UniqueFd a(pipeFds[0]);
    UniqueFd b(pipeFds[1]);
    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(moved.get(), pipeFds[0]);
    b = std::move(moved); // b's own descriptor closes here
    EXPECT_FALSE(isOpen(pipeFds[1]));
    EXPECT_TRUE(isOpen(pipeFds[0]));
  }
  EXPECT_FALSE(isOpen(pipeFds[0]));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOver) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    UniqueFd owner(fd);
    EXPECT_EQ(owner.release(), fd);
  }
  EXPECT_TRUE(isOpen(fd));
  UniqueFd again(fd);
  again.reset(fd); // the same descriptor again stays open
  EXPECT_TRUE(isOpen(fd));
  again.reset();
  EXPECT_FALSE(isOpen(fd));
}

} // namespace
