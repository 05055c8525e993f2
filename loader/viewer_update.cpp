#include "loader/viewer_update.h"

#include "core/config_record.h"
#include "core/directory_tree.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/tag_area.h"
#include "loader/file_functions.h"
#include "loader/install_record.h"
#include "loader/options.h"
#include "loader/signature_check.h"
#include "loader/tar_listing.h"
#include "loader/unpack_stage.h"
#include "net/bounded_inflate.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace update {

namespace {

const char kStagingPrefix[] = ".staging-";

// The parallel bzip2 when the machine has it.
const char *decompressor() {
  return QStandardPaths::findExecutable(QStringLiteral("lbzip2")).isEmpty() ? "bzip2" : "lbzip2";
}

int waitStage(pid_t *pid) {
  int status = -1;
  if (*pid > 0) {
    while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    *pid = -1;
  }
  return status;
}

bool isInside(const QString &path, const QString &root) {
  return path == root || path.startsWith(root + QLatin1Char('/'));
}

// After unpacking: nothing in the tree may resolve outside it, nothing may
// stay writable for group or others (the viewer runs from here), and no
// setuid, setgid or sticky bit survives.
QString checkUnpackedTree(const QString &root) {
  const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFileInfo fi(path);
    if (fi.isSymLink()) {
      QString resolved = fi.canonicalFilePath();
      if (resolved.isEmpty()) {
        // Dangling: resolve the directory it sits in, then the target text.
        char buf[4096];
        ssize_t n = readlink(QFile::encodeName(path).constData(), buf, sizeof buf - 1);
        if (n < 0)
          return QStringLiteral("Link nicht lesbar: %1").arg(path);
        const QString target = QFile::decodeName(QByteArray(buf, int(n)));
        const QString parent = QFileInfo(fi.path()).canonicalFilePath();
        resolved = QDir::cleanPath(
            target.startsWith(QLatin1Char('/')) ? target : parent + QLatin1Char('/') + target);
      }
      if (!isInside(resolved, canonicalRoot))
        return QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(path);
      continue;
    }
    struct stat st;
    QByteArray native = QFile::encodeName(path);
    if (lstat(native.constData(), &st) != 0)
      return QStringLiteral("Datei nicht lesbar: %1").arg(path);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return QStringLiteral("Unerlaubter Dateityp: %1").arg(path);
    if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH))
      chmod(native.constData(), st.st_mode & 0755);
  }
  return QString();
}

bool exchangePaths(const QString &a, const QString &b) {
  QByteArray na = QFile::encodeName(a), nb = QFile::encodeName(b);
  return renameat2(AT_FDCWD, na.constData(), AT_FDCWD, nb.constData(), RENAME_EXCHANGE) == 0;
}

