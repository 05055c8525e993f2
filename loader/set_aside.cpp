#include "loader/set_aside.h"

#include "core/directory_tree.h"
#include "core/log/logging.h"
#include "core/unique_fd.h"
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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString markPath(const QString &cacheDir) {
  return QDir(cacheDir).filePath(QLatin1String(kMarkFile));
}

const QByteArray kRenamedWord = "renamed";
const QByteArray kCopiedWord = "copied";

// The staging folder the mark names, and how its tree went there; empty
// without a mark, or when it names no staging folder of this cache.
QString marked(const QString &cacheDir, Kind *kind) {
  QFile file(markPath(cacheDir));
  if (!file.open(QIODevice::ReadOnly))
    return QString();
  const QList<QByteArray> lines = file.read(4096).split('\n');
  if (lines.size() < 2 || (lines[0] != kRenamedWord && lines[0] != kCopiedWord))
    return QString();
  *kind = lines[0] == kCopiedWord ? Kind::Copied : Kind::Renamed;
  const QByteArray &name = lines[1];
  if (!name.startsWith(cache_state::kStagingPrefix) || name.contains('/'))
    return QString();
  return QDir(cacheDir).filePath(QFile::decodeName(name));
}

// The tree below `root` against the record in `recordFile`; a cache from
// before records were kept needs its executable.
bool wholeTree(const QString &root, const QString &recordFile, QByteArray *why) {
  const install_record::Check check = install_record::checkTree(root, recordFile, why);
  return check == install_record::Check::Whole ||
         (check == install_record::Check::NoRecord &&
          QFileInfo::exists(QDir(root).filePath(QLatin1String(cache_files::kViewerExecutable))));
}

} // namespace

bool mark(const QString &cacheDir, const QString &staging, Kind kind) {
  const QByteArray text = (kind == Kind::Copied ? kCopiedWord : kRenamedWord) + '\n' +
                          QFile::encodeName(QFileInfo(staging).fileName()) + '\n';
  // Written in place: the live tree is touched only once it is synced, so a
  // mark that a cut left torn names nothing that was moved.
  UniqueFd fd(::open(QFile::encodeName(markPath(cacheDir)).constData(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd)
    return false;
  bool ok = durable::writeSynced(fd.get(), text);
  ok = fd.close() == 0 && ok && durable::syncDirectory(cacheDir);
  if (!ok)
    unmark(cacheDir);
  return ok;
}

void unmark(const QString &cacheDir) {
  if (::unlink(QFile::encodeName(markPath(cacheDir)).constData()) == 0)
    durable::syncDirectory(cacheDir);
}

bool holdsTree(const QString &cacheDir, const QString &staging) {
  Kind kind = Kind::Renamed;
  const QString marked = set_aside::marked(cacheDir, &kind);
  if (marked.isEmpty() || QFileInfo(marked).fileName() != QFileInfo(staging).fileName())
    return false;
  // Only while the live place is empty, or holds what is left of the old
  // tree while the new one still waits in the staging.
  const QString bundle = QLatin1String(cache_files::kViewerBundle);
  return !present(QDir(cacheDir).filePath(bundle)) ||
         (kind == Kind::Copied &&
          present(QDir(staging).filePath(QStringLiteral("root/") + bundle)));
}

bool restoreTree(const QString &cacheDir, const QByteArray &source, const QByteArray &version) {
  Kind kind = Kind::Renamed;
  const QString staging = marked(cacheDir, &kind);
  if (staging.isEmpty())
    return false;
  const QString bundle = QLatin1String(cache_files::kViewerBundle);
  const QString live = QDir(cacheDir).filePath(bundle);
  const QString aside = QDir(staging).filePath(bundle);
  const QString root = QDir(staging).filePath(QStringLiteral("root"));
  const QString staged = QDir(root).filePath(bundle);
  const QByteArray name = QFile::encodeName(QFileInfo(staging).fileName());
  // Nothing set aside (cut before the live tree was touched, or put back
  // already), or the new tree has its place: the swap is settled.
  if (!present(aside) || (present(live) && (kind == Kind::Renamed || !present(staged)))) {
    unmark(cacheDir);
    return false;
  }
  // What is left of the old tree that was being removed: its whole copy
  // takes its place.
  if (present(live) && !remove_own_tree(live)) {
    log_message("Tolvar im Cache nicht entfernbar: %s\n", std::strerror(errno));
    return false;
  }
  if (!missing(live))
    return false;
  QByteArray why;
  install_record::Installed installed;
  if (present(staged) &&
      install_record::check(root, &why, nullptr, &installed) == install_record::Check::Whole &&
      cache_state::commitCutShort(cacheDir, installed, source, version)) {
    // The tree before its record: a cut in between leaves the new tree
    // under the old record, which a start takes as an update to repeat.
    if (!moveBack(staged, live, cacheDir) ||
        !moveBack(QDir(root).filePath(QLatin1String(cache_files::kInstallRecord)),
                  QDir(cacheDir).filePath(QLatin1String(cache_files::kInstallRecord)), cacheDir))
      return false;
    unmark(cacheDir);
    log_message("Tolvar %s aus %s an seinen Platz gelegt\n", version_for_log(version).constData(),
                name.constData());
    return true;
  }
  why.clear();
  if (!wholeTree(staging, QDir(cacheDir).filePath(QLatin1String(cache_files::kInstallRecord)),
                 &why)) {
    log_message("Tolvar in %s unvollstaendig, nicht zurueckgelegt: %s\n", name.constData(),
                why.constData());
    return false;
  }
  if (!moveBack(aside, live, cacheDir))
    return false;
  unmark(cacheDir);
  log_message("Bisheriges Tolvar aus %s an seinen Platz zurueckgelegt\n", name.constData());
  return true;
}

} // namespace set_aside
