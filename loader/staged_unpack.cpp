#include "loader/staged_unpack.h"

#include "core/directory_tree.h"
#include "loader/cache_dir.h"
#include "loader/cache_state.h"
#include "loader/tar_listing.h"
#include "loader/tree_check.h"
#include "loader/unpack_stage.h"
#include "loader/viewer_in_use.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace unpack {

namespace {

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

StagedUnpack::StagedUnpack(const QString &cacheDir) : cacheDir_(cacheDir) {}

StagedUnpack::~StagedUnpack() {
  stopTar();
  // Not QTemporaryDir's own removal: an archive's read-only folders would
  // keep the tree (the old viewer too) in the cache. An old viewer that still
  // runs keeps it for a later start.
  if (staging_ && staging_->isValid() && in_use::firstUser(staging_->path()) == 0)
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
  cache_state::removeStaleStaging(cacheDir_);
  staging_.reset(new QTemporaryDir(QDir(cacheDir_).filePath(
      QString::fromLatin1(cache_state::kStagingPrefix) + QStringLiteral("XXXXXX"))));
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
    unzip_ = spawnStage({decompressor(), "-d"}, pair[1], flow[1], err[1]);
    // --no-same-permissions: modes pass the umask and lose setuid, setgid
    // and sticky bits, for root too.
    tar_ = unzip_ < 0
               ? -1
               : spawnStage({"tar", "-x", "-v", "-v", "--numeric-owner", "--full-time",
                             "--quoting-style=escape", "--no-same-owner", "--no-same-permissions",
                             "-f", "-", "-C", QFile::encodeName(root_)},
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
    const qint64 total = in.size();
    qint64 fed = 0;
    for (qint64 n; sock_ >= 0 && (n = in.read(buf.data(), buf.size())) > 0;) {
      tags_->push(buf.constData(), n, sink);
      fed += n;
      // The decompressor takes the copy as fast as it unpacks it: the share
      // fed is the share unpacked, up to what the pipes hold.
      if (feedProgress)
        feedProgress(fed, total);
    }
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
  return true;
}

} // namespace unpack