// Writes every dirty page and inode of the file system that holds `path`.
bool syncFileSystemOf(const QString &path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = ::syncfs(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// The directories (or links to one) whose names begin with the prefix, in
// any case. Read with readdir: a QDir name filter compiles a regular
// expression, which costs a cached start more than the listing itself.
QStringList staleStaging(const QString &cacheDir) {
  QStringList names;
  const QByteArray dirName = QFile::encodeName(cacheDir);
  DIR *dir = ::opendir(dirName.constData());
  if (!dir)
    return names;
  const size_t prefix = std::strlen(kStagingPrefix);
  while (const dirent *e = ::readdir(dir)) {
    if (::strncasecmp(e->d_name, kStagingPrefix, prefix) != 0)
      continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
      names << QFile::decodeName(e->d_name);
  }
  ::closedir(dir);
  return names;
}

} // namespace

bool hasStaleStaging(const QString &cacheDir) { return !staleStaging(cacheDir).isEmpty(); }

void removeStaleStaging(const QString &cacheDir) {
  QDir dir(cacheDir);
  for (const QString &name : staleStaging(cacheDir))
    remove_own_tree(dir.filePath(name));
}

UpdateLock::UpdateLock(const QString &cacheDir)
    : path_(QDir(cacheDir).filePath(QStringLiteral(".update.lock"))), lock_(new QLockFile(path_)) {
  lock_->setStaleLockTime(0); // only a dead owner makes it stale
}

bool UpdateLock::acquire(int timeoutMs) { return lock_->tryLock(timeoutMs); }

bool UpdateLock::held() const { return lock_->isLocked(); }

bool UpdateLock::present() const { return QFileInfo::exists(path_); }

QLockFile::LockError UpdateLock::error() const { return lock_->error(); }

namespace {

// Longest listing line taken: a path tar can create, with every byte escaped.
constexpr int kMaxListingLine = 64 << 10;
// What is kept of the decompressor's and tar's error output.
constexpr int kMaxErrorText = 4096;
// Archive bytes gathered before they go on to tar.
constexpr int kBatchBytes = 256 << 10;
// How often the tree written so far is written back while tar runs, and
// once the whole archive is with the decompressor: its last blocks keep
// fewer cores busy, and what is written back then is not left for the sync
// before the swap.
constexpr int kWritebackMs = 200;
constexpr int kWritebackTailMs = 20;

qint64 freeBytes(const QString &path, qint64 *block) {
  struct statvfs st;
  if (statvfs(QFile::encodeName(path).constData(), &st) != 0)
    return -1;
  if (block && st.f_frsize > 0)
    *block = qint64(st.f_frsize);
  return qint64(st.f_bavail) * qint64(st.f_frsize);
}

QString mib(qint64 bytes) { return QString::number(bytes >> 20); }

} // namespace

TagStream::TagStream(const char *name) : name_(name), done_(!tag::isTagged(cfg::config_tagging)) {}

void TagStream::push(const char *data, qint64 size, const Out &out) {
  if (size <= 0)
    return;
  if (done_) {
    out(data, size);
    return;
  }
  while (size > 0) {
    const qint64 take = qMin<qint64>(size, 1 << 20);
    pending_.append(data, int(take));
    data += take;
    size -= take;
    // Every start with a whole area behind it is decided now.
    const qint64 last = qint64(pending_.size()) - tag::kAreaSize;
    if (last < 0)
      continue;
    const qint64 hit = find_tag_marker(pending_.constData(), last + 101);
    if (hit >= 0) {
      write_tag(name_.constData(), pending_.data() + hit, int(pending_.size() - hit));
      done_ = true;
      out(pending_.constData(), pending_.size());
      pending_.clear();
      if (size > 0)
        out(data, size);
      return;
    }
    out(pending_.constData(), last + 1);
    pending_.remove(0, int(last + 1));
  }
}

void TagStream::finish(const Out &out) {
  if (!done_ && !pending_.isEmpty()) {
    // The held-back tail is the end of the image: write_tag's own end rule.
    write_tag(name_.constData(), pending_.data(), pending_.size());
    out(pending_.constData(), pending_.size());
  }
  pending_.clear();
  done_ = true;
}

StagedUnpack::StagedUnpack(const QString &cacheDir) : cacheDir_(cacheDir) {}

StagedUnpack::~StagedUnpack() {
  stopTar();
  // Not QTemporaryDir's own removal: an archive's read-only folders would
  // keep the tree (the old viewer too) in the cache.
  if (staging_ && staging_->isValid())
    remove_own_tree(staging_->path());
}

void StagedUnpack::stopTar() {
  stopWriteback();
  for (int *fd : {&sock_, &listing_, &errors_}) {
    if (*fd >= 0)
      ::close(*fd);
    *fd = -1;
  }
  for (pid_t *pid : {&unzip_, &tar_}) {
    if (*pid > 0)
      kill(*pid, SIGKILL);
    waitStage(pid);
  }
}

void StagedUnpack::stopAt(const QString &bound) {
  if (bound_.isEmpty())
    bound_ = bound;
  stopTar();
}

bool StagedUnpack::start(bool keepArchive, QString *error) {
  removeStaleStaging(cacheDir_);
  staging_.reset(new QTemporaryDir(
      QDir(cacheDir_).filePath(QString::fromLatin1(kStagingPrefix) + QStringLiteral("XXXXXX"))));
  if (!staging_->isValid()) {
    *error = QStringLiteral("Staging-Verzeichnis nicht anlegbar: %1").arg(staging_->errorString());
    return false;
  }
  staging_->setAutoRemove(false);
  root_ = staging_->filePath(QStringLiteral("root"));
  if (mkdir(QFile::encodeName(root_).constData(), 0755) != 0) {
    *error = QStringLiteral("Staging-Verzeichnis nicht anlegbar");
    return false;
  }
  tags_.reset(new TagStream(cache_files::kViewerArchive));
  batch_.reserve(kBatchBytes + (64 << 10));
  if (keepArchive) {
    archive_.setFileName(archivePath());
    if (!archive_.open(QIODevice::WriteOnly)) {
      *error = QStringLiteral("Can't open %1").arg(archivePath());
      return false;
    }
    return true;
  }
  return startTar(error);
}

bool StagedUnpack::startTar(QString *error) {
  freeAtStart_ = freeBytes(root_, &block_);
  if (freeAtStart_ >= 0 && freeAtStart_ < kMinFreeCacheBytes) {
    bound_ = QStringLiteral("Zu wenig Platz im Cache: weniger als %1 MiB frei")
                 .arg(mib(kMinFreeCacheBytes));
    *error = bound_;
    return false;
  }
  // The stream goes through a socket into the decompressor and from there
  // through a pipe into tar. A socket: a decompressor that stops reading
  // gives EPIPE on send(MSG_NOSIGNAL), never a SIGPIPE for the whole loader.
  // The decompressor is our own child, not tar's (-I): behind tar it would
  // get the stream through tar's relay in 10 KiB records, a third slower.
  // tar's listing and both error outputs come back through pipes of their
  // own; the error text stays in memory, since the cache may be full.
  int pair[2] = {-1, -1}, flow[2] = {-1, -1}, list[2] = {-1, -1}, err[2] = {-1, -1};
  const bool made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0 &&
                    pipe2(flow, O_CLOEXEC) == 0 && pipe2(list, O_CLOEXEC) == 0 &&
                    pipe2(err, O_CLOEXEC) == 0;
  if (made) {
    // tar reads whole records; a larger pipe lets the decompressor run ahead.
    fcntl(flow[1], F_SETPIPE_SZ, 1 << 20);
    unzip_ = spawnUnpackStage({decompressor(), "-d"}, pair[1], flow[1], err[1]);
    // --no-same-permissions: modes pass the umask and lose setuid, setgid
    // and sticky bits, for root too.
    tar_ =
        unzip_ < 0
            ? -1
            : spawnUnpackStage({"tar", "-x", "-v", "-v", "--numeric-owner", "--full-time",
                                "--quoting-style=escape", "--no-same-owner",
                                "--no-same-permissions", "-f", "-", "-C", QFile::encodeName(root_)},
                               flow[0], list[1], err[1]);
  }
  sock_ = pair[0];
  listing_ = list[0];
  errors_ = err[0];
  for (int fd : {pair[1], flow[0], flow[1], list[1], err[1]})
    if (fd >= 0)
      ::close(fd);
  if (tar_ < 0) {
    stopTar();
    *error = QStringLiteral("tar konnte nicht gestartet werden");
    return false;
  }
  startWriteback();
  return true;
}

// The tree must be on the disk before it goes live (install's syncfs). The
// page cache would hold it all until then; written back while tar still
// runs, little is left for that final sync.
void StagedUnpack::startWriteback() {
  const int fd = ::open(QFile::encodeName(root_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return;
  writebackStop_ = false;
  writebackTail_ = false;
  writeback_ = std::thread([this, fd] {
    std::unique_lock<std::mutex> lock(writebackMutex_);
    while (!writebackStop_) {
      const bool tail = writebackTail_;
      writebackWake_.wait_for(lock,
                              std::chrono::milliseconds(tail ? kWritebackTailMs : kWritebackMs),
                              [&] { return writebackStop_ || writebackTail_ != tail; });
      if (writebackStop_)
        break;
      lock.unlock();
      ::syncfs(fd);
      lock.lock();
    }
    ::close(fd);
  });
}

void StagedUnpack::hurryWriteback() {
  {
    std::lock_guard<std::mutex> lock(writebackMutex_);
    writebackTail_ = true;
  }
  writebackWake_.notify_one();
}

void StagedUnpack::stopWriteback() {
  if (!writeback_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(writebackMutex_);
    writebackStop_ = true;
  }
  writebackWake_.notify_one();
  writeback_.join();
}

QString StagedUnpack::archivePath() const {
  return staging_ ? staging_->filePath(QString::fromLatin1(cache_files::kViewerArchive))
                  : QString();
}

bool StagedUnpack::write(const char *data, qint64 size) {
  if (failed())
    return false;
  if (size <= 0)
    return true;
  size_ += size;
  if (!archive_.fileName().isEmpty()) {
    if (!archive_.isOpen() || archive_.write(data, size) != size)
      archiveFailed_ = true;
    return !archiveFailed_;
  }
  // The web route brings one TLS record at a time: gathered, the tag pass,
  // the poll and the decompressor's wake-up come once per batch, not per
  // 4 KiB.
  if (batch_.isEmpty() && size >= kBatchBytes) {
    tags_->push(data, size, [this](const char *d, qint64 n) { toTar(d, n); });
    return !failed();
  }
  batch_.append(data, int(size));
  if (batch_.size() >= kBatchBytes)
    flushBatch();
  return !failed();
}

void StagedUnpack::flushBatch() {
  if (batch_.isEmpty() || !tags_)
    return;
  tags_->push(batch_.constData(), batch_.size(), [this](const char *d, qint64 n) { toTar(d, n); });
  batch_.resize(0);
}

void StagedUnpack::toTar(const char *data, qint64 size) {
  if (sock_ >= 0)
    pump(data, size, false);
  // The decompressor stopped reading: the stages are ending, and how they
  // end tells whether the rest of the transfer is still wanted. After a
  // clean end the rest is dropped, and the checks report in their usual
  // order.
  if (sock_ < 0 && !stagesEnded_ && bound_.isEmpty())
    endStages();
}

void StagedUnpack::endStages() {
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
  pump(nullptr, 0, true);
  unzipStatus_ = waitStage(&unzip_);
  tarStatus_ = waitStage(&tar_);
  stagesEnded_ = true;
  stopWriteback();
}

bool StagedUnpack::failed() const {
  return !bound_.isEmpty() || !listingError_.isEmpty() || archiveFailed_ ||
         (stagesEnded_ && (tarStatus_ != 0 || unzipStatus_ != 0));
}

void StagedUnpack::pump(const char *data, qint64 size, bool toEnd) {
  for (;;) {
    const bool sending = size > 0 && sock_ >= 0;
    pollfd fds[3];
    nfds_t n = 0;
    if (sending)
      fds[n++] = {sock_, POLLOUT, 0};
    const int atListing = listing_ >= 0 ? int(n) : -1;
    if (listing_ >= 0)
      fds[n++] = {listing_, POLLIN, 0};
    const int atErrors = errors_ >= 0 ? int(n) : -1;
    if (errors_ >= 0)
      fds[n++] = {errors_, POLLIN, 0};
    if (!sending && (!toEnd || n == 0))
      return;
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR)
        continue;
      stopAt(
          QStringLiteral("tar nicht erreichbar: %1").arg(QString::fromLocal8Bit(strerror(errno))));
      return;
    }
    if (atListing >= 0 && fds[atListing].revents)
      readListing();
    if (atErrors >= 0 && fds[atErrors].revents && errors_ >= 0)
      readErrors();
    if (!bound_.isEmpty())
      return;
    if (sending && sock_ >= 0 && fds[0].revents) {
      const ssize_t sent = ::send(sock_, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        data += sent;
        size -= sent;
      } else if (sent == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(sock_);
        sock_ = -1;
      }
    }
  }
}

namespace {

// One read from a child's pipe: the bytes read, or 0 when nothing came now
// or the child closed it (then it is closed here too and fd becomes -1).
ssize_t readChildPipe(int &fd, char *buf, size_t size) {
  const ssize_t n = ::read(fd, buf, size);
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN)))
    return qMax<ssize_t>(n, 0);
  ::close(fd);
  fd = -1;
  return 0;
}

} // namespace

