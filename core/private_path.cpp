#include "core/private_path.h"

#include <QDir>
#include <QFile>

#include <algorithm>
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

bool path_is_private(const QString &path) {
  if (path.isEmpty())
    return false;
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
  if (::lstat("/", &st) != 0 || !trusted(st, false))
    return false;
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
      return false;
    if (S_ISLNK(st.st_mode)) {
      // A link's mode means nothing; whoever owns it says where it leads.
      if ((st.st_uid != ::geteuid() && st.st_uid != 0) || ++links > kMaxLinks)
        return false;
      char to[PATH_MAX];
      const ssize_t n = ::readlink(next.constData(), to, sizeof to);
      if (n <= 0 || size_t(n) >= sizeof to)
        return false;
      if (to[0] == '/')
        done.clear();
      push(QByteArray(to, int(n)));
      continue;
    }
    if (!trusted(st, false) || (!pending.empty() && !S_ISDIR(st.st_mode)))
      return false;
    done = next;
  }
  if (::lstat(done.isEmpty() ? "/" : done.constData(), &st) != 0)
    return false;
  return trusted(st, true);
}
