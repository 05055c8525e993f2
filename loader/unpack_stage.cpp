#include "loader/unpack_stage.h"

#include <QFile>
#include <QStandardPaths>
#include <QString>

#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace unpack {

namespace {

// In the child between fork and exec: system calls only. CAP_MKNOD leaves
// the bounding set, so exec cannot grant it again, and the inheritable and
// ambient sets, through which it could come back.
bool dropDeviceNodes() {
  prctl(PR_CAPBSET_DROP, CAP_MKNOD, 0, 0, 0);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &head, data) == 0) {
    const __u32 bit = CAP_TO_MASK(CAP_MKNOD);
    __user_cap_data_struct &d = data[CAP_TO_INDEX(CAP_MKNOD)];
    d.effective &= ~bit;
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
    syscall(SYS_capset, &head, data);
  }
  // Left in the bounding set it comes back only to root.
  return prctl(PR_CAPBSET_READ, CAP_MKNOD, 0, 0, 0) != 1 || geteuid() != 0;
}

} // namespace

pid_t spawnStage(const QList<QByteArray> &args, int in, int out, int err) {
  if (args.isEmpty())
    return -1;
  const QByteArray program =
      QFile::encodeName(QStandardPaths::findExecutable(QFile::decodeName(args.first())));
  if (program.isEmpty())
    return -1;
  // Everything the child uses is made before the fork.
  QList<QByteArray> copy = args;
  std::vector<char *> argv;
  for (QByteArray &a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // tar's listing is read by its English words ("link to", "Creating
  // directory:"), which a German desktop's locale would translate.
  static char cLocale[] = "LC_ALL=C";
  std::vector<char *> envp;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "LC_ALL=", 7) != 0)
      envp.push_back(*e);
  envp.push_back(cLocale);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0)
    return pid;
  // Above 2 first, so that none of the three replaces another.
  int fds[3] = {in, out, err};
  for (int &fd : fds)
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  for (int i = 0; i < 3; ++i)
    if (fds[i] < 0 || ::dup2(fds[i], i) < 0)
      ::_exit(127);
  if (!dropDeviceNodes())
    ::_exit(127);
  ::execve(program.constData(), argv.data(), envp.data());
  ::_exit(127);
}

} // namespace unpack
