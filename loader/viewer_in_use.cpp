#include "loader/viewer_in_use.h"

#include "core/log/logging.h"
#include "core/unique_fd.h"
#include "loader/cache_dir.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace in_use {

namespace {

// The kernel marks a path whose file is gone so.
constexpr char kDeleted[] = " (deleted)";
// A line of a maps file is its fields and one path; longer ones are cut.
constexpr int kMaxMapsLine = 3 * PATH_MAX;

// A tree as the process list may name it.
struct Names {
  QByteArray given;  // as asked, absolute and clean: how a command line names it
  QByteArray kernel; // links resolved, as exe links and maps name it
  QByteArray maps;   // as maps writes it: a line feed in a name is "\012"
};

// The tree as the kernel names it in /proc: links resolved. A tree that is
// gone keeps its name below its resolved parent, so that a deleted file of it
// still counts.
QByteArray kernelName(const QByteArray &path) {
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

Names namesOf(const QString &tree) {
  Names n;
  n.given = QFile::encodeName(QDir::cleanPath(QFileInfo(tree).absoluteFilePath()));
  n.kernel = kernelName(n.given);
  n.maps = n.kernel;
  n.maps.replace("\n", "\\012");
  return n;
}

bool inTree(const char *path, size_t size, const QByteArray &tree) {
  const size_t deleted = sizeof kDeleted - 1;
  if (size >= deleted && std::memcmp(path + size - deleted, kDeleted, deleted) == 0)
    size -= deleted;
  const size_t t = size_t(tree.size());
  if (size < t || std::memcmp(path, tree.constData(), t) != 0)
    return false;
  return size == t || path[t] == '/' || tree.endsWith('/');
}

// One process to judge: its pid, as a number and as its /proc name.
struct Proc {
  pid_t pid;
  QByteArray name;
  bool readMaps = false;
};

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

// A process of this real user. Its /proc folder belongs to its effective
// user while it is dumpable, to root when it is not (and for root's own):
// only then is its status read.
bool ownProcess(int proc, const char *pid, long uid) {
  struct stat st;
  if (::fstatat(proc, pid, &st, 0) != 0)
    return false; // ended on the way: it uses nothing
  if (long(st.st_uid) == uid && uid != 0)
    return true;
  return st.st_uid == 0 && realUid(proc, pid) == uid;
}

// argv[0] of the process, when it names an absolute path.
QByteArray commandPath(int proc, const char *pid) {
  const UniqueFd fd(
      ::openat(proc, (QByteArray(pid) + "/cmdline").constData(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return QByteArray();
  char buf[2 * PATH_MAX];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0 || buf[0] != '/')
    return QByteArray();
  const QByteArray first(buf, int(::strnlen(buf, size_t(n))));
  return QFile::encodeName(QDir::cleanPath(QFile::decodeName(first)));
}

bool allAnswered(const std::vector<pid_t> &users) {
  return std::find(users.begin(), users.end(), 0) == users.end();
}

// The executable link, or where it cannot be read by this user the command
// line. Notes whether its maps are worth reading.
void judgeByLink(int proc, Proc &p, const std::vector<Names> &trees, std::vector<pid_t> &users) {
  char buf[2 * PATH_MAX];
  const ssize_t n = ::readlinkat(proc, (p.name + "/exe").constData(), buf, sizeof buf);
  if (n > 0 && n < ssize_t(sizeof buf)) {
    p.readMaps = true;
    for (size_t i = 0; i < trees.size(); ++i)
      if (users[i] == 0 && inTree(buf, size_t(n), trees[i].kernel))
        users[i] = p.pid;
    return;
  }
  // Gone, a kernel thread, or a zombie: nothing mapped either.
  if (n >= 0 || (errno != EACCES && errno != EPERM))
    return;
  const QByteArray command = commandPath(proc, p.name.constData());
  if (command.isEmpty())
    return;
  for (size_t i = 0; i < trees.size(); ++i)
    if (users[i] == 0 && (inTree(command.constData(), size_t(command.size()), trees[i].given) ||
                          inTree(command.constData(), size_t(command.size()), trees[i].kernel)))
      users[i] = p.pid;
}

// The path of a maps line: what follows the fifth field.
void mapsLine(const char *line, size_t size, pid_t pid, const std::vector<Names> &trees,
              std::vector<pid_t> &users) {
  size_t at = 0;
  for (int field = 0; field < 5; ++field) {
    while (at < size && line[at] == ' ')
      ++at;
    while (at < size && line[at] != ' ')
      ++at;
  }
  while (at < size && line[at] == ' ')
    ++at;
  if (at == size || line[at] != '/')
    return;
  for (size_t i = 0; i < trees.size(); ++i)
    if (users[i] == 0 && inTree(line + at, size - at, trees[i].maps))
      users[i] = pid;
}

void judgeByMaps(int proc, const Proc &p, const std::vector<Names> &trees,
                 std::vector<pid_t> &users) {
  const UniqueFd fd(::openat(proc, (p.name + "/maps").constData(), O_RDONLY | O_CLOEXEC));
  if (!fd)
    return;
  QByteArray pending;
  char buf[65536];
  while (!allAnswered(users)) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0)
      return;
    pending.append(buf, int(n));
    const char *data = pending.constData();
    int start = 0;
    for (int nl; (nl = pending.indexOf('\n', start)) >= 0; start = nl + 1)
      mapsLine(data + start, size_t(nl - start), p.pid, trees, users);
    pending.remove(0, start);
    if (pending.size() > kMaxMapsLine)
      pending.clear();
  }
}

// The links of all first, then the maps of those whose link answered
// nothing, while a tree is unanswered.
void judge(int proc, std::vector<Proc> &procs, const std::vector<Names> &trees,
           std::vector<pid_t> &users) {
  for (Proc &p : procs) {
    if (allAnswered(users))
      return;
    judgeByLink(proc, p, trees, users);
  }
  for (const Proc &p : procs) {
    if (allAnswered(users))
      return;
    if (p.readMaps)
      judgeByMaps(proc, p, trees, users);
  }
}

using Dir = std::unique_ptr<DIR, int (*)(DIR *)>;

// Every pid in /proc but this process's own, with the own processes of this
// user among them.
bool listProcesses(Dir &dir, std::vector<pid_t> *all, std::vector<Proc> *own,
                   const std::vector<pid_t> *skip) {
  if (!dir)
    return false;
  const int proc = ::dirfd(dir.get());
  const long uid = long(::getuid());
  const pid_t self = ::getpid();
  while (const dirent *e = ::readdir(dir.get())) {
    char *end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self)
      continue;
    if (all)
      all->push_back(pid_t(pid));
    if (skip && std::binary_search(skip->begin(), skip->end(), pid_t(pid)))
      continue;
    if (ownProcess(proc, e->d_name, uid))
      own->push_back(Proc{pid_t(pid), QByteArray(e->d_name)});
  }
  return true;
}

} // namespace

