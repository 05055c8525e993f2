/*
 * Collects helpers for texts, the local user, files and directory trees, cache file names, unique
 * names, hex-coded streams, plane geometry and sleeping. The tree functions work on open directory
 * descriptors: entryNames reads a whole listing first, then sizeBelow, removeBelow or copyBelow
 * handles the entries and calls itself for subdirectories. Texts returned through newCopy belong
 * to the caller, who frees them with delete[]. The disk figures and the two "don't ask" flags are
 * shared state that lasts between calls until reset_utilities_state sets it back.
 */
#include "core/utilities.h"

#include "core/config_record.h"
#include "core/tag_area.h"
#include "core/loader_globals.h"
#include "core/system_info.h"
#include "core/tolvar_core.h"
#include "core/local_addresses.h"
#include "core/version.h"
#include "platform/user_db.h"

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QIODevice>
#include <QMessageBox>
#include <QTextCodec>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

// Both figures are side results of free_disk_space. A failed query sets only the first and leaves
// the block size from the last successful one.
int64_t free_disk_space_kb = 0;
int64_t disk_block_size = 0;

namespace {
// These hold the user's answers in find_file_alternative: the first accepts later alternatives
// silently, the second silences the message about a missing file. They last until
// reset_dont_ask_flags.
bool useAlternativeWithoutAsking = false;
bool dontReportMissing = false;

// Copies exactly len bytes and adds a NUL, so the source needs no terminator of its own. Free the
// result with delete[], not free().
char *newCopy(const char *data, size_t len) {
  char *p = new char[len + 1];
  std::memcpy(p, data, len);
  p[len] = '\0';
  return p;
}

char *newCopy(const QByteArray &b) { return newCopy(b.constData(), size_t(b.size())); }
} // namespace

// ---- texts

char *trim_blanks(const char *text) {
  if (!text)
    return nullptr;
  // Two pointers close in on the text from both ends; the test b < e stops them at an all-blank
  // text, which gives "" rather than null. Only the space character is trimmed, so tabs and line
  // breaks stay.
  const char *b = text;
  const char *e = text + std::strlen(text);
  while (b < e && *b == ' ')
    ++b;
  while (e > b && e[-1] == ' ')
    --e;
  return newCopy(b, size_t(e - b));
}

char *trim_backslash_blanks(const char *text) {
  if (!text)
    return nullptr;
  // Each replace goes over the text once, so at most two blanks go on each side of a lone
  // backslash. With two on both sides, the first pass leaves one on each side, the second takes
  // the left one and the third the right one. With three on each side, one remains on each.
  QByteArray s(text);
  s.replace(" \\ ", "\\");
  s.replace(" \\", "\\");
  s.replace("\\ ", "\\");
  return trim_blanks(s.constData());
}

// The copy ends at the first NUL within the text, because the length comes from strlen. Characters
// outside Latin-1 are lost, and a null QString gives "", not a null pointer.
char *clone_qstring(const QString &text) {
  QByteArray b = text.toLatin1();
  return newCopy(b.constData(), std::strlen(b.constData()));
}

// *holder must be null or come from new[], since it is freed here. Pointers to the old text kept
// elsewhere are invalid afterwards.
char *replace_clone(char **holder, const QString &text) {
  delete[] * holder;
  *holder = clone_qstring(text);
  return *holder;
}

char *clonesprintf(const char *format, ...) {
  if (!format)
    return nullptr;
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would need, so a value of 4096 or more means it
  // was cut. Such a text is dropped and null returned; the longest that passes has 4095
  // characters.
  if (n < 0 || n >= int(sizeof buf)) {
    qDebug("clonesprintf: buffer too small to copy formated string.\n");
    return nullptr;
  }
  return newCopy(buf, size_t(n));
}

