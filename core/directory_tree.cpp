#include "core/directory_tree.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The names in an open directory, "." and ".." left out, as raw bytes: a
// viewer's file names need not be valid in any encoding. Read whole before
// anything is changed in the directory.
bool entryNames(int dirFd, std::vector<QByteArray> &names) {
  const int fd = ::dup(dirFd);
  DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0)
      ::close(fd);
    return false;
  }
  errno = 0;
  while (const dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
    errno = 0;
  }
  const bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

int openSubdirectory(int dirFd, const char *name) {
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int64_t sizeBelow(int dirFd) {
  std::vector<QByteArray> names;
  entryNames(dirFd, names);
  int64_t sum = 0;
  for (const QByteArray &n : names) {
    struct stat st;
    // Links are neither followed nor counted, so no loop can form.
    if (::fstatat(dirFd, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (S_ISREG(st.st_mode)) {
      sum += int64_t(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      const int sub = openSubdirectory(dirFd, n.constData());
      if (sub >= 0) {
        sum += sizeBelow(sub);
        ::close(sub);
      }
    }
  }
  return sum;
}

// A directory of this user that it cannot list, search or empty is made
// so; `st` is its lstat, so a link is never followed here.
void makeOwnDirectoryWritable(int dirFd, const char *name, const struct stat &st) {
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0700) != 0700)
    ::fchmodat(dirFd, name, (st.st_mode & 07777) | 0700, 0);
}

bool removeBelow(int dirFd, bool makeWritable) {
  std::vector<QByteArray> names;
  if (!entryNames(dirFd, names))
    return false;
  for (const QByteArray &n : names) {
    struct stat st;
    if (::fstatat(dirFd, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (S_ISDIR(st.st_mode)) {
      if (makeWritable)
        makeOwnDirectoryWritable(dirFd, n.constData(), st);
      const int sub = openSubdirectory(dirFd, n.constData());
      const bool emptied = sub >= 0 && removeBelow(sub, makeWritable);
      if (sub >= 0)
        ::close(sub);
      if (!emptied || ::unlinkat(dirFd, n.constData(), AT_REMOVEDIR) != 0)
        return false;
    } else if (::unlinkat(dirFd, n.constData(), 0) != 0) {
      return false;
    }
  }
  return true;
}

} // namespace

int64_t directory_size(const QByteArray &path) {
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  const int64_t sum = sizeBelow(fd);
  ::close(fd);
  return sum;
}

namespace {

struct CopyRoot {
  QByteArray real;       // the source's real path
  struct stat target {}; // the destination directory, never copied into itself
};

// By its text alone, a relative link target read in a directory `depth`
// levels below the root stays inside the tree, so the copied link names the
// copy's own entry and never the original.
bool staysInside(const QByteArray &target, int depth) {
  if (target.isEmpty() || target.startsWith('/'))
    return false;
  for (const QByteArray &part : target.split('/')) {
    if (part == "..") {
      if (--depth < 0)
        return false;
    } else if (!part.isEmpty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

enum class LinkCopy { Copied, Skipped, Failed };

LinkCopy copyLink(int from, int to, const QByteArray &dirPath, const QByteArray &name, int depth,
                  const CopyRoot &root) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(from, name.constData(), buf, sizeof buf);
  if (n < 0)
    return LinkCopy::Failed;
  if (size_t(n) >= sizeof buf)
    return LinkCopy::Skipped; // too long to name anything
  const QByteArray target(buf, int(n));
  if (!staysInside(target, depth))
    return LinkCopy::Skipped;
  // What it names must exist inside the tree: dangling links, loops and
  // links that pass through a link out of the tree stay behind.
  char *real = ::realpath((dirPath + '/' + name).constData(), nullptr);
  const QByteArray resolved(real ? real : "");
  std::free(real);
  if (resolved.isEmpty() || (resolved != root.real && !resolved.startsWith(root.real + '/')))
    return LinkCopy::Skipped;
  return ::symlinkat(target.constData(), to, name.constData()) == 0 ? LinkCopy::Copied
                                                                    : LinkCopy::Failed;
}

// Never over an existing name; owner-only until it is whole, then the
// source's permission bits.
bool copyFile(int from, int to, const char *name) {
  // Non-blocking, so a FIFO put in the file's place cannot stall the copy.
  const int in = ::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0)
    return false;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const int out = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      ok = w > 0;
      done += ok ? w : 0;
    }
    if (!ok)
      break;
  }
  ::close(in);
  ok = ::fchmod(out, st.st_mode & 0777) == 0 && ok;
  ok = ::close(out) == 0 && ok;
  if (!ok)
    ::unlinkat(to, name, 0);
  return ok;
}

bool copyBelow(int from, int to, const QByteArray &dirPath, int depth, const CopyRoot &root) {
  std::vector<QByteArray> names;
  if (!entryNames(from, names))
    return false;
  std::vector<QByteArray> dirs;
  for (const QByteArray &n : names) {
    struct stat st;
    if (::fstatat(from, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (S_ISDIR(st.st_mode)) {
      // A destination inside the source is not copied into itself again.
      if (st.st_dev != root.target.st_dev || st.st_ino != root.target.st_ino)
        dirs.push_back(n);
      continue;
    }
    if (n.startsWith('.'))
      continue; // hidden files stay behind
    if (S_ISLNK(st.st_mode)) {
      if (copyLink(from, to, dirPath, n, depth, root) == LinkCopy::Failed)
        return false;
    } else if (!S_ISREG(st.st_mode) || !copyFile(from, to, n.constData())) {
      return false; // a FIFO, socket or device is not copied: the copy is not whole
    }
  }
  for (const QByteArray &n : dirs) {
    struct stat st;
    const int sub = openSubdirectory(from, n.constData());
    if (sub < 0 || ::fstat(sub, &st) != 0) {
      if (sub >= 0)
        ::close(sub);
      return false;
    }
    const bool created = ::mkdirat(to, n.constData(), 0700) == 0;
    const int subTo = created || errno == EEXIST ? openSubdirectory(to, n.constData()) : -1;
    bool ok = subTo >= 0 && copyBelow(sub, subTo, dirPath + '/' + n, depth + 1, root);
    // The source's mode only now, so a read-only directory can be filled.
    if (ok && created)
      ok = ::fchmod(subTo, st.st_mode & 0777) == 0;
    ::close(sub);
    if (subTo >= 0)
      ::close(subTo);
    if (!ok)
      return false;
  }
  return true;
}

} // namespace

bool copy_directory(const QString &source, const QString &destination) {
  CopyRoot root;
  char *real = ::realpath(QFile::encodeName(source).constData(), nullptr);
  root.real = real ? real : "";
  std::free(real);
  if (root.real.isEmpty())
    return false;
  const int from = ::open(root.real.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (from < 0)
    return false;
  struct stat st;
  const QByteArray to8 = QFile::encodeName(destination);
  const bool created = ::fstat(from, &st) == 0 && ::mkdir(to8.constData(), 0700) == 0;
  const int to =
      created || errno == EEXIST ? ::open(to8.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  bool ok = to >= 0 && ::fstat(to, &root.target) == 0 && copyBelow(from, to, root.real, 0, root);
  if (ok && created)
    ok = ::fchmod(to, st.st_mode & 0777) == 0;
  ::close(from);
  if (to >= 0)
    ::close(to);
  return ok;
}

namespace {

bool removeTree(const QString &directory, bool makeWritable) {
  const QByteArray path = QFile::encodeName(directory);
  struct stat st;
  if (::lstat(path.constData(), &st) != 0)
    return errno == ENOENT;
  if (S_ISLNK(st.st_mode))
    return ::unlink(path.constData()) == 0; // the link goes, never what it names
  if (!S_ISDIR(st.st_mode))
    return false;
  if (makeWritable)
    makeOwnDirectoryWritable(AT_FDCWD, path.constData(), st);
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool emptied = removeBelow(fd, makeWritable);
  ::close(fd);
  return emptied && ::rmdir(path.constData()) == 0;
}

} // namespace

bool remove_directory(const QString &directory) { return removeTree(directory, false); }

bool remove_own_tree(const QString &directory) { return removeTree(directory, true); }
