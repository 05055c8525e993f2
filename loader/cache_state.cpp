#include "loader/cache_state.h"

#include "core/directory_tree.h"
#include "core/log/logging.h"
#include "loader/cache_dir.h"
#include "loader/durable_file.h"
#include "loader/install_record.h"
#include "loader/server_version.h"
#include "loader/viewer_in_use.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cache_state {

namespace {

// How long a loader waits for another loader of its cache to finish that
// one's update (download, check and install) before it starts the version
// it has.
constexpr int kUpdateLockWaitMs = 300000;

QString versionPath(const QString &cacheDir) {
  return QDir(cacheDir).filePath(QLatin1String(cache_files::kVersionFile));
}

// The directories (or links to one) whose names begin with the prefix, in
// any case. Read with readdir: a QDir name filter compiles a regular
// expression, which costs a cached start more than the listing itself.
QStringList staleStaging(const QString &cacheDir) {
  QStringList names;
  DIR *dir = ::opendir(QFile::encodeName(cacheDir).constData());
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

bool finishCommit(const QString &cacheDir, const QByteArray &source, const QByteArray &version) {
  if (version.isEmpty() || versionIs(cacheDir, version) ||
      !QFileInfo::exists(QDir(cacheDir).filePath(QLatin1String(cache_files::kViewerExecutable))))
    return false;
  QByteArray why;
  install_record::Installed installed;
  if (install_record::check(cacheDir, &why, nullptr, &installed) != install_record::Check::Whole ||
      installed.version != version || installed.source != source)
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
    : cacheDir_(cacheDir), path_(QDir(cacheDir).filePath(QStringLiteral(".update.lock"))),
      lock_(new QLockFile(path_)) {
  lock_->setStaleLockTime(0); // only a dead owner makes it stale
}

bool UpdateLock::acquire(int timeoutMs) { return lock_->tryLock(timeoutMs); }

bool UpdateLock::take() {
  if (acquire(kUpdateLockWaitMs))
    return true;
  if (error() != QLockFile::LockFailedError) {
    // Not another loader: the lock file cannot be made, so say why.
    const QByteArray dir = QFile::encodeName(cacheDir_);
    const int e = ::faccessat(AT_FDCWD, dir.constData(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
    qWarning("Update-Sperre nicht erhalten: Cache Verzeichnis '%s' nicht beschreibbar (%s), "
             "starte vorhandene Version",
             dir.constData(), e ? std::strerror(e) : "Sperrdatei nicht anlegbar");
    return false;
  }
  qWarning("%s", "Update-Sperre nicht erhalten, starte vorhandene Version");
  return false;
}

bool UpdateLock::held() const { return lock_->isLocked(); }

bool UpdateLock::present() const { return QFileInfo::exists(path_); }

QLockFile::LockError UpdateLock::error() const { return lock_->error(); }

bool hasStaleStaging(const QString &cacheDir) { return !staleStaging(cacheDir).isEmpty(); }

QStringList stagingFolders(const QString &cacheDir) {
  const QDir dir(cacheDir);
  QStringList paths;
  for (const QString &name : staleStaging(cacheDir))
    paths << dir.filePath(name);
  return paths;
}

void removeStaleStaging(const QString &cacheDir, const in_use::Scan &scan) {
  // An old viewer tree moved here at a swap stays while a process uses it.
  for (const QString &path : stagingFolders(cacheDir))
    if (scan.user(path) == 0)
      remove_own_tree(path);
}

void removeStaleStaging(const QString &cacheDir) {
  const QStringList paths = stagingFolders(cacheDir);
  if (!paths.isEmpty())
    removeStaleStaging(cacheDir, in_use::Scan(paths));
}

} // namespace cache_state