void StagedUnpack::readListing() {
  char buf[64 << 10];
  const ssize_t n = readChildPipe(listing_, buf, sizeof buf);
  if (n <= 0)
    return;
  for (const char *p = buf, *end = buf + n; p < end && bound_.isEmpty();) {
    const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    const char *stop = nl ? nl : end;
    if (line_.size() + (stop - p) > kMaxListingLine)
      lineTooLong_ = true;
    else
      line_.append(p, int(stop - p));
    p = stop;
    if (!nl)
      break;
    ++p;
    takeListingLine(line_);
    line_.clear();
  }
  checkRoom();
}

void StagedUnpack::takeListingLine(const QByteArray &line) {
  if (line.isEmpty() && !lineTooLong_)
    return;
  ++entries_;
  qint64 size = 0;
  QString why;
  if (lineTooLong_) {
    why = QStringLiteral("Unerlaubter Eintrag im Archiv: Zeile zu lang");
    lineTooLong_ = false;
  } else if (checkListingLine(line, &size, &why) == ListingEntry::Member) {
    ++members_;
  }
  if (!why.isEmpty()) {
    // The first refused member ends the unpack: nothing behind it is made.
    if (listingError_.isEmpty())
      listingError_ = why;
    stopAt(why);
    return;
  }
  if (entries_ > kMaxUnpackedEntries) {
    stopAt(QStringLiteral("Archiv hat mehr als %1 Eintraege").arg(kMaxUnpackedEntries));
    return;
  }
  // Each member's size comes before its data is written.
  if (size > kMaxUnpackedBytes - listedBytes_) {
    stopAt(QStringLiteral("Archiv entpackt mehr als %1 MiB").arg(mib(kMaxUnpackedBytes)));
    return;
  }
  listedBytes_ += size;
  predictedUse_ += (size + block_ - 1) / block_ * block_;
}

