#include "core/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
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

TEST(UniqueFd, CheckedCloseReportsAndLetsGo) {
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd reader(pipeFds[0]);
  {
    UniqueFd writer(pipeFds[1]);
    EXPECT_EQ(writer.close(), 0);
    EXPECT_FALSE(writer.valid());
    EXPECT_FALSE(isOpen(pipeFds[1]));
    // The freed number goes to the next open; the former owner must not
    // close it when it goes.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(next, pipeFds[1]);
  }
  EXPECT_TRUE(isOpen(pipeFds[1]));
  ::close(pipeFds[1]);

  // A failing close is reported with its errno, and the owner lets go all the same.
  const int reused = reader.get();
  ::close(reused); // behind the owner's back
  errno = 0;
  EXPECT_EQ(reader.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(reader.valid());

  UniqueFd empty;
  EXPECT_EQ(empty.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

} // namespace
