/*
 * Judges from files in the cache directory whether the installed viewer is current and complete.
 * updateDue compares the version file with the server's text; rewriteSameVersion follows when they
 * match, and writeVersion records a new version. finishCommit and viewerWhole also consult the
 * install record, the first to complete an interrupted update, the second to test the bundle.
 * Nothing is kept in memory between calls, so each one sees the disk as it is then.
 */
#include "loader/cache_state.h"

#include "core/log/logging.h"
#include "loader/cache_dir.h"
#include "loader/durable_file.h"
#include "loader/install_record.h"
#include "loader/server_version.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cache_state {

namespace {

QString versionPath(const QString &cacheDir) {
  return QDir(cacheDir).filePath(QLatin1String(cache_files::kVersionFile));
}

} // namespace

QByteArray readVersion(const QString &cacheDir) {
  QFile file(versionPath(cacheDir));
  // Bounded: a version text is short, anything longer differs anyway.
  return file.open(QIODevice::ReadOnly) ? file.read(kMaxVersionText) : QByteArray();
}

bool versionIs(const QString &cacheDir, const QByteArray &version) {
  // readVersion gives empty bytes for a missing file too, so the existence test keeps an empty
  // version from matching a file that is not there.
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
  // Compared byte for byte: "5.2" against "5.2" plus a newline counts as an update.
  const bool update = cached != serverVersion;
  log_message("SVN Version %s -> %s, update = %d\n", version_for_log(cached).constData(),
              version_for_log(serverVersion).constData(), update ? 1 : 0);
  return update;
}

void rewriteSameVersion(const QString &cacheDir, const QByteArray &serverVersion) {
  QFile same(versionPath(cacheDir));
  // ReadWrite does not truncate, so the old bytes must be exactly as many as the new: 12 bytes on
  // disk against a 10 byte text goes to writeVersion instead.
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

// Example: the record says B replaced A. A version file still holding A gives true, one holding C
// gives false. `replaced` is tested before it is dereferenced.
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
  // Stricter than viewerWhole: only Whole will do here, since a commit needs a record that proves
  // the tree.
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
  // With a null argument the result goes to a local, so the code below can write through the
  // pointer unconditionally.
  if (!repaired)
    repaired = &spent;
  *repaired = false;
  if (!QFileInfo::exists(QDir(cacheDir).filePath(QLatin1String(cache_files::kViewerExecutable))))
    return false;
  QByteArray why;
  // Only a proven difference rejects the viewer; each other result of the check passes.
  if (install_record::check(cacheDir, &why, repaired) != install_record::Check::Differs)
    return true;
  if (log)
    log_message("Tolvar im Cache unvollstaendig: %s\n", why.constData());
  return false;
}

} // namespace cache_state