void StagedUnpack::checkRoom() {
  if (!bound_.isEmpty() || freeAtStart_ < 0)
    return;
  // What the listed members will take, and what is free now (directories,
  // other writers).
  const qint64 now = freeBytes(root_, nullptr);
  if (freeAtStart_ - predictedUse_ < kMinFreeCacheBytes || (now >= 0 && now < kMinFreeCacheBytes))
    stopAt(QStringLiteral("Zu wenig Platz im Cache: weniger als %1 MiB frei")
               .arg(mib(kMinFreeCacheBytes)));
}

void StagedUnpack::readErrors() {
  char buf[4096];
  const ssize_t n = readChildPipe(errors_, buf, sizeof buf);
  if (n <= 0)
    return;
  errorText_.append(buf, int(qMin<qint64>(n, kMaxErrorText - errorText_.size())));
}

bool StagedUnpack::closeArchive(QString *error) {
  if (archive_.isOpen()) {
    const bool flushed = archive_.flush();
    archive_.close();
    if (!flushed || archive_.error() != QFileDevice::NoError)
      archiveFailed_ = true;
  }
  if (archiveFailed_) {
    *error = QStringLiteral("Laenge %1 -> Abbruch").arg(size_);
    return false;
  }
  return true;
}

bool StagedUnpack::finishUnpack(QString *error) {
  if (!staging_ || !tags_) {
    *error = QStringLiteral("Archiv nicht ausgepackt");
    return false;
  }
  const auto sink = [this](const char *d, qint64 n) { toTar(d, n); };
  flushBatch();
  if (!archive_.fileName().isEmpty()) {
    // The staged copy was checked; only now does it reach the decompressor.
    QFile in(archivePath());
    if (archiveFailed_ || archive_.isOpen() || !in.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("Datei nicht lesbar: %1").arg(archivePath());
      return false;
    }
    if (!startTar(error)) {
      in.close();
      QFile::remove(archivePath());
      return false;
    }
    QByteArray buf(1 << 20, Qt::Uninitialized);
    for (qint64 n; sock_ >= 0 && (n = in.read(buf.data(), buf.size())) > 0;)
      tags_->push(buf.constData(), n, sink);
  }
  tags_->finish(sink);
  if (!stagesEnded_) {
    hurryWriteback();
    endStages();
  }
  QFile::remove(archivePath());
  if (!bound_.isEmpty()) {
    *error = bound_;
    return false;
  }
  if (!line_.isEmpty() || lineTooLong_)
    takeListingLine(line_);
  // tar's own code tells most; a decompressor that failed alone (a stream
  // cut at a block border) fails the unpack as well.
  const int status = tarStatus_ != 0 ? tarStatus_ : unzipStatus_;
  // When tar stopped early only the lines that came are judged.
  if (!listingError_.isEmpty()) {
    *error = listingError_;
    return false;
  }
  if (status != 0) {
    *error = QStringLiteral("tar fehlgeschlagen (%1): %2")
                 .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                 .arg(QString::fromLocal8Bit(errorText_).trimmed());
    return false;
  }
  if (members_ == 0) {
    *error = QStringLiteral("Archiv ist leer");
    return false;
  }
  if (QString why = checkUnpackedTree(root_); !why.isEmpty()) {
    *error = why;
    return false;
  }
  const QString viewer = QDir(root_).filePath(QString::fromLatin1(cache_files::kViewerExecutable));
  QFileInfo vi(viewer);
  if (vi.isSymLink() || !vi.isFile() || !vi.isExecutable()) {
    *error = QStringLiteral("Archiv enthaelt keine ausfuehrbare Anwendung %1")
                 .arg(QString::fromLatin1(cache_files::kViewerExecutable));
    return false;
  }
  unpacked_ = true;
  return true;
}

