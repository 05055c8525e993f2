#include "loader/viewer_in_use.h"

#include "core/log/logging.h"
#include "core/unique_fd.h"
#include "loader/cache_dir.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <unistd.h>

namespace in_use {

namespace {

// The kernel marks a path whose file is gone so.
constexpr char kDeleted[] = " (deleted)";
// A line of a maps file is its fields and one path; longer ones are cut.
constexpr int kMaxMapsLine = 3 * PATH_MAX;

// The tree as the kernel names it in /proc: links resolved. A tree that is
// gone keeps its name below its resolved parent, so that a deleted file of it
// still counts.
QByteArray kernelName(const QString &tree) {
  const QByteArray path = QFile::encodeName(QDir::cleanPath(QFileInfo(tree).absoluteFilePath()));
  if (char *real = ::realpath(path.constData(), nullptr)) {
    const QByteArray out(real);
    std::free(real);
    return out;
  }
  const int slash = path.lastIndexOf('/');
  if (slash <= 0)
    return path;
  if (char *real = ::realpath(path.left(slash).constData(), nullptr)) {
    QByteArray out(real);
    std::free(real);
    if (!out.endsWith('/'))
      out += '/';
    return out + path.mid(slash + 1);
  }
  return path;
}

bool inTree(QByteArray path, const QByteArray &tree) {
  if (path.endsWith(kDeleted))
    path.chop(int(sizeof kDeleted) - 1);
  if (!path.startsWith(tree))
    return false;
  return path.size() == tree.size() || path.at(tree.size()) == '/' || tree.endsWith('/');
}

// The real uid in /proc/PID/status; -1 when unreadable.
long realUid(int proc, const char *pid) {
  const UniqueFd fd(
      ::openat(proc, (QByteArray(pid) + "/status").constData(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return -1;
  char buf[4096];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0)
    return -1;
  const QByteArray text(buf, int(n));
  const int at = text.indexOf("\nUid:");
  if (at < 0)
    return -1;
  char *end = nullptr;
  const long uid = std::strtol(text.constData() + at + 5, &end, 10);
  return end == text.constData() + at + 5 ? -1 : uid;
}

bool exeInTree(int proc, const char *pid, const QByteArray &tree) {
  char buf[2 * PATH_MAX];
  const ssize_t n = ::readlinkat(proc, (QByteArray(pid) + "/exe").constData(), buf, sizeof buf);
  return n > 0 && n < ssize_t(sizeof buf) && inTree(QByteArray(buf, int(n)), tree);
}

// The path of a maps line: what follows the fifth field.
QByteArray mapsPath(const QByteArray &line) {
  int at = 0;
  for (int field = 0; field < 5; ++field) {
    while (at < line.size() && line.at(at) == ' ')
      ++at;
    while (at < line.size() && line.at(at) != ' ')
      ++at;
  }
  while (at < line.size() && line.at(at) == ' ')
    ++at;
  return line.mid(at);
}

// `tree` as maps writes it: a line feed in a name is written "\012".
bool mapsInTree(int proc, const char *pid, const QByteArray &tree) {
  const UniqueFd fd(::openat(proc, (QByteArray(pid) + "/maps").constData(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return false;
  QByteArray pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0)
      return false;
    pending.append(buf, int(n));
    int start = 0;
    for (int nl; (nl = pending.indexOf('\n', start)) >= 0; start = nl + 1)
      if (inTree(mapsPath(pending.mid(start, nl - start)), tree))
        return true;
    pending.remove(0, start);
    if (pending.size() > kMaxMapsLine)
      pending.clear();
  }
}

} // namespace

pid_t firstUser(const QString &tree) {
  QByteArray name = kernelName(tree);
  QByteArray mapsName = name;
  mapsName.replace("\n", "\\012");
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir("/proc"), ::closedir);
  if (!dir)
    return -1;
  const int proc = ::dirfd(dir.get());
  const long uid = long(::getuid());
  const pid_t self = ::getpid();
  while (const dirent *e = ::readdir(dir.get())) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self)
      continue;
    // Another user's viewer is that user's; a process that ended on the way
    // uses nothing.
    if (realUid(proc, e->d_name) != uid)
      continue;
    if (exeInTree(proc, e->d_name, name) || mapsInTree(proc, e->d_name, mapsName))
      return pid_t(pid);
  }
  return 0;
}

bool liveViewerRuns(const QString &cacheDir) {
  const pid_t pid =
      firstUser(QDir(cacheDir).filePath(QString::fromLatin1(cache_files::kViewerBundle)));
  if (pid > 0)
    log_message("Tolvar laeuft noch (PID %d), Update wartet bis es beendet ist\n", int(pid));
  else if (pid < 0)
    log_message("Prozessliste nicht lesbar, Update wartet\n");
  return pid != 0;
}

} // namespace in_use
