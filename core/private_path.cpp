#include "core/private_path.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// As many links as the kernel follows in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// Owned by the user or root and closed to others' writes. On the way to
// the target a sticky directory (like /var/tmp) is fine: others may add
// entries there but cannot move ours.
bool trusted(const struct stat &st, bool target) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return false;
  if (!(st.st_mode & (S_IWGRP | S_IWOTH)))
    return true;
  return !target && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
}

} // namespace

bool path_is_private(const QString &path, PathRefusal *why) {
  PathRefusal spent;
  if (!why)
    why = &spent;
  *why = PathRefusal();
  const auto refuse = [why](PathRefusal::Reason reason, const QByteArray &entry,
                            const struct stat *st = nullptr) {
    why->reason = reason;
    why->entry = entry;
    why->error = reason == PathRefusal::Reason::Unreadable ? errno : 0;
    if (st) {
      why->owner = st->st_uid;
      why->mode = st->st_mode;
    }
    return false;
  };
  if (path.isEmpty()) {
    errno = ENOENT;
    return refuse(PathRefusal::Reason::Unreadable, QByteArray());
  }
  QByteArray given = QFile::encodeName(path);
  if (!given.startsWith('/'))
    given = QFile::encodeName(QDir::currentPath()) + '/' + given;
  // Walked as the kernel resolves it: the folders and links on the way
  // decide where it leads, not only the place it ends at.
  std::vector<QByteArray> pending; // the next component last
  auto push = [&pending](const QByteArray &p) {
    const QList<QByteArray> parts = p.split('/');
    for (auto it = parts.crbegin(); it != parts.crend(); ++it)
      if (!it->isEmpty() && *it != ".")
        pending.push_back(*it);
  };
  push(given);
  struct stat st;
  if (::lstat("/", &st) != 0)
    return refuse(PathRefusal::Reason::Unreadable, "/");
  if (!trusted(st, false))
    return refuse(PathRefusal::Reason::OthersCanChange, "/", &st);
  QByteArray done; // the physical path walked so far, empty for "/"
  int links = 0;
  while (!pending.empty()) {
    const QByteArray part = pending.back();
    pending.pop_back();
    if (part == "..") {
      done.truncate(std::max(0, done.lastIndexOf('/')));
      continue;
    }
    const QByteArray next = done + '/' + part;
    if (::lstat(next.constData(), &st) != 0)
      return refuse(PathRefusal::Reason::Unreadable, next);
    if (S_ISLNK(st.st_mode)) {
      // A link's mode means nothing; whoever owns it says where it leads.
      if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return refuse(PathRefusal::Reason::OthersCanChange, next, &st);
      if (++links > kMaxLinks)
        return refuse(PathRefusal::Reason::TooManyLinks, next, &st);
      char to[PATH_MAX];
      const ssize_t n = ::readlink(next.constData(), to, sizeof to);
      if (n <= 0 || size_t(n) >= sizeof to) {
        if (n >= 0)
          errno = ENAMETOOLONG;
        return refuse(PathRefusal::Reason::Unreadable, next, &st);
      }
      if (to[0] == '/')
        done.clear();
      push(QByteArray(to, int(n)));
      continue;
    }
    if (!trusted(st, false))
      return refuse(PathRefusal::Reason::OthersCanChange, next, &st);
    if (!pending.empty() && !S_ISDIR(st.st_mode))
      return refuse(PathRefusal::Reason::NotADirectory, next, &st);
    done = next;
  }
  const QByteArray target = done.isEmpty() ? QByteArray("/") : done;
  if (::lstat(target.constData(), &st) != 0)
    return refuse(PathRefusal::Reason::Unreadable, target);
  return trusted(st, true) || refuse(PathRefusal::Reason::OthersCanChange, target, &st);
}