bool StagedUnpack::install(const QByteArray &version, QString *error,
                           const std::function<void(const QString &viewer)> &prepareViewer,
                           const std::function<void()> &inPlace, bool repaired) {
  if (!unpacked_) {
    *error = QStringLiteral("Archiv nicht ausgepackt");
    return false;
  }
  const QString viewer = QDir(root_).filePath(QString::fromLatin1(cache_files::kViewerExecutable));
  if (prepareViewer)
    prepareViewer(viewer);
  QByteArray record;
  if (!install_record::describe(QFile::encodeName(root_), &record, error, repaired))
    return false;
  // The version file is the update's commit record, so everything it names
  // is on the disk before it, and the tree is before it takes the live name:
  // a power cut then leaves the old viewer or the whole new one. One syncfs
  // writes the tree and the tag's pages together; a sync per file costs a
  // journal commit each, several times more.
  if (!syncFileSystemOf(root_)) {
    *error = QStringLiteral("Sync fehlgeschlagen: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  const QString staged = QDir(root_).filePath(QString::fromLatin1(cache_files::kViewerBundle));
  const QString live = QDir(cacheDir_).filePath(QString::fromLatin1(cache_files::kViewerBundle));
  struct stat st;
  if (lstat(QFile::encodeName(live).constData(), &st) == 0) {
    // One atomic step: the old bundle moves into staging and goes with it.
    if (!exchangePaths(staged, live)) {
      *error = QStringLiteral("Austausch fehlgeschlagen: %1")
                   .arg(QString::fromLocal8Bit(strerror(errno)));
      return false;
    }
  } else if (rename(QFile::encodeName(staged).constData(), QFile::encodeName(live).constData()) !=
             0) {
    *error = QStringLiteral("Umbenennen fehlgeschlagen: %1")
                 .arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  if (inPlace)
    inPlace();
  // The swap, then the record, then the version, each on the disk before
  // the next: a crash in between leaves an old version text, and the next
  // start updates again.
  const QByteArray cache = QFile::encodeName(cacheDir_);
  if (!durable::syncDirectory(cache) || !install_record::write(cache, record)) {
    *error = QStringLiteral("%1 nicht schreibbar").arg(QLatin1String(cache_files::kInstallRecord));
    return false;
  }
  if (!writeVersionFile(cacheDir_, version)) {
    *error = QStringLiteral("updateversion.txt nicht schreibbar");
    return false;
  }
  return true;
}

bool installViewerArchive(const QByteArray &archive, const QString &cacheDir,
                          const QByteArray &version, QString *error,
                          const std::function<void(const QString &viewer)> &prepareViewer) {
  QString dummy;
  if (!error)
    error = &dummy;
  StagedUnpack unpack(cacheDir);
  if (!unpack.start(true, error))
    return false;
  unpack.write(archive.constData(), archive.size());
  return unpack.closeArchive(error) && unpack.finishUnpack(error) &&
         unpack.install(version, error, prepareViewer);
}

bool writeVersionFile(const QString &cacheDir, const QByteArray &version) {
  // Replaced by a rename, so a reader sees the old text or the new one, and
  // synced with its directory: the text is the last step of an update.
  return durable::replaceFile(QFile::encodeName(cacheDir), cache_files::kVersionFile, version);
}

namespace {

bool verifyBytes(const unsigned char *data, size_t size, const QByteArray &signature,
                 const QByteArray &publicKeyPem, QString *error) {
  return signature::verifyEd25519(reinterpret_cast<const char *>(data), size, signature,
                                  publicKeyPem, error);
}

} // namespace

bool verifySignature(const QByteArray &data, const QByteArray &signature,
                     const QByteArray &publicKeyPem, QString *error) {
  QString dummy;
  return verifyBytes(reinterpret_cast<const unsigned char *>(data.constData()), size_t(data.size()),
                     signature, publicKeyPem, error ? error : &dummy);
}

bool verifyFileSignature(const QString &path, const QByteArray &signature,
                         const QByteArray &publicKeyPem, QString *error) {
  QString dummy;
  if (!error)
    error = &dummy;
  // Pure Ed25519 takes the message in one piece: the file is mapped, not read
  // into memory, so its pages stay page cache.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    if (fd >= 0)
      ::close(fd);
    *error = QStringLiteral("Datei nicht lesbar: %1").arg(path);
    return false;
  }
  void *map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    *error = QStringLiteral("Datei nicht lesbar: %1").arg(path);
    return false;
  }
  madvise(map, size_t(st.st_size), MADV_SEQUENTIAL);
  const bool ok = verifyBytes(static_cast<const unsigned char *>(map), size_t(st.st_size),
                              signature, publicKeyPem, error);
  munmap(map, size_t(st.st_size));
  return ok;
}

QByteArray configuredSigningKey() {
  const QVariant v = startupSettingSystemWins(QStringLiteral("viewer_signing_key"));
  if (isAbsentSetting(v))
    return QByteArray();
  QByteArray text = v.toString().trimmed().toLatin1();
  if (text.isEmpty())
    return QByteArray();
  // A settings line holds the key most easily as the one base64 line of the
  // PEM form; rewrap it so OpenSSL reads it like the whole file.
  if (!text.startsWith("-----BEGIN")) {
    QByteArray pem = "-----BEGIN PUBLIC KEY-----\n";
    pem += text;
    pem += "\n-----END PUBLIC KEY-----\n";
    return pem;
  }
  return text + '\n';
}

QByteArray uncompressArchive(const char *data, int length) {
  if (!data || length < 5)
    return QByteArray();
  const auto *u = reinterpret_cast<const uchar *>(data);
  const quint32 announced = quint32(u[0]) << 24 | quint32(u[1]) << 16 | quint32(u[2]) << 8 | u[3];
  // qUncompress allocates what the prefix announces before it reads a byte.
  if (announced == 0 || announced > quint32(kMaxArchiveBytes))
    return QByteArray();
  QByteArray out = qUncompress(u, length);
  if (out.size() != int(announced))
    return QByteArray();
  return out;
}

bool writeTagInPlace(const QString &path, const char *name) {
  // Never O_CREAT or O_APPEND: a missing viewer must stay missing, so the
  // next start downloads it again instead of running an empty file.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > std::numeric_limits<int>::max()) {
    ::close(fd);
    return false;
  }
  void *map = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  // No msync: a new viewer is tagged before its tree is synced, which
  // writes these pages too; a cached viewer's tag is rewritten in place at
  // the same length, so a crash leaves the old tag or the new one.
  write_tag(name, static_cast<char *>(map), int(st.st_size));
  munmap(map, size_t(st.st_size));
  ::close(fd);
  return true;
}

