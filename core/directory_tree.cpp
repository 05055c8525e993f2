#include "core/directory_tree.h"

#include "core/tree_walk.h"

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

// A directory of this user that it cannot list, search or empty is made
// so; `st` is its lstat, and only that very folder changes, never what a
// link swapped in for it names.
void makeOwnDirectoryWritable(int dirFd, const char *name, const struct stat &st) {
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0700) != 0700)
    chmodSame(dirFd, name, st, (st.st_mode & 07777) | 0700);
}

} // namespace

int64_t directory_size(const QByteArray &path) {
  TreeWalk walk;
  if (!walk.open(UniqueFd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))))
    return errno == ENOENT ? 0 : -1;
  int64_t sum = 0;
  for (;;) {
    switch (walk.next()) {
    case TreeWalk::Step::End:
      return sum;
    case TreeWalk::Step::Failed:
      return -1;
    case TreeWalk::Step::Leave:
      break;
    case TreeWalk::Step::Entry:
      // Links are neither followed nor counted, so no loop can form.
      if (S_ISREG(walk.st().st_mode))
        sum += int64_t(walk.st().st_size);
      else if (S_ISDIR(walk.st().st_mode) && !walk.enter())
        return -1;
      break;
    }
  }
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

LinkCopy copyLink(const TreeWalk &walk, int to, bool whole) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(walk.dir(), walk.name().constData(), buf, sizeof buf);
  if (n < 0)
    return LinkCopy::Failed;
  if (size_t(n) >= sizeof buf)
    return LinkCopy::Skipped; // too long to name anything
  const QByteArray target(buf, int(n));
  if (whole) // as it was, whatever it names: it is never followed
    return ::symlinkat(target.constData(), to, walk.name().constData()) == 0 ? LinkCopy::Copied
                                                                             : LinkCopy::Failed;
  if (!staysInside(target, walk.depth()))
    return LinkCopy::Skipped;
  // What it names must exist inside the tree: dangling links, loops and
  // links that pass through a link out of the tree stay behind.
  if (walk.resolve(target) != TreeWalk::Link::Inside)
    return LinkCopy::Skipped;
  return ::symlinkat(target.constData(), to, walk.name().constData()) == 0 ? LinkCopy::Copied
                                                                           : LinkCopy::Failed;
}

// Never over an existing name; owner-only until it is whole, then the
// source's permission bits.
bool copyFile(int from, int to, const char *name) {
  // Non-blocking, so a FIFO put in the file's place cannot stall the copy.
  const UniqueFd in(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  UniqueFd out(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out)
    return false;
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      ok = w > 0;
      done += ok ? w : 0;
    }
    if (!ok)
      break;
  }
  ok = ::fchmod(out.get(), st.st_mode & 0777) == 0 && ok;
  ok = ::close(out.release()) == 0 && ok;
  if (!ok)
    ::unlinkat(to, name, 0);
  return ok;
}

// One directory of the copy on the way down from its root.
struct CopyLevel {
  struct stat st {};
  bool created = false; // takes the source's mode once it is full
};

// Walks the source and keeps the destination at the same place: down by
// the name just made, up by ".." when that is the folder it came from.
bool copyTree(TreeWalk &walk, UniqueFd to, const CopyRoot &root, bool rootCreated, mode_t rootMode,
              bool whole) {
  std::vector<CopyLevel> levels{{root.target, rootCreated}};
  for (;;) {
    switch (walk.next()) {
    case TreeWalk::Step::End:
      // The source's mode only now, so a read-only directory can be filled.
      return !rootCreated || ::fchmod(to.get(), rootMode & 0777) == 0;
    case TreeWalk::Step::Failed:
      return false;
    case TreeWalk::Step::Leave: {
      const CopyLevel done = levels.back();
      levels.pop_back();
      UniqueFd up(::openat(to.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != levels.back().st.st_dev ||
          st.st_ino != levels.back().st.st_ino)
        return false;
      if (done.created && ::fchmod(to.get(), walk.st().st_mode & 0777) != 0)
        return false;
      to = std::move(up);
      break;
    }
    case TreeWalk::Step::Entry: {
      const struct stat &st = walk.st();
      const char *name = walk.name().constData();
      if (S_ISDIR(st.st_mode)) {
        // A destination inside the source is not copied into itself again.
        if (st.st_dev == root.target.st_dev && st.st_ino == root.target.st_ino)
          break;
        CopyLevel level;
        level.created = ::mkdirat(to.get(), name, 0700) == 0;
        if (!level.created && errno != EEXIST)
          return false;
        UniqueFd sub(::openat(to.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub || ::fstat(sub.get(), &level.st) != 0 || !walk.enter())
          return false;
        levels.push_back(level);
        to = std::move(sub);
        break;
      }
      if (!whole && walk.name().startsWith('.'))
        break; // hidden files stay behind
      if (S_ISLNK(st.st_mode)) {
        if (copyLink(walk, to.get(), whole) == LinkCopy::Failed)
          return false;
      } else if (!S_ISREG(st.st_mode) || !copyFile(walk.dir(), to.get(), name)) {
        return false; // a FIFO, socket or device is not copied: the copy is not whole
      }
      break;
    }
    }
  }
}

} // namespace

namespace {

bool copyDirectory(const QString &source, const QString &destination, bool whole) {
  CopyRoot root;
  char *real = ::realpath(QFile::encodeName(source).constData(), nullptr);
  root.real = real ? real : "";
  std::free(real);
  if (root.real.isEmpty())
    return false;
  UniqueFd from(::open(root.real.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!from || ::fstat(from.get(), &st) != 0)
    return false;
  const QByteArray to8 = QFile::encodeName(destination);
  const bool created = ::mkdir(to8.constData(), 0700) == 0;
  UniqueFd to(created || errno == EEXIST
                  ? ::open(to8.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                  : -1);
  TreeWalk walk;
  return to && ::fstat(to.get(), &root.target) == 0 && walk.open(std::move(from)) &&
         copyTree(walk, std::move(to), root, created, st.st_mode, whole);
}

} // namespace

bool copy_directory(const QString &source, const QString &destination) {
  return copyDirectory(source, destination, false);
}

bool copy_directory_whole(const QString &source, const QString &destination) {
  return copyDirectory(source, destination, true);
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
  TreeWalk walk;
  if (!walk.open(path))
    return false;
  for (;;) {
    switch (walk.next()) {
    case TreeWalk::Step::End:
      return ::rmdir(path.constData()) == 0;
    case TreeWalk::Step::Failed:
      return false;
    case TreeWalk::Step::Leave:
      if (::unlinkat(walk.dir(), walk.name().constData(), AT_REMOVEDIR) != 0)
        return false;
      break;
    case TreeWalk::Step::Entry:
      if (!S_ISDIR(walk.st().st_mode)) {
        if (::unlinkat(walk.dir(), walk.name().constData(), 0) != 0)
          return false;
      } else {
        if (makeWritable)
          makeOwnDirectoryWritable(walk.dir(), walk.name().constData(), walk.st());
        if (!walk.enter())
          return false;
      }
      break;
    }
  }
}

} // namespace

bool remove_directory(const QString &directory) { return removeTree(directory, false); }

bool remove_own_tree(const QString &directory) { return removeTree(directory, true); }
