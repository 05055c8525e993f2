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

bool present(const QString &path) {
  struct stat st;
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Surely not there (not only unreadable).
bool missing(const QString &path) { return !present(path) && errno == ENOENT; }

// A rename back into the cache directory, on the disk before anything goes
// on; a failure is logged (the staging stays for a later start).
bool moveBack(const QString &from, const QString &to, const QString &cacheDir) {
  if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 ||
      !durable::syncDirectory(cacheDir) || !durable::syncDirectory(QFileInfo(from).path())) {
    log_message("%s nicht zurueckzulegen: %s\n", QFile::encodeName(from).constData(),
                std::strerror(errno));
    return false;
  }
  return true;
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
  // No version file is no crash to finish: it is an update (after "-config",
  // or removed to have the viewer fetched again).
  if (version.isEmpty() || !QFileInfo::exists(versionPath(cacheDir)) ||
      versionIs(cacheDir, version) ||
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

bool hasStaleStaging(const QString &cacheDir) { return !staleStaging(cacheDir).isEmpty(); }

QStringList stagingFolders(const QString &cacheDir) {
  const QDir dir(cacheDir);
  QStringList paths;
  for (const QString &name : staleStaging(cacheDir))
    paths << dir.filePath(name);
  return paths;
}

void removeStaleStaging(const QString &cacheDir, const in_use::Scan &scan) {
  // An old viewer tree moved here at a swap stays while a process uses it,
  // and one set aside by a swap cut short stays until a start puts it back.
  for (const QString &path : stagingFolders(cacheDir))
    if (!holdsSetAsideTree(cacheDir, path) && scan.user(path) == 0)
      remove_own_tree(path);
}

void removeStaleStaging(const QString &cacheDir) {
  const QStringList paths = stagingFolders(cacheDir);
  if (!paths.isEmpty())
    removeStaleStaging(cacheDir, in_use::Scan(paths));
}

bool holdsSetAsideTree(const QString &cacheDir, const QString &staging) {
  const QString bundle = QLatin1String(cache_files::kViewerBundle);
  return present(QDir(staging).filePath(bundle)) && !present(QDir(cacheDir).filePath(bundle));
}

bool restoreSetAsideTree(const QString &cacheDir, const QByteArray &source,
                         const QByteArray &version) {
  const QString bundle = QLatin1String(cache_files::kViewerBundle);
  const QString live = QDir(cacheDir).filePath(bundle);
  if (!missing(live))
    return false;
  QDir dir(cacheDir);
  for (const QString &name : staleStaging(cacheDir)) {
    const QString staging = dir.filePath(name);
    if (!holdsSetAsideTree(cacheDir, staging))
      continue;
    const QString root = QDir(staging).filePath(QStringLiteral("root"));
    QByteArray why;
    install_record::Installed staged;
    if (!version.isEmpty() && present(QDir(root).filePath(bundle)) &&
        install_record::check(root, &why, nullptr, &staged) == install_record::Check::Whole &&
        staged.version == version && staged.source == source) {
      // The tree before its record: a cut in between leaves the new tree
      // under the old record, which a start takes as an update to repeat.
      if (!moveBack(QDir(root).filePath(bundle), live, cacheDir) ||
          !moveBack(QDir(root).filePath(QLatin1String(cache_files::kInstallRecord)),
                    dir.filePath(QLatin1String(cache_files::kInstallRecord)), cacheDir))
        return false;
      log_message("Tolvar %s aus %s an seinen Platz gelegt\n", version_for_log(version).constData(),
                  QFile::encodeName(name).constData());
      return true;
    }
    why.clear();
    const install_record::Check old = install_record::checkTree(
        staging, dir.filePath(QLatin1String(cache_files::kInstallRecord)), &why);
    const bool whole =
        old == install_record::Check::Whole ||
        (old == install_record::Check::NoRecord &&
         QFileInfo::exists(QDir(staging).filePath(QLatin1String(cache_files::kViewerExecutable))));
    if (!whole) {
      log_message("Tolvar in %s unvollstaendig, nicht zurueckgelegt: %s\n",
                  QFile::encodeName(name).constData(), why.constData());
      return false;
    }
    if (!moveBack(QDir(staging).filePath(bundle), live, cacheDir))
      return false;
    log_message("Bisheriges Tolvar aus %s an seinen Platz zurueckgelegt\n",
                QFile::encodeName(name).constData());
    return true;
  }
  return false;
}

} // namespace cache_state