namespace {

// The destination of the server file: the ".qz" form is inflated as it
// arrives, the plain bytes go on to the staged unpack.
class ArchiveDevice : public QIODevice {
public:
  ArchiveDevice(StagedUnpack &unpack, bool compressed)
      : unpack_(unpack), compressed_(compressed), decoder_(kMaxArchiveBytes) {
    // Qt's reader of this form ignores bytes behind the stream; so do we.
    decoder_.setTrailingIgnored(true);
    open(QIODevice::WriteOnly);
  }
  qint64 received() const { return received_; }
  bool finishStream(QString *error) {
    if (compressed_ && !decoder_.finish()) {
      *error = decoder_.error();
      return false;
    }
    return true;
  }
  QString streamError() const { return decoder_.error(); }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 size) override {
    received_ += size;
    // A failed unpack ends the transfer at once (the connection is closed);
    // a broken compressed stream is reported after it, in its place among
    // the checks.
    if (!compressed_)
      return unpack_.write(data, size) ? size : -1;
    decoder_.feed(data, size, [this](const char *p, qint64 n) { return unpack_.write(p, n); });
    return unpack_.failed() ? -1 : size;
  }

private:
  StagedUnpack &unpack_;
  bool compressed_;
  zinflate::QzDecoder decoder_;
  qint64 received_ = 0;
};

