#include "loader/cache_state.h"

#include "core/directory_tree.h"
#include "core/log/logging.h"
#include "loader/cache_dir.h"
#include "loader/durable_file.h"
#include "loader/install_record.h"
#include "loader/server_version.h"
#include "loader/set_aside.h"
#include "loader/viewer_in_use.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cache_state {

namespace {

// How often a waiting start looks whether the update lock is free.
constexpr int kLockPollMs = 20;

QString versionPath(const QString &cacheDir) {
  return QDir(cacheDir).filePath(QLatin1String(cache_files::kVersionFile));
}

// A temporary file of a record that durable::replaceFile writes: the
// record's name, a dot and mkostemp's six characters.
bool recordTemp(const char *name) {
  for (const char *record : {cache_files::kVersionFile, cache_files::kInstallRecord}) {
    const size_t n = std::strlen(record);
    if (std::strncmp(name, record, n) != 0 || name[n] != '.' || std::strlen(name + n + 1) != 6)
      continue;
    bool random = true;
    for (const char *c = name + n + 1; *c; ++c)
      random = random && std::isalnum(static_cast<unsigned char>(*c));
    if (random)
      return true;
  }
  return false;
}

struct Leftovers {
  QStringList staging; // names
  QStringList temps;   // names
};

// The directories (or links to one) whose names begin with the prefix, in
// any case, and the records' temporary files. Read with readdir: a QDir
// name filter compiles a regular expression, which costs a cached start
// more than the listing itself.
Leftovers leftovers(const QString &cacheDir) {
  Leftovers found;
  DIR *dir = ::opendir(QFile::encodeName(cacheDir).constData());
  if (!dir)
    return found;
  const size_t prefix = std::strlen(kStagingPrefix);
  while (const dirent *e = ::readdir(dir)) {
    if (recordTemp(e->d_name)) {
      found.temps << QFile::decodeName(e->d_name);
      continue;
    }
    if (::strncasecmp(e->d_name, kStagingPrefix, prefix) != 0)
      continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
      found.staging << QFile::decodeName(e->d_name);
  }
  ::closedir(dir);
  return found;
}

} // namespace

QByteArray readVersion(const QString &cacheDir) {
  QFile file(versionPath(cacheDir));
  // Bounded: a version text is short, anything longer differs anyway.
  return file.open(QIODevice::ReadOnly) ? file.read(kMaxVersionText) : QByteArray();
}

bool versionIs(const QString &cacheDir, const QByteArray &version) {
  return QFileInfo::exists(versionPath(cacheDir)) && readVersion(cacheDir) == version;
}

bool updateDue(const QString &cacheDir, const QByteArray &serverVersion) {
  QFile file(versionPath(cacheDir));
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
    log_message("Datei updateversion.txt existiert nicht\n");
    return true;
  }
  const QByteArray cached = file.read(kMaxVersionText);
  file.close();
  log_message("Version im Cache  : %s\n", version_for_log(cached).constData());
  const bool update = cached != serverVersion;
  log_message("SVN Version %s -> %s, update = %d\n", version_for_log(cached).constData(),
              version_for_log(serverVersion).constData(), update ? 1 : 0);
  return update;
}

void rewriteSameVersion(const QString &cacheDir, const QByteArray &serverVersion) {
  QFile same(versionPath(cacheDir));
  const bool inPlace = same.size() == serverVersion.size() && same.open(QIODevice::ReadWrite) &&
                       same.write(serverVersion) == serverVersion.size();
  same.close();
  if (!inPlace)
    writeVersion(cacheDir, serverVersion);
}

bool writeVersion(const QString &cacheDir, const QByteArray &version) {
  // Replaced by a rename, so a reader sees the old text or the new one, and
  // synced with its directory: the text is the commit record of an update.
  return durable::replaceFile(cacheDir, cache_files::kVersionFile, version);
}

void forgetVersion(const QString &cacheDir) { QFile::remove(versionPath(cacheDir)); }

