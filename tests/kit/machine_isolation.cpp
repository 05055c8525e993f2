#include "tests/kit/machine_isolation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kit {

namespace {

std::string failed(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeProcFile(const char *path, const std::string &text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The user keeps the ids it had; the ids of others show as the overflow id.
std::string enterUserNamespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
    return failed("unshare(user, mount, network)");
  if (!writeProcFile("/proc/self/setgroups", "deny"))
    return failed("/proc/self/setgroups");
  if (!writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1"))
    return failed("/proc/self/uid_map");
  if (!writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
    return failed("/proc/self/gid_map");
  return std::string();
}

std::string loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0)
    return failed("socket for lo");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP;
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  std::string why = ok ? std::string() : failed("bringing lo up");
  ::close(s);
  return why;
}

// The creator of a user namespace holds every capability in it, and so
// writes its own read-only files; the tests expect an ordinary user. Its
// children lose them on exec anyway.
std::string dropCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0)
    return failed("dropping the capabilities of the user namespace");
  return std::string();
}

} // namespace

std::string isolateFromMachine() {
  if (std::getenv(kIsolatedVar))
    return std::string();
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
      return failed("unshare(mount, network)");
  } else {
    std::string why = enterUserNamespace();
    if (!why.empty())
      return why;
  }
  // Nothing mounted here reaches the machine, nothing of the machine's later
  // mounts reaches here.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("making / private");
  struct stat st;
  if (::stat("/etc/xdg", &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      return "/etc/xdg is no folder and cannot be hidden";
    if (::mount("tmpfs", "/etc/xdg", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
      return failed("an empty /etc/xdg");
  } else if (errno != ENOENT) {
    return failed("/etc/xdg");
  }
  std::string why = loopbackUp();
  if (why.empty() && ::geteuid() != 0)
    why = dropCapabilities();
  if (!why.empty())
    return why;
  ::setenv(kIsolatedVar, "1", 1);
  return std::string();
}

} // namespace kit
