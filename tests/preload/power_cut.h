#pragma once

// Shutting an ext4 or xfs file system down the way a power cut leaves it:
// the journal is flushed (what the disk holds after the next journal
// commit), data still in the page cache never reaches the disk. Needs
// CAP_SYS_ADMIN.
#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace power_cut {

// EXT4_IOC_SHUTDOWN with EXT4_GOING_FLAGS_LOGFLUSH (fs/ext4/ext4.h); xfs
// has the same request and flag as XFS_IOC_GOINGDOWN.
constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
constexpr __u32 kGoingFlagsLogFlush = 0x1;

inline bool shutDown(const char *dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  __u32 flags = kGoingFlagsLogFlush;
  const bool ok = ::ioctl(fd, kShutdown, &flags) == 0;
  ::close(fd);
  return ok;
}

} // namespace power_cut
