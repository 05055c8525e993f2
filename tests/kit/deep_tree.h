#pragma once

// Trees deeper than any path may be long, made and read one folder at a
// time, and a child process with few descriptors and, when wanted, the
// rights of an ordinary user, for the tests of the tree walks.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kit {

constexpr uid_t kNobody = 65534;

inline bool putAt(int dirFd, const char *name, const QByteArray &bytes, mode_t mode = 0644) {
  const int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() &&
                  ::fchmod(fd, mode) == 0;
  if (fd >= 0)
    ::close(fd);
  return ok;
}

// A link of `levels` ".." parts and a name: out of a tree from a folder
// that many levels down.
inline QByteArray climbing(int levels, const char *name) {
  QByteArray text;
  for (int i = 0; i < levels; ++i)
    text += "../";
  return text + name;
}

// For a body of runLimited: what went wrong (and what was got, cut short)
// to stderr, counted as one.
inline int fail(const char *what, const QString &got = QString()) {
  std::fprintf(stderr, "%s%s%s\n", what, got.isEmpty() ? "" : ": ", qPrintable(got.left(300)));
  return 1;
}

// Makes `levels` nested folders called `name` in the directory `top`
// (made too, below an existing folder), holding one descriptor at a time.
// `fill` runs in each folder once its sub-folder exists (level 1 is `top`
// itself); then the folder gets `mode`. False on any failure.
inline bool makeDeepTree(const QByteArray &top, int levels,
                         const std::function<bool(int dirFd, int level)> &fill = {},
                         mode_t mode = 0755, const char *name = "d") {
  if (::mkdir(top.constData(), 0700) != 0)
    return false;
  int fd = ::open(top.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; fd >= 0 && level <= levels; ++level) {
    int sub = -1;
    if (level < levels && ::mkdirat(fd, name, 0700) == 0)
      sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok =
        (level == levels || sub >= 0) && (!fill || fill(fd, level)) && ::fchmod(fd, mode) == 0;
    ::close(fd);
    fd = ok ? sub : -1;
    if (!ok && sub >= 0)
      ::close(sub);
    if (ok && level == levels)
      return true;
  }
  if (fd >= 0)
    ::close(fd);
  return false;
}

// The folder `levels` folders called `name` down from `top` (level 1 is
// top itself), opened; -1 when the way is not there.
inline int openDeep(const QByteArray &top, int levels, const char *name = "d") {
  int fd = ::open(top.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (int level = 1; fd >= 0 && level < levels; ++level) {
    const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  return fd;
}

// A folder in a fresh temporary directory that belongs to the user a
// child will run as (nobody, or this process's own user). In memory when
// the machine has /dev/shm: a disk takes milliseconds for each of a deep
// tree's folders to go.
class OwnedScratch {
public:
  explicit OwnedScratch(bool nobody)
      : tmp_(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
                 ? QStringLiteral("/dev/shm/tolvar-tree-XXXXXX")
                 : QDir::tempPath() + QStringLiteral("/tolvar-tree-XXXXXX")) {
    path_ = QFile::encodeName(tmp_.path()) + "/w";
    ok_ = tmp_.isValid() && ::chmod(QFile::encodeName(tmp_.path()).constData(), 0755) == 0 &&
          ::mkdir(path_.constData(), 0755) == 0 &&
          (!nobody || ::chown(path_.constData(), kNobody, kNobody) == 0);
  }
  // Whatever depth and modes the test left: the system's tools reach any.
  ~OwnedScratch() {
    QProcess::execute(QStringLiteral("chmod"), {"-R", "u+rwx", QFile::decodeName(path_)});
    QProcess::execute(QStringLiteral("rm"), {"-rf", QFile::decodeName(path_)});
  }
  bool ok() const { return ok_; }
  const QByteArray &path() const { return path_; }

private:
  QTemporaryDir tmp_;
  QByteArray path_;
  bool ok_ = false;
};

// Runs `body` in a forked child that has only standard input, output and
// error open and may open no more than `maxFiles` descriptors in all; as
// nobody when `asNobody`. Its result is the child's exit code (100: the
// child could not be set up).
inline int runLimited(int maxFiles, bool asNobody, const std::function<int()> &body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      _exit(100);
    ::close_range(3, ~0U, 0);
    struct rlimit lim;
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
      _exit(100);
    lim.rlim_cur = rlim_t(maxFiles);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
      _exit(100);
    const int code = body();
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return 100;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace kit