DownloadOutcome fetchAndInstall(const ViewerDownload &d, QString *error) {
  const QByteArray plainName = cache_files::kViewerArchive;
  const QByteArray name = d.compressed ? plainName + ".qz" : plainName;
  StagedUnpack unpack(d.cacheDir);
  // Without a key tar unpacks the stream as it arrives. With one the archive
  // only goes into the staged file, and is unpacked from there once its
  // signature holds.
  if (!unpack.start(!d.signingKey.isEmpty(), error))
    return DownloadOutcome::Refused;
  ArchiveDevice device(unpack, d.compressed);
  int shown = -1;
  const RemoteProgress progress = [&](qint64 received, qint64 total) {
    if (!d.progress || total <= 0)
      return;
    const int percent = int(qBound<qint64>(0, received * 100 / total, 99));
    if (percent != shown) {
      shown = percent;
      d.progress(percent);
    }
  };
  if (get_remote_file(d.dir.constData(), name.constData(), &device, progress) != 0) {
    // Ended by the unpack: its own failure is the reason.
    if (unpack.failed()) {
      if (unpack.closeArchive(error))
        unpack.finishUnpack(error);
      return DownloadOutcome::Refused;
    }
    *error = QStringLiteral("%1/%2 nicht geladen")
                 .arg(QString::fromUtf8(d.dir), QString::fromUtf8(name));
    if (!device.streamError().isEmpty())
      *error += QStringLiteral(": ") + device.streamError();
    return DownloadOutcome::NoArchive;
  }
  if (d.compressed) {
    if (device.received() <= qint64(kMinCompressedBytes)) {
      *error =
          QStringLiteral("%1 hat nur %2 Bytes").arg(QString::fromUtf8(name)).arg(device.received());
      return DownloadOutcome::NoArchive;
    }
    QString why;
    if (!device.finishStream(&why)) {
      *error = QStringLiteral("%1: %2").arg(QString::fromUtf8(name), why);
      return DownloadOutcome::NoArchive;
    }
  }
  if (unpack.size() <= kMinArchiveBytes) {
    *error =
        QStringLiteral("%1 hat nur %2 Bytes").arg(QString::fromUtf8(plainName)).arg(unpack.size());
    return DownloadOutcome::NoArchive;
  }
  if (!unpack.closeArchive(error))
    return DownloadOutcome::Refused;
  if (!d.signingKey.isEmpty()) {
    const QByteArray sigName = plainName + signatureSuffix();
    unsigned sigLength = 0;
    std::unique_ptr<char, void (*)(void *)> sig(
        get_remote_file_in_memory(d.dir.constData(), sigName.constData(), &sigLength, 4096), free);
    if (!sig) {
      *error = QStringLiteral("Signatur %1 fehlt").arg(QString::fromUtf8(sigName));
      return DownloadOutcome::Refused;
    }
    if (!verifyFileSignature(
            unpack.archivePath(),
            QByteArray::fromRawData(sig.get(), int(qMin<unsigned>(sigLength, 4096))), d.signingKey,
            error))
      return DownloadOutcome::Refused;
    log_message("Signatur von %s geprueft\n", plainName.constData());
  } else {
    log_message("%s ist nicht signaturgeprueft: kein viewer_signing_key eingerichtet\n",
                plainName.constData());
  }
  if (!unpack.finishUnpack(error))
    return DownloadOutcome::Refused;
  std::function<void(const QString &)> prepare;
  if (d.tagViewer)
    prepare = [](const QString &viewer) {
      if (!writeTagInPlace(viewer, cache_files::kViewerExecutable))
        log_message("Tag nicht geschrieben: %s\n", QFile::encodeName(viewer).constData());
    };
  if (!unpack.install(d.version, error, prepare, d.inPlace, d.repaired))
    return DownloadOutcome::Refused;
  return DownloadOutcome::Installed;
}

} // namespace

DownloadOutcome downloadViewer(const ViewerDownload &d, QString *error) {
  QString dummy;
  if (!error)
    error = &dummy;
  const DownloadOutcome outcome = fetchAndInstall(d, error);
  // Without a new viewer the cached one carries this loader's tag: options of
  // a re-tagged loader reach it without waiting for an update.
  if (outcome != DownloadOutcome::Installed && d.tagViewer) {
    const QString cached =
        QDir(d.cacheDir).filePath(QString::fromLatin1(cache_files::kViewerExecutable));
    if (QFileInfo::exists(cached) && !writeTagInPlace(cached, cache_files::kViewerExecutable))
      log_message("Tag nicht geschrieben: %s\n", QFile::encodeName(cached).constData());
  }
  return outcome;
}

} // namespace update
