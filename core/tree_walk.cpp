#include "core/tree_walk.h"

#include <QList>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

bool same(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names in an open directory, "." and ".." left out, as raw bytes: a
// viewer's file names need not be valid in any encoding.
bool readNames(int dirFd, std::vector<QByteArray> &names) {
  UniqueFd fd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  DIR *d = fd ? ::fdopendir(fd.get()) : nullptr;
  if (!d)
    return false;
  fd.release(); // the stream owns it now
  ::rewinddir(d);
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

UniqueFd openDirectory(int at, const char *name, int mode = O_RDONLY) {
  return UniqueFd(::openat(at, name, mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens `name` in `at` as a directory and checks it is `want`.
UniqueFd openSame(int at, const char *name, const struct stat &want, int mode = O_RDONLY) {
  UniqueFd fd = openDirectory(at, name, mode);
  struct stat st;
  if (fd && (::fstat(fd.get(), &st) != 0 || !same(st, want)))
    fd.reset();
  return fd;
}

} // namespace

bool chmodSame(int at, const char *name, const struct stat &want, mode_t mode) {
  // A descriptor for the path only: fchmod refuses it, but its /proc name
  // reaches the very inode it holds.
  const UniqueFd fd(::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return false;
  if (!same(st, want) || S_ISLNK(st.st_mode)) {
    errno = ESTALE;
    return false;
  }
  char proc[40];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
  return ::chmod(proc, mode) == 0;
}

bool giveOwnerWrite(int at, const char *name) {
  struct stat st;
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (st.st_mode & S_IWUSR)
    return true;
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return false;
  }
  return chmodSame(at, name, st, (st.st_mode & 07777) | S_IWUSR);
}

namespace {

void prependParts(std::deque<QByteArray> &parts, const QByteArray &text) {
  const QList<QByteArray> split = text.split('/');
  for (auto it = split.crbegin(); it != split.crend(); ++it)
    parts.push_front(*it);
}

} // namespace

bool TreeWalk::open(const QByteArray &root) {
  return begin(openDirectory(AT_FDCWD, root.constData()));
}

bool TreeWalk::open(UniqueFd root) { return begin(std::move(root)); }

bool TreeWalk::begin(UniqueFd root) {
  frames_.clear();
  dirPath_.clear();
  name_.clear();
  entered_ = false;
  failure_ = Failure::None;
  failedPath_.clear();
  root_ = std::move(root);
  cur_.reset();
  Frame top;
  if (!root_ || ::fstat(root_.get(), &top.st) != 0 || !readNames(root_.get(), top.names)) {
    fail(Failure::Directory, QByteArray());
    return false;
  }
  cur_.reset(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur_)
    return fail(Failure::Directory, QByteArray());
  frames_.push_back(std::move(top));
  return true;
}

bool TreeWalk::fail(Failure failure, const QByteArray &path) {
  const int saved = errno;
  failure_ = failure;
  failedPath_ = path;
  entered_ = false;
  errno = saved;
  return false;
}

QByteArray TreeWalk::path() const { return dirPath_.isEmpty() ? name_ : dirPath_ + '/' + name_; }

TreeWalk::Step TreeWalk::next() {
  if (failure_ != Failure::None)
    return Step::Failed;
  entered_ = false;
  if (frames_.empty())
    return Step::End;
  Frame &f = frames_.back();
  if (f.next < f.names.size()) {
    name_ = std::move(f.names[f.next++]);
    if (::fstatat(cur_.get(), name_.constData(), &st_, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(Failure::Entry, path());
      return Step::Failed;
    }
    entered_ = true;
    return Step::Entry;
  }
  if (frames_.size() == 1)
    return Step::End;
  UniqueFd up = parent();
  if (!up) {
    fail(Failure::Directory, dirPath_);
    return Step::Failed;
  }
  Frame done = std::move(frames_.back());
  frames_.pop_back();
  cur_ = std::move(up);
  dirPath_.truncate(done.pathSize);
  name_ = std::move(done.name);
  st_ = done.st;
  return Step::Leave;
}

bool TreeWalk::enter() {
  if (!entered_ || !S_ISDIR(st_.st_mode)) {
    errno = ENOTDIR;
    return fail(Failure::Directory, path());
  }
  entered_ = false;
  Frame f;
  UniqueFd sub = openSame(cur_.get(), name_.constData(), st_);
  if (!sub || ::fstat(sub.get(), &f.st) != 0 || !readNames(sub.get(), f.names))
    return fail(Failure::Directory, path());
  f.name = name_;
  f.pathSize = dirPath_.size();
  dirPath_ = path();
  frames_.push_back(std::move(f));
  cur_ = std::move(sub);
  return true;
}

UniqueFd TreeWalk::parent() const {
  const size_t n = frames_.size();
  UniqueFd up = openSame(cur_.get(), "..", frames_[n - 2].st);
  if (up)
    return up;
  // ".." cannot be searched (a folder without x) or is another folder now:
  // the way down from the root again, by name and identity.
  UniqueFd at(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  for (size_t i = 1; at && i + 1 < n; ++i)
    at = openSame(at.get(), frames_[i].name.constData(), frames_[i].st);
  return at;
}

TreeWalk::Link TreeWalk::resolve(const QByteArray &target) const {
  if (target.startsWith('/'))
    return Link::Outside;
  if (target.isEmpty() || frames_.empty())
    return Link::Nowhere;
  // The folders from the root to where the resolution stands.
  std::vector<struct stat> at;
  for (const Frame &f : frames_)
    at.push_back(f.st);
  UniqueFd here; // none while at dir()
  std::deque<QByteArray> parts;
  prependParts(parts, target);
  // Once a step names nothing the rest is followed by its text alone: it
  // still must not climb above the root.
  bool real = true;
  size_t depth = at.size() - 1;
  int links = 0;
  while (!parts.empty()) {
    const QByteArray part = std::move(parts.front());
    parts.pop_front();
    if (part.isEmpty() || part == ".")
      continue;
    const int fd = here ? here.get() : cur_.get();
    if (part == "..") {
      if (depth == 0)
        return Link::Outside;
      --depth;
      if (!real)
        continue;
      at.pop_back();
      here = openSame(fd, "..", at.back(), O_PATH);
      if (!here)
        return Link::Unreadable;
      continue;
    }
    if (!real) {
      ++depth;
      continue;
    }
    struct stat st;
    if (::fstatat(fd, part.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        return Link::Unreadable;
      real = false;
      ++depth;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) { // a loop: it leads nowhere
        real = false;
        ++depth;
        continue;
      }
      char buf[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, part.constData(), buf, sizeof buf);
      if (n < 0 || size_t(n) >= sizeof buf)
        return Link::Unreadable;
      if (n == 0) { // names nothing
        real = false;
        ++depth;
        continue;
      }
      if (buf[0] == '/')
        return Link::Outside;
      prependParts(parts, QByteArray(buf, int(n)));
      continue;
    }
    ++depth;
    if (parts.empty())
      break; // the last step: what it names is there
    if (!S_ISDIR(st.st_mode)) {
      real = false; // through a file, which the system refuses
      continue;
    }
    here = openSame(fd, part.constData(), st, O_PATH);
    if (!here)
      return Link::Unreadable;
    at.push_back(st);
  }
  return real ? Link::Inside : Link::Nowhere;
}