QString from_utf8(const char *bytes, int length) {
  if (!bytes)
    return QString();
  if (length < 0)
    length = int(std::strlen(bytes));
  // An empty text, or a single NUL byte given with its length, counts as no text and gives a null
  // QString.
  if (length == 0 || (length == 1 && bytes[0] == '\0'))
    return QString();
  QTextCodec *codec = QTextCodec::codecForName("UTF-8");
  QTextCodec::ConverterState state;
  QString s = codec->toUnicode(bytes, length, &state);
  // One bad or unfinished sequence makes the whole text be read as Latin-1, never a mixture. The
  // bytes 4D FC, "Mü" in Latin-1, are not valid UTF-8 and come out right this way.
  if (state.invalidChars > 0 || state.remainingChars > 0)
    return QString::fromLatin1(bytes, length);
  return s;
}

QString size_text(uint64_t bytes) {
  if (bytes < 1024)
    return QStringLiteral("%1 Bytes").arg(bytes);
  static const char *const units[] = {"KB", "MB", "GB", "TB"};
  double v = double(bytes) / 1024.0;
  int unit = 0;
  // Stops at TB, the last unit, however large the value is. For 5000000 bytes v goes from 4882.8
  // to 4.77 in one round, giving "4.77 MB"; 1536 bytes need no round and give "1.5 KB".
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(v, 0, 'g', 3).arg(QLatin1String(units[unit]));
}

// ---- local user

QString login_name(QString *error) {
  if (error)
    error->clear();
  QByteArray name;
  // Looks up the real user, not the effective one. A failed lookup shows as a null QString.
  if (!platform::userName(platform::realUserId(), name))
    return QString();
  return QString::fromUtf8(name);
}

QStringList group_names() {
  std::vector<uint32_t> gids;
  QStringList names;
  if (!platform::supplementaryGroups(gids))
    return names;
  names.reserve(int(gids.size()));
  for (uint32_t gid : gids) {
    QByteArray n;
    // A group without a name still adds a null string, so the list keeps one entry per group id,
    // in the same order.
    names << (platform::groupName(gid, n) ? QString::fromUtf8(n) : QString());
  }
  return names;
}

// ---- files, directories, processes

char *desktop_dir() {
  if (!qEnvironmentVariableIsSet("HOME"))
    return nullptr;
  // The directory is created if need be; the result of mkdir is not looked at, since the directory
  // usually exists already. The path is returned either way, and null only when HOME is not set.
  QByteArray path = qgetenv("HOME") + "/Desktop";
  ::mkdir(path.constData(), 0777);
  return newCopy(path);
}

QString desktop_dir_qstring() {
  char *p = desktop_dir();
  if (!p)
    return QString();
  QString s = QFile::decodeName(p);
  delete[] p;
  return s;
}

int make_dir(const char *path) {
  if (!path)
    return -1;
  struct stat st;
  // Tests only that something exists at the path, following links. Missing parent directories are
  // not created: mkdir then returns -1 with errno set.
  if (::stat(path, &st) == 0)
    return 0;
  return ::mkdir(path, 0777);
}

// Returns 0 or the errno of the step that failed. O_EXCL in the first open tells a new file from
// an existing one, which decides whether the mode may be set.
int create_empty_file(const QString &path) {
  const QByteArray p = QFile::encodeName(path);
  // A new file is owner-only whatever the umask; an existing one keeps its
  // mode. A link at the path is never followed.
  int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const int failed = ::fchmod(fd, 0600) != 0 ? errno : 0;
    ::close(fd);
    return failed;
  }
  if (errno != EEXIST)
    return errno;
  // Without O_CREAT: if the file has vanished since the first open, the result is ENOENT and no
  // file appears with another mode.
  fd = ::open(p.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno;
  ::close(fd);
  return 0;
}

ProcessStatus process_status(int pid) {
  // kill(0) and kill(-n) address process groups, never one process.
  if (pid <= 0)
    return ProcessStatus::Gone;
  // Signal 0 delivers nothing and only checks whether the process could be signalled. EPERM
  // therefore proves that it exists but belongs to someone else. A process that has ended but has
  // not been waited for still counts as existing.
  if (::kill(pid_t(pid), 0) == 0)
    return ProcessStatus::Own;
  return errno == EPERM ? ProcessStatus::Foreign : ProcessStatus::Gone;
}

bool process_alive(int pid) { return process_status(pid) != ProcessStatus::Gone; }

