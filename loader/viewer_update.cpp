#include "loader/viewer_update.h"

#include "core/config_record.h"
#include "core/settings.h"
#include "core/tag_area.h"
#include "net/bounded_inflate.h"
#include "loader/file_functions.h"
#include "core/logging.h"
#include "loader/install_record.h"
#include "loader/options.h"
#include "loader/signature_check.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update {

namespace {

const char kStagingPrefix[] = ".staging-";

// The parallel bzip2 when the machine has it.
const char *decompressor() {
  return QStandardPaths::findExecutable(QStringLiteral("lbzip2")).isEmpty() ? "bzip2" : "lbzip2";
}

// Starts `argv` with stdin from `in` and stdout to `out` (or, with `out` < 0,
// to the file `outPath`); stderr is appended to `errPath`. -1 on failure.
pid_t spawnStage(const QList<QByteArray> &args, int in, int out, const QByteArray &outPath,
                 const QByteArray &errPath) {
  QList<QByteArray> copy = args;
  std::vector<char *> argv;
  for (QByteArray &a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0)
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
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

bool hasDotDot(const QString &path) {
  const auto parts = path.split(QLatin1Char('/'));
  return parts.contains(QStringLiteral(".."));
}

// Does `target`, seen from the directory of member `name`, stay inside the tree?
bool linkStaysInside(const QString &name, const QString &target) {
  if (target.startsWith(QLatin1Char('/')))
    return false;
  QString dir = QFileInfo(name).path();
  QString joined = QDir::cleanPath(dir + QLatin1Char('/') + target);
  return joined != QLatin1String("..") && !joined.startsWith(QLatin1String("../")) &&
         !joined.startsWith(QLatin1Char('/'));
}

bool isInside(const QString &path, const QString &root) {
  return path == root || path.startsWith(root + QLatin1Char('/'));
}

// After unpacking: nothing in the tree may resolve outside it, and nothing
// may stay writable for group or others (the viewer runs from here).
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
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      chmod(native.constData(), st.st_mode & 07755);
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

QStringList staleStaging(const QString &cacheDir) {
  return QDir(cacheDir).entryList({QString::fromLatin1(kStagingPrefix) + QLatin1Char('*')},
                                  QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

bool hasStaleStaging(const QString &cacheDir) { return !staleStaging(cacheDir).isEmpty(); }

void removeStaleStaging(const QString &cacheDir) {
  QDir dir(cacheDir);
  for (const QString &name : staleStaging(cacheDir))
    QDir(dir.filePath(name)).removeRecursively();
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

// Checks a verbose tar listing (-t -v, or -x -v -v, which adds lines for
// directories it creates itself). `complete` is false when tar stopped early:
// then only the lines that came are judged, and an empty list is no error.
QString checkListing(const QByteArray &listing, bool complete) {
  static const QRegularExpression line(
      QStringLiteral("^([-dlh])\\S{9}\\S*\\s+\\S+\\s+\\d+\\s+\\d{4}-\\d\\d-\\d\\d\\s+"
                     "\\d\\d:\\d\\d(?::\\d\\d)?\\s(.+)$"));
  static const QRegularExpression created(QStringLiteral("^\\S{10} +Creating directory: "));
  int members = 0;
  for (const QByteArray &raw : listing.split('\n')) {
    if (raw.isEmpty())
      continue;
    const QString text = QString::fromUtf8(raw);
    if (created.match(text).hasMatch())
      continue;
    auto m = line.match(text);
    if (!m.hasMatch())
      return QStringLiteral("Unerlaubter Eintrag im Archiv: %1").arg(text);
    const QChar type = m.captured(1).at(0);
    QString name = m.captured(2);
    QString target;
    if (type == QLatin1Char('l') || type == QLatin1Char('h')) {
      const QString sep =
          type == QLatin1Char('l') ? QStringLiteral(" -> ") : QStringLiteral(" link to ");
      const int at = name.indexOf(sep);
      if (at < 0 || name.indexOf(sep, at + 1) >= 0)
        return QStringLiteral("Unklarer Link im Archiv: %1").arg(text);
      target = name.mid(at + sep.size());
      name = name.left(at);
    }
    if (name.startsWith(QLatin1Char('/')) || hasDotDot(name))
      return QStringLiteral("Unerlaubter Pfad im Archiv: %1").arg(name);
    if (type == QLatin1Char('l') && !linkStaysInside(name, target))
      return QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(name);
    if (type == QLatin1Char('h') && (target.startsWith(QLatin1Char('/')) || hasDotDot(target)))
      return QStringLiteral("Unerlaubter Link im Archiv: %1").arg(name);
    ++members;
  }
  if (members == 0 && complete)
    return QStringLiteral("Archiv ist leer");
  return QString();
}

} // namespace

TagStream::TagStream(const char *name)
    : name_(name), done_(!tag::isTagged(cfg::config_tagging)) {}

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

StagedUnpack::~StagedUnpack() { stopTar(); }

void StagedUnpack::stopTar() {
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
  for (pid_t *pid : {&unzip_, &tar_}) {
    if (*pid > 0)
      kill(*pid, SIGKILL);
    waitStage(pid);
  }
}

bool StagedUnpack::start(bool keepArchive, QString *error) {
  removeStaleStaging(cacheDir_);
  staging_.reset(new QTemporaryDir(
      QDir(cacheDir_).filePath(QString::fromLatin1(kStagingPrefix) + QStringLiteral("XXXXXX"))));
  if (!staging_->isValid()) {
    *error = QStringLiteral("Staging-Verzeichnis nicht anlegbar: %1").arg(staging_->errorString());
    return false;
  }
  root_ = staging_->filePath(QStringLiteral("root"));
  if (mkdir(QFile::encodeName(root_).constData(), 0755) != 0) {
    *error = QStringLiteral("Staging-Verzeichnis nicht anlegbar");
    return false;
  }
  if (keepArchive) {
    archive_.setFileName(archivePath());
    if (!archive_.open(QIODevice::WriteOnly)) {
      *error = QStringLiteral("Can't open %1").arg(archivePath());
      return false;
    }
  }
  // The stream goes through a socket into the decompressor and from there
  // through a pipe into tar. A socket: a decompressor that stops reading
  // gives EPIPE on send(MSG_NOSIGNAL), never a SIGPIPE for the whole loader.
  // The decompressor is our own child, not tar's (-I): behind tar it would
  // get the stream through tar's relay in 10 KiB records, a third slower.
  int pair[2], flow[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = QStringLiteral("tar konnte nicht gestartet werden");
    return false;
  }
  if (pipe2(flow, O_CLOEXEC) != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    *error = QStringLiteral("tar konnte nicht gestartet werden");
    return false;
  }
  // tar reads whole records; a larger pipe lets the decompressor run ahead.
  fcntl(flow[1], F_SETPIPE_SZ, 1 << 20);
  // The listing goes to a file: tar never waits on a reader of its output
  // while we wait on tar to read its input.
  const QByteArray listing = QFile::encodeName(staging_->filePath(QStringLiteral("listing")));
  const QByteArray errors = QFile::encodeName(staging_->filePath(QStringLiteral("errors")));
  sock_ = pair[0];
  unzip_ = spawnStage({decompressor(), "-d"}, pair[1], flow[1], QByteArray(), errors);
  tar_ = unzip_ < 0 ? -1
                    : spawnStage({"tar", "-x", "-v", "-v", "--numeric-owner", "--full-time",
                                  "--quoting-style=escape", "--no-same-owner", "-f", "-", "-C",
                                  QFile::encodeName(root_)},
                                 flow[0], -1, listing, errors);
  ::close(pair[1]);
  ::close(flow[0]);
  ::close(flow[1]);
  if (tar_ < 0) {
    stopTar();
    *error = QStringLiteral("tar konnte nicht gestartet werden");
    return false;
  }
  tags_.reset(new TagStream(cache_files::kViewerArchive));
  return true;
}

QString StagedUnpack::archivePath() const {
  return staging_ ? staging_->filePath(QString::fromLatin1(cache_files::kViewerArchive))
                  : QString();
}

bool StagedUnpack::write(const char *data, qint64 size) {
  if (size <= 0)
    return true;
  if (archive_.isOpen() && archive_.write(data, size) != size)
    archiveFailed_ = true;
  size_ += size;
  tags_->push(data, size, [this](const char *d, qint64 n) { toTar(d, n); });
  return !archiveFailed_;
}

void StagedUnpack::toTar(const char *data, qint64 size) {
  // After tar stopped reading, the rest is dropped; the download goes on so
  // that the checks below report in their usual order.
  while (size > 0 && sock_ >= 0) {
    const ssize_t n = ::send(sock_, data, size_t(size), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(sock_);
      sock_ = -1;
      break;
    }
    data += n;
    size -= n;
  }
}

bool StagedUnpack::closeArchive(QString *error) {
  if (!archive_.isOpen())
    return true;
  const bool flushed = archive_.flush();
  archive_.close();
  if (archiveFailed_ || !flushed || archive_.error() != QFileDevice::NoError) {
    *error = QStringLiteral("Laenge %1 -> Abbruch").arg(size_);
    return false;
  }
  return true;
}

bool StagedUnpack::finishUnpack(QString *error) {
  if (tags_)
    tags_->finish([this](const char *d, qint64 n) { toTar(d, n); });
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
  const int unzipStatus = waitStage(&unzip_), tarStatus = waitStage(&tar_);
  // tar's own code tells most; a decompressor that failed alone (a stream
  // cut at a block border) fails the unpack as well.
  const int status = tarStatus != 0 ? tarStatus : unzipStatus;
  const bool tarOk = status == 0;
  QFile::remove(archivePath());
  QByteArray listing;
  {
    QFile f(staging_->filePath(QStringLiteral("listing")));
    if (f.open(QIODevice::ReadOnly))
      listing = f.readAll();
  }
  if (QString why = checkListing(listing, tarOk); !why.isEmpty()) {
    *error = why;
    return false;
  }
  if (!tarOk) {
    QFile f(staging_->filePath(QStringLiteral("errors")));
    QByteArray text = f.open(QIODevice::ReadOnly) ? f.read(4096) : QByteArray();
    *error = QStringLiteral("tar fehlgeschlagen (%1): %2")
                 .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                 .arg(QString::fromLocal8Bit(text).trimmed());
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
                           const std::function<void()> &inPlace) {
  if (!unpacked_) {
    *error = QStringLiteral("Archiv nicht ausgepackt");
    return false;
  }
  const QString viewer = QDir(root_).filePath(QString::fromLatin1(cache_files::kViewerExecutable));
  if (prepareViewer)
    prepareViewer(viewer);
  QByteArray record;
  if (!install_record::describe(QFile::encodeName(root_), &record, error))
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
  return verifyBytes(reinterpret_cast<const unsigned char *>(data.constData()),
                     size_t(data.size()), signature, publicKeyPem, error ? error : &dummy);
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
    // Nothing fails the transfer itself: a broken stream or a failing staged
    // copy is reported after it, in its place among the checks (and the
    // server's own status of a refused request still gets logged).
    if (!compressed_) {
      unpack_.write(data, size);
      return size;
    }
    decoder_.feed(data, size, [this](const char *p, qint64 n) {
      unpack_.write(p, n);
      return true;
    });
    return size;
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
  // tar reads the stream itself; the archive is kept as a file only when a
  // signature has to be checked over it.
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
        get_remote_file_in_memory(d.dir.constData(), sigName.constData(), &sigLength), free);
    if (!sig) {
      *error = QStringLiteral("Signatur %1 fehlt").arg(QString::fromUtf8(sigName));
      return DownloadOutcome::Refused;
    }
    if (!verifyFileSignature(
            unpack.archivePath(),
            QByteArray::fromRawData(sig.get(), int(qMin<unsigned>(sigLength, 4096))),
            d.signingKey, error))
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
  if (!unpack.install(d.version, error, prepare, d.inPlace))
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
