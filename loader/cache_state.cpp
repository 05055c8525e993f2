#include "loader/cache_state.h"

#include "core/directory_tree.h"
#include "core/log/logging.h"
#include "loader/cache_dir.h"
#include "loader/durable_file.h"
#include "loader/install_record.h"
#include "loader/server_version.h"
#include "loader/set_aside.h"
#include "loader/viewer_in_use.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cctype>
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
