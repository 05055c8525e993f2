#include "loader/set_aside.h"

#include "core/log/logging.h"
#include "loader/cache_dir.h"
#include "loader/cache_state.h"
#include "loader/durable_file.h"
#include "loader/install_record.h"
#include "loader/server_version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace set_aside {

namespace {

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

bool holdsTree(const QString &cacheDir, const QString &staging) {
  const QString bundle = QLatin1String(cache_files::kViewerBundle);
  return present(QDir(staging).filePath(bundle)) && !present(QDir(cacheDir).filePath(bundle));
}

bool restoreTree(const QString &cacheDir, const QByteArray &source, const QByteArray &version) {
  const QString bundle = QLatin1String(cache_files::kViewerBundle);
  const QString live = QDir(cacheDir).filePath(bundle);
  if (!missing(live))
    return false;
  QDir dir(cacheDir);
  for (const QString &staging : cache_state::stagingFolders(cacheDir)) {
    const QString name = QFileInfo(staging).fileName();
    if (!holdsTree(cacheDir, staging))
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

} // namespace set_aside