bool commitCutShort(const QString &cacheDir, const install_record::Installed &installed,
                    const QByteArray &source, const QByteArray &version) {
  // Only the version file that update replaced: one edited by hand since,
  // or removed (after "-config", or to have the viewer fetched again), is
  // an update.
  return !version.isEmpty() && installed.version == version && installed.source == source &&
         installed.replaced && QFileInfo::exists(versionPath(cacheDir)) &&
         readVersion(cacheDir) == *installed.replaced;
}

bool finishCommit(const QString &cacheDir, const QByteArray &source, const QByteArray &version) {
  if (version.isEmpty() || versionIs(cacheDir, version) ||
      !QFileInfo::exists(QDir(cacheDir).filePath(QLatin1String(cache_files::kViewerExecutable))))
    return false;
  QByteArray why;
  install_record::Installed installed;
  if (install_record::check(cacheDir, &why, nullptr, &installed) != install_record::Check::Whole ||
      !commitCutShort(cacheDir, installed, source, version))
    return false;
  if (!writeVersion(cacheDir, version)) {
    log_message("updateversion.txt nicht schreibbar\n");
    return false;
  }
  log_message("Tolvar %s im Cache vollstaendig, Update abgeschlossen\n",
              version_for_log(version).constData());
  return true;
}

bool viewerWhole(const QString &cacheDir, bool log, bool *repaired) {
  bool spent = false;
  if (!repaired)
    repaired = &spent;
  *repaired = false;
  if (!QFileInfo::exists(QDir(cacheDir).filePath(QLatin1String(cache_files::kViewerExecutable))))
    return false;
  QByteArray why;
  if (install_record::check(cacheDir, &why, repaired) != install_record::Check::Differs)
    return true;
  if (log)
    log_message("Tolvar im Cache unvollstaendig: %s\n", why.constData());
  return false;
}

UpdateLock::UpdateLock(const QString &cacheDir)
    : cacheDir_(cacheDir),
      path_(QFile::encodeName(QDir(cacheDir).filePath(QStringLiteral(".update.lock")))) {}

UpdateLock::~UpdateLock() = default;