namespace {

// The names in an open directory, "." and ".." left out, as raw bytes: a
// viewer's file names need not be valid in any encoding. Read whole before
// anything is changed in the directory.
bool entryNames(int dirFd, std::vector<QByteArray> &names) {
  // closedir closes its descriptor, so the stream gets a duplicate and dirFd stays usable. Both
  // share one read position, so dirFd must not have been listed before; the callers here pass a
  // freshly opened one.
  const int fd = ::dup(dirFd);
  DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0)
      ::close(fd);
    return false;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, because the work in the loop may set it.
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

// Since O_NOFOLLOW refuses a link, an entry that was a directory at the fstatat but has become a
// link since fails to open instead of leading out of the tree.
int openSubdirectory(int dirFd, const char *name) {
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Adds up file lengths, not the disk blocks used, and a file with two hard links in the tree
// counts twice. What cannot be read is skipped, so the sum may be too small but an error never
// stops it. One descriptor stays open per level.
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

// Empties the directory but leaves the directory itself to the caller. The first failure ends the
// work, and what has been removed by then stays removed.
bool removeBelow(int dirFd) {
  std::vector<QByteArray> names;
  if (!entryNames(dirFd, names))
    return false;
  for (const QByteArray &n : names) {
    struct stat st;
    if (::fstatat(dirFd, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    if (S_ISDIR(st.st_mode)) {
      // rmdir works on empty directories only, so the contents go first. The descriptor is closed
      // whether or not that succeeded.
      const int sub = openSubdirectory(dirFd, n.constData());
      const bool emptied = sub >= 0 && removeBelow(sub);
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
  // The starting path itself may be a link to a directory; only links below it are left out. A
  // path that cannot be opened gives 0, like an empty directory.
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  const int64_t sum = sizeBelow(fd);
  ::close(fd);
  return sum;
}

int64_t free_disk_space(const char *path) {
  struct statvfs st;
  if (!path || ::statvfs(path, &st) != 0) {
    free_disk_space_kb = 9000000;
    return 9000000;
  }
  // f_bavail is counted in units of f_frsize; f_bsize stands in where a file system reports 0 for
  // it.
  disk_block_size = int64_t(st.f_frsize ? st.f_frsize : st.f_bsize);
  // The global is in KB, the return value in bytes. With 4096-byte blocks and 1000000 of them
  // free, 1000000 / 1024 is cut to 976, so the global becomes 3997696, while 4096000000 is
  // returned.
  free_disk_space_kb = disk_block_size * int64_t(st.f_bavail / 1024);
  return int64_t(st.f_bavail) * disk_block_size;
}

int patch_file_marker(const char *path, const char *optionText, const char *marker) {
  if (!path || !*path || !optionText || !*optionText || !marker || !*marker)
    return -1;
  int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
    ::close(fd);
    return -1;
  }
  const size_t length = size_t(st.st_size);
  // The mapping is shared, so the memcpy below changes the file itself, in place and without
  // changing its length.
  void *map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return -1;
  }
  int result = -1;
  const char *data = static_cast<const char *>(map);
  const size_t markerLen = std::strlen(marker);
  // length is unsigned, so without this test length - 100 would wrap round for a short file. In a
  // file of 150 bytes the marker is sought at offsets 0 to 49.
  if (length > 100) {
    for (size_t off = 0; off < length - 100; ++off) {
      if (off + markerLen > length || std::memcmp(data + off, marker, markerLen) != 0)
        continue;
      // The text with its NUL must stay inside the tag area and the file.
      const size_t need = std::strlen(optionText) + 1;
      const size_t room = std::min(size_t(tag::kAreaSize), length - off);
      // The first marker found decides: if the text does not start with '-' or does not fit, the
      // file stays unchanged and the result is -1. Bytes behind the new NUL keep their old
      // content. As the text overwrites the marker's start, a second call normally no longer finds
      // it there.
      if (optionText[0] == '-' && need <= room) {
        std::memcpy(static_cast<char *>(map) + off, optionText, need);
        result = 0;
      }
      break;
    }
  }
  ::munmap(map, length);
  ::close(fd);
  return result;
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
    // At depth 1, "../b" comes down to 0 and then names an entry of the root, so it stays inside.
    // "../../b" reaches -1 and leaves the tree, even if a later part would lead back in.
    if (part == "..") {
      if (--depth < 0)
        return false;
    } else if (!part.isEmpty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

// Skipped leaves the link out but lets the copy go on; only Failed makes the whole copy fail.
enum class LinkCopy { Copied, Skipped, Failed };

LinkCopy copyLink(int from, int to, const QByteArray &dirPath, const QByteArray &name, int depth,
                  const CopyRoot &root) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(from, name.constData(), buf, sizeof buf);
  if (n < 0)
    return LinkCopy::Failed;
  // readlinkat cuts a long target without an error and adds no NUL, so a full buffer may hold only
  // part of it.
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
  // The slash after the root keeps a neighbour out: for the root "/data/a", the path "/data/ab/x"
  // starts with the same letters but lies outside.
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
  // The check is made on the opened file, so it holds for what is read below even if the name has
  // been given to something else since the listing.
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
      // A read of 0 bytes is the end of the file and a success; a negative result is an error.
      ok = n == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < n;) {
      // write may take fewer bytes than offered, so done moves on by what was taken and the rest
      // is offered again. A result of 0 counts as failure, which keeps the loop from turning
      // forever.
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
  // The calls stand before "&& ok" so that they run even after an earlier failure; otherwise the
  // descriptor would stay open. close is checked too, because some file systems report a failed
  // write only then.
  ok = ::fchmod(out, st.st_mode & 0777) == 0 && ok;
  ok = ::close(out) == 0 && ok;
  // The partial file can be removed by name because O_EXCL made sure that this call created it.
  if (!ok)
    ::unlinkat(to, name, 0);
  return ok;
}

// Copies the plain entries of one level first, then goes into its directories. A name that already
// exists as a file makes the copy fail, while an existing directory is filled further. On failure,
// what has been copied so far stays.
bool copyBelow(int from, int to, const QByteArray &dirPath, int depth, const CopyRoot &root) {
  std::vector<QByteArray> names;
  if (!entryNames(from, names))
    return false;
  std::vector<QByteArray> dirs;
  for (const QByteArray &n : names) {
    struct stat st;
    if (::fstatat(from, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return false;
    // Directories are sorted out before the test for a leading dot, so hidden directories are
    // copied although hidden files and links are not.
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
    // errno is read on the next line, so no other call may come between. EEXIST is accepted, but
    // openSubdirectory still refuses an existing name that is a link or a file.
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
  // The real path contains no links, which the prefix comparison in copyLink relies on. A source
  // that does not exist ends the copy here.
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
  // A destination that exists already is used and keeps its mode; its parent must exist. A new one
  // stays owner-only until the copy is complete.
  const bool created = ::fstat(from, &st) == 0 && ::mkdir(to8.constData(), 0700) == 0;
  const int to =
      created || errno == EEXIST ? ::open(to8.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  // root.target must be filled before copyBelow starts, since it is how a destination inside the
  // source is recognised and left out.
  bool ok = to >= 0 && ::fstat(to, &root.target) == 0 && copyBelow(from, to, root.real, 0, root);
  if (ok && created)
    ok = ::fchmod(to, st.st_mode & 0777) == 0;
  ::close(from);
  if (to >= 0)
    ::close(to);
  return ok;
}

bool remove_directory(const QString &directory) {
  const QByteArray path = QFile::encodeName(directory);
  struct stat st;
  if (::lstat(path.constData(), &st) != 0)
    return errno == ENOENT;
  if (S_ISLNK(st.st_mode))
    return ::unlink(path.constData()) == 0; // the link goes, never what it names
  if (!S_ISDIR(st.st_mode))
    return false;
  // O_NOFOLLOW makes the open fail if the directory has been replaced by a link since the lstat.
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool emptied = removeBelow(fd);
  ::close(fd);
  return emptied && ::rmdir(path.constData()) == 0;
}

QString find_file_alternative(const QString &name) {
  if (QFile::exists(name))
    return name;
  QString candidate = name;
  QString alternative;
  // Blanks at the end are taken off one at a time, with a test after each. For "scan" with two
  // blanks it tries "scan" with one blank, then "scan", and after the loop "scan.". A name without
  // trailing blanks goes straight to the form with the dot.
  while (candidate.endsWith(QLatin1Char(' '))) {
    candidate.chop(1);
    if (QFile::exists(candidate)) {
      alternative = candidate;
      break;
    }
  }
  if (alternative.isEmpty()) {
    candidate += QLatin1Char('.');
    if (QFile::exists(candidate))
      alternative = candidate;
  }
  if (alternative.isEmpty()) {
    if (!dontReportMissing) {
      int r = message_box(3,
                          QObject::tr("Die Datei '%1' existiert nicht.\n\nWollen Sie diese "
                                      "Meldung weiterhin bekommen?")
                              .arg(name),
                          QMessageBox::No, QMessageBox::Yes);
      // The question is whether to go on showing this message, so No silences it. The result is a
      // null QString whatever the answer.
      if (r == QMessageBox::No)
        dontReportMissing = true;
    }
    return QString();
  }
  if (useAlternativeWithoutAsking)
    return alternative;
  int r = message_box(2,
                      QObject::tr("Die Datei '%1' existiert nicht.\nDie Automatische Korrektur "
                                  "hat die Datei '%2' als Alternative ausgewählt.\nSoll die "
                                  "Alternative benutzt werden?")
                          .arg(name, alternative),
                      QMessageBox::No, QMessageBox::Yes, QMessageBox::YesToAll);
  if (r == QMessageBox::No)
    return QString();
  // Yes accepts this alternative only; YesToAll also accepts those of later calls without a
  // question.
  if (r == QMessageBox::YesToAll)
    useAlternativeWithoutAsking = true;
  return alternative;
}

void reset_dont_ask_flags() {
  useAlternativeWithoutAsking = false;
  dontReportMissing = false;
}

void utils::loesche_patient_aus_cache(const QString &path) {
  const QString pid = path + QStringLiteral(".pid");
  QFile f(pid);
  if (!f.open(QIODevice::ReadOnly))
    qWarning("utils::loesche_patient_aus_cache Datei %s existiert nicht, Abbruch\n",
             QFile::encodeName(pid).constData());
}

// ---- cache names

namespace {
QByteArray flattened(QByteArray s) {
  // The first slash stays and later ones become '-', so "/cache/p1/img" turns into "/cache-p1-img"
  // and "p1/a/b" into "p1/a-b".
  int first = s.indexOf('/');
  if (first < 0)
    return s;
  for (int i = first + 1; i < s.size(); ++i)
    if (s[i] == '/')
      s[i] = '-';
  return s;
}

// Follows item, group and cache, and gives null as soon as one of them is missing, so callers need
// to test only the result.
const CacheRecord *cacheOf(const CacheItem *item) {
  if (!item || !item->group || !item->group->cache)
    return nullptr;
  return item->group->cache;
}
} // namespace

// flatten is only a switch: whether it is null counts, not what it points to. An empty dir gives
// the bare name, with no slash before it.
QByteArray cache_file_name(const char *name, const char *dir, const void *flatten, int number) {
  if (!name || !dir)
    return QByteArray();
  QByteArray s(dir);
  if (!s.isEmpty())
    s += '/';
  s += name;
  if (flatten)
    s = flattened(s);
  // -1 means no number. 7 appends ".MF_0007", and a number above 9999 simply takes more digits.
  // The suffix is added after flattening and contains no slash.
  if (number != -1) {
    // Zero-padded as printf's %04d pads: the sign first ("-005", not "00-5").
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    s += ".MF_";
    s += digits;
  }
  return s;
}

QByteArray cache_file_name_for_item(const CacheItem *item, int number) {
  const CacheRecord *c = cacheOf(item);
  if (!c)
    return QByteArray();
  const QByteArray name = QFile::encodeName(item->file_name);
  const QByteArray dir = QFile::encodeName(c->dir);
  return cache_file_name(name.constData(), dir.constData(),
                         dicomdir_path.isNull() ? nullptr : dicomdir_path.constData(), number);
}

QString cache_path(const CacheItem *item) {
  const CacheRecord *c = cacheOf(item);
  // Null and empty differ here: a null directory or file name gives no path, while an empty
  // directory gives the file name alone.
  if (!c || item->file_name.isNull() || c->dir.isNull())
    return QString();
  QString s = c->dir;
  if (!s.isEmpty())
    s += QLatin1Char('/');
  s += item->file_name;
  if (!dicomdir_path.isNull())
    s = QFile::decodeName(flattened(QFile::encodeName(s)));
  return s;
}

bool recreate_cache_dir(CacheItem *item) {
  if (!item || !item->group || !item->group->cache || item->group->cache->dir.isNull())
    return false;
  CacheRecord *c = item->group->cache;
  const QByteArray dir = QFile::encodeName(c->dir);
  struct stat st;
  if (::lstat(dir.constData(), &st) == 0 && !S_ISDIR(st.st_mode))
    ::unlink(dir.constData());
  if (!c->created)
    ::mkdir(dir.constData(), 0777);
  c->created = true;
  return true;
}

bool item_code_matches(const CacheItem *item, const char *text) {
  if (!cacheOf(item) || !text)
    return false;
  const QByteArray &code = item->group->code;
  // At most two characters are compared: the text "MRI" matches a code "MR", but "M" does not,
  // because its end is compared with the 'R'.
  return std::strncmp(text, code.constData(), 2) == 0;
}

// ---- names and tags

namespace {
struct UniqueState {
  quint32 host = 0;
  quint16 counter = 0;
};

QByteArray makeUniqueName(UniqueState &st, const char *prefix) {
  // 0 stands for "not asked yet"; once found, the number is kept for later names.
  if (st.host == 0)
    st.host = host_number();
  const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
  QByteArray s =
      QString::asprintf("%s.%s.%u.%s.%u", prefix ? prefix : "", cfg::client_uid.constData(),
                        st.host, qPrintable(now), unsigned(st.counter))
          .toUtf8();
  ++st.counter; // wraps at 65536
  return s;
}
} // namespace

QByteArray unique_name(const char *prefix) {
  static UniqueState st;
  return makeUniqueName(st, prefix);
}

char *unique_name(char *buffer65, const char *prefix) {
  static UniqueState st;
  // At most 64 bytes are kept and a NUL follows, so buffer65 must hold 65 bytes. The returned
  // pointer is the caller's own buffer, not a new copy.
  QByteArray s = makeUniqueName(st, prefix).left(64);
  std::memcpy(buffer65, s.constData(), size_t(s.size()));
  buffer65[s.size()] = '\0';
  return buffer65;
}

QString viewer_build_tag() {
  QString t = QStringLiteral("MacViewer");
  // The system's width is asked first; the process's width matters only if the system does not
  // report 64.
  if (os_bits() == 64)
    t += QStringLiteral("64-");
  else if (process_bits() == 64)
    t += QStringLiteral("32!64-");
  else
    t += QStringLiteral("32-");
  return t + QString::fromLatin1(loader_version);
}

// ---- streams

void write_nibble_bytes(QDataStream &stream, const QByteArray &data) {
  // The format is eight length bytes, then the data as hex digits. The length counts digits, not
  // data bytes, and is spread over the low halves of the eight bytes, lowest first. 13 data bytes
  // give 26 digits, 0x1A, so the head is 0A 01 and six zeros.
  const QByteArray hex = data.toHex();
  const quint64 len = quint64(hex.size());
  char head[8];
  for (int i = 0; i < 8; ++i)
    head[i] = char((len >> (4 * i)) & 0xF);
  stream.writeRawData(head, 8);
  stream.writeRawData(hex.constData(), hex.size());
}

// Reads what write_nibble_bytes wrote. An empty result may be valid, for a length of 0, so callers
// must look at the stream's status to notice a failure.
QByteArray read_nibble_bytes(QDataStream &stream) {
  char head[8];
  if (stream.readRawData(head, 8) != 8) {
    stream.setStatus(QDataStream::ReadPastEnd);
    return QByteArray();
  }
  quint64 len = 0;
  for (int i = 0; i < 8; ++i)
    len |= quint64(head[i] & 0xF) << (4 * i);
  // Each byte takes two digits, so an odd length cannot come from the writer.
  if (len % 2 != 0) {
    stream.setStatus(QDataStream::ReadCorruptData);
    return QByteArray();
  }
  // A random-access device must hold the whole text; a sequential one is read
  // in chunks so that a wrong length never allocates more than arrived.
  QIODevice *dev = stream.device();
  if (dev && !dev->isSequential() && quint64(dev->bytesAvailable()) < len) {
    stream.setStatus(QDataStream::ReadPastEnd);
    return QByteArray();
  }
  QByteArray hex;
  constexpr quint64 kChunk = 64 * 1024;
  while (quint64(hex.size()) < len) {
    // The last chunk is whatever is left: a length of 70000 is read as 65536 and then 4464.
    const int want = int(std::min(kChunk, len - quint64(hex.size())));
    const int old = hex.size();
    hex.resize(old + want);
    const int got = stream.readRawData(hex.data() + old, want);
    if (got != want) {
      stream.setStatus(QDataStream::ReadPastEnd);
      return QByteArray();
    }
  }
  // fromHex skips characters that are not hex digits, which would give shorter data without an
  // error, so they are looked for first.
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      stream.setStatus(QDataStream::ReadCorruptData);
      return QByteArray();
    }
  }
  return QByteArray::fromHex(hex);
}

// ---- geometry

namespace {
Vec3f cross(const Vec3f &a, const Vec3f &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float dot(const Vec3f &a, const Vec3f &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
} // namespace

// Saves the square root, which is enough for comparing distances, since the order stays the same.
float distance_squared(const Vec3f &a, const Vec3f &b) {
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return dx * dx + dy * dy + dz * dz;
}

float distance(const Vec3f &a, const Vec3f &b) { return std::sqrt(distance_squared(a, b)); }

// Equals the cosine between the normals only if row and column are perpendicular unit vectors;
// otherwise their lengths enter as factors. The sign shows whether the normals point the same way.
// A missing orientation gives 0, as perpendicular planes do.
float plane_normal_dot(const PlaneOrientation *a, const PlaneOrientation *b) {
  if (!a || !b)
    return 0;
  return dot(cross(a->row, a->column), cross(b->row, b->column));
}

float plane_normal_angle(const PlaneOrientation *a, const PlaneOrientation *b) {
  if (!a || !b)
    return 0;
  const Vec3f na = cross(a->row, a->column), nb = cross(b->row, b->column);
  // A degenerate orientation has no plane, so no angle to speak of.
  if (dot(na, na) == 0 || dot(nb, nb) == 0)
    return 0;
  // fabs ignores the direction of the normals, so the angle lies between 0 and 90 degrees. Row
  // (1,0,0) and column (0,1,0) give the normal (0,0,1); turning the column round gives (0,0,-1),
  // and the angle between the two is 0.
  const float c = std::fabs(dot(na, nb)) / (std::sqrt(dot(na, na)) * std::sqrt(dot(nb, nb)));
  // Rounding can push the quotient just above 1, where acos would return NaN.
  if (c >= 1.0f)
    return 0;
  return float(std::acos(c) * 180.0 / M_PI);
}

// ---- sleeping

void sleep_s(unsigned seconds) { QThread::sleep(seconds); }
// Like its two neighbours, this blocks the calling thread, including its event loop if it has one.
void sleep_ms(unsigned milliseconds) { QThread::msleep(milliseconds); }
void sleep_us(unsigned long microseconds) { QThread::usleep(microseconds); }

// Restores the values from program start. The counters and host numbers of unique_name are static
// inside those functions and carry on.
void reset_utilities_state() {
  reset_dont_ask_flags();
  free_disk_space_kb = 0;
  disk_block_size = 0;
}