Scan::Scan(const QStringList &trees) : trees_(trees), users_(size_t(trees.size()), 0) {
  std::vector<Names> names;
  for (const QString &tree : trees)
    names.push_back(namesOf(tree));
  Dir dir(::opendir("/proc"), ::closedir);
  std::vector<Proc> own;
  if (!listProcesses(dir, &seen_, &own, nullptr)) {
    std::fill(users_.begin(), users_.end(), pid_t(-1));
    return;
  }
  std::sort(seen_.begin(), seen_.end());
  judge(::dirfd(dir.get()), own, names, users_);
}

pid_t Scan::user(const QString &tree) const { return user(trees_.indexOf(tree)); }

pid_t Scan::laterUser(const QString &tree) const {
  const std::vector<Names> names{namesOf(tree)};
  std::vector<pid_t> users(1, 0);
  Dir dir(::opendir("/proc"), ::closedir);
  std::vector<Proc> own;
  if (!listProcesses(dir, nullptr, &own, &seen_))
    return -1;
  judge(::dirfd(dir.get()), own, names, users);
  return users[0];
}

pid_t firstUser(const QString &tree) { return Scan({tree}).user(0); }

QString liveBundle(const QString &cacheDir) {
  return QDir(cacheDir).filePath(QString::fromLatin1(cache_files::kViewerBundle));
}

bool liveViewerRuns(const Scan &scan, const QString &cacheDir) {
  const pid_t pid = scan.user(liveBundle(cacheDir));
  if (pid > 0)
    log_message("Tolvar laeuft noch (PID %d), Update wartet bis es beendet ist\n", int(pid));
  else if (pid < 0)
    log_message("Prozessliste nicht lesbar, Update wartet\n");
  return pid != 0;
}

} // namespace in_use