bool UpdateLock::open() {
  if (fd_)
    return true;
  // Never inherited: a viewer or tar started meanwhile would hold it on.
  int fd;
  do
    fd = ::open(path_.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  openError_ = fd < 0 ? errno : 0;
  fd_.reset(fd);
  return fd_.valid();
}

bool UpdateLock::lockNow(int operation) {
  int rc;
  do
    rc = ::flock(fd_.get(), operation | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void UpdateLock::becomeHolder() {
  hold_ = Hold::Exclusive;
  // For the log of a waiting start only: whatever was there goes.
  const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
  if (::ftruncate(fd_.get(), 0) != 0 ||
      ::pwrite(fd_.get(), pid.constData(), size_t(pid.size()), 0) < 0)
    log_message("Sperrdatei nicht beschreibbar: %s\n", std::strerror(errno));
  renewed_.invalidate();
  renew();
  // Boxes that wait for the user run an event loop: the holder lives.
  if (!QCoreApplication::instance())
    return;
  beat_.reset(new QTimer);
  beat_->setInterval(kRenewLockMs);
  QObject::connect(beat_.get(), &QTimer::timeout, [this] { renew(); });
  beat_->start();
}

void UpdateLock::renew() {
  if (hold_ != Hold::Exclusive || (renewed_.isValid() && renewed_.elapsed() < kRenewLockMs / 2))
    return;
  renewed_.start();
  ::futimens(fd_.get(), nullptr);
}

QByteArray UpdateLock::holderText() const {
  char buf[24] = {};
  const ssize_t n = ::pread(fd_.get(), buf, sizeof buf - 1, 0);
  QByteArray pid;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
    pid += buf[i];
  return pid.isEmpty() ? QByteArray("?") : pid;
}

bool UpdateLock::acquire() {
  if (hold_ == Hold::Exclusive)
    return true;
  if (!open())
    return false;
  // flock converts a shared lock by dropping it first.
  if (!lockNow(LOCK_EX)) {
    hold_ = Hold::None;
    return false;
  }
  becomeHolder();
  return true;
}

bool UpdateLock::tryShared() {
  if (hold_ != Hold::None)
    return true;
  if (!open())
    return true;
  if (!lockNow(LOCK_SH))
    return false;
  hold_ = Hold::Shared;
  return true;
}

UpdateLock::Hold UpdateLock::take(const std::function<bool()> &suffices,
                                  const std::function<void()> &waiting) {
  if (!open()) {
    // Not another loader: the lock file cannot be made, so say why.
    const QByteArray dir = QFile::encodeName(cacheDir_);
    const int e = ::faccessat(AT_FDCWD, dir.constData(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
    const QByteArray why =
        e ? QByteArray(std::strerror(e))
          : "Sperrdatei nicht anlegbar: " + QByteArray(std::strerror(openError_));
    qWarning("Update-Sperre nicht erhalten: Cache Verzeichnis '%s' nicht beschreibbar (%s), "
             "starte vorhandene Version",
             dir.constData(), why.constData());
    return Hold::None;
  }
  if (acquire())
    return hold_;
  log_message("Warte auf das Update eines anderen Starts (Prozess %s)\n", holderText().constData());
  if (waiting)
    waiting();
  // The holder shows that it moves by the time of the file. Only changes
  // count, as this process sees them: the clock of a file server may differ.
  struct stat st {};
  ::fstat(fd_.get(), &st);
  timespec seen = st.st_mtim;
  QElapsedTimer still;
  still.start();
  for (;;) {
    if (lockNow(LOCK_SH)) {
      hold_ = Hold::Shared;
      if (suffices && suffices())
        break;
      if (acquire())
        break;
    } else if (errno != EWOULDBLOCK) {
      qWarning("Update-Sperre nicht erhalten: %s, starte vorhandene Version", std::strerror(errno));
      return Hold::None;
    }
    if (::fstat(fd_.get(), &st) == 0 &&
        (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
      seen = st.st_mtim;
      still.restart();
    } else if (still.elapsed() >= kStuckHolderMs) {
      log_message("Update von Prozess %s zeigt seit %lld s keinen Fortschritt\n",
                  holderText().constData(), static_cast<long long>(still.elapsed() / 1000));
      qWarning("%s", "Update-Sperre nicht erhalten, starte vorhandene Version");
      return Hold::None;
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    ::usleep(kLockPollMs * 1000);
  }
  log_message("Update des anderen Starts beendet\n");
  return hold_;
}

bool hasStaleStaging(const QString &cacheDir) {
  const Leftovers found = leftovers(cacheDir);
  return !found.staging.isEmpty() || !found.temps.isEmpty();
}

QStringList stagingFolders(const QString &cacheDir) {
  const QDir dir(cacheDir);
  QStringList paths;
  for (const QString &name : leftovers(cacheDir).staging)
    paths << dir.filePath(name);
  return paths;
}

namespace {

// Only an update that holds the lock writes them.
void removeTemps(const QString &cacheDir, const QStringList &temps) {
  const QDir dir(cacheDir);
  for (const QString &name : temps)
    QFile::remove(dir.filePath(name));
}

} // namespace

void removeStaleStaging(const QString &cacheDir, const in_use::Scan &scan) {
  // An old viewer tree moved here at a swap stays while a process uses it,
  // and one set aside by a swap cut short stays until a start puts it back.
  const QDir dir(cacheDir);
  const Leftovers found = leftovers(cacheDir);
  for (const QString &name : found.staging) {
    const QString path = dir.filePath(name);
    if (!set_aside::holdsTree(cacheDir, path) && scan.user(path) == 0)
      remove_own_tree(path);
  }
  removeTemps(cacheDir, found.temps);
}

void removeStaleStaging(const QString &cacheDir) {
  const Leftovers found = leftovers(cacheDir);
  if (!found.staging.isEmpty()) {
    QStringList paths;
    for (const QString &name : found.staging)
      paths << QDir(cacheDir).filePath(name);
    removeStaleStaging(cacheDir, in_use::Scan(paths));
  } else {
    removeTemps(cacheDir, found.temps);
  }
}

} // namespace cache_state
