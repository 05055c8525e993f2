#include "loader/durable_commit.h"

#include "core/directory_tree.h"
#include "core/tree_walk.h"
#include "loader/cache_dir.h"
#include "loader/cache_state.h"
#include "loader/durable_file.h"
#include "loader/install_record.h"
#include "loader/set_aside.h"
#include "loader/viewer_in_use.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace durable {

namespace {

bool renamed(const QString &from, const QString &to) {
  return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

QString failed(const char *what) {
  return QStringLiteral("%1 fehlgeschlagen: %2")
      .arg(QLatin1String(what), QString::fromLocal8Bit(strerror(errno)));
}

// The last step of both swaps below: the new bundle into the live place,
// on the disk before the mark goes. A failure puts the set-aside tree back
// at once; when even that fails, the mark keeps it for the next start.
bool placeNew(const QString &staged, const QString &live, const QString &aside,
              const QString &cacheDir, const char *what, QString *error) {
  if (renamed(staged, live) && syncDirectory(cacheDir)) {
    set_aside::unmark(cacheDir);
    return true;
  }
  *error = failed(what);
  if (renamed(aside, live) && syncDirectory(cacheDir))
    set_aside::unmark(cacheDir);
  return false;
}

// The swap where the file system cannot exchange: the live bundle aside into
// the staging folder (which the mark names for a start that finds the live
// place empty), then the staged one into place, each rename on the disk
// before the next step. The staged tree's record goes beside it first, so
// that such a start can finish its commit; without room for it that start
// puts the old tree back instead. A failed second rename puts the old one
// back at once. EXDEV: the live tree cannot be moved (`moved` false).
bool swapByRenames(const QString &stagedRoot, const QString &cacheDir, const QByteArray &record,
                   bool *moved, QString *error) {
  const QString bundle = QString::fromLatin1(cache_files::kViewerBundle);
  const QString staging = QFileInfo(stagedRoot).path();
  const QString live = QDir(cacheDir).filePath(bundle);
  const QString aside = QDir(staging).filePath(bundle);
  const QString staged = QDir(stagedRoot).filePath(bundle);
  *moved = true;
  install_record::write(stagedRoot, record);
  if (!set_aside::mark(cacheDir, staging, set_aside::Kind::Renamed)) {
    *error = QStringLiteral("%1 nicht schreibbar").arg(QLatin1String(set_aside::kMarkFile));
    return false;
  }
  if (!renamed(live, aside)) {
    *moved = errno != EXDEV;
    *error = failed("Umbenennen");
    set_aside::unmark(cacheDir);
    return false;
  }
  // Both directories: the name left one and entered the other.
  if (!syncDirectory(cacheDir) || !syncDirectory(staging)) {
    *error = failed("Umbenennen");
    if (renamed(aside, live) && syncDirectory(cacheDir))
      set_aside::unmark(cacheDir);
    return false;
  }
  if (!placeNew(staged, live, aside, cacheDir, "Umbenennen", error))
    return false;
  syncDirectory(stagedRoot);
  return true;
}

// The swap where the live tree cannot be moved at all (a folder of an
// overlay's lower layer): it is copied whole into the staging folder and
// synced, the mark names that copy, the live tree is removed and the staged
// one renamed into its place. A cut anywhere leaves the whole old tree in
// place or its copy marked for the next start; a copy that cannot be made
// whole changes nothing. The new tree lies in the upper layer, where the
// next update exchanges as usual.
bool swapByCopy(const QString &stagedRoot, const QString &cacheDir, const QByteArray &record,
                QString *error) {
  const QString bundle = QString::fromLatin1(cache_files::kViewerBundle);
  const QString staging = QFileInfo(stagedRoot).path();
  const QString live = QDir(cacheDir).filePath(bundle);
  const QString aside = QDir(staging).filePath(bundle);
  install_record::write(stagedRoot, record);
  if (!copy_directory_whole(live, aside) || !syncFileSystemOf(staging)) {
    *error = failed("Kopieren");
    remove_own_tree(aside);
    return false;
  }
  if (!set_aside::mark(cacheDir, staging, set_aside::Kind::Copied)) {
    *error = QStringLiteral("%1 nicht schreibbar").arg(QLatin1String(set_aside::kMarkFile));
    remove_own_tree(aside);
    return false;
  }
  if (!remove_own_tree(live) || !syncDirectory(cacheDir)) {
    // Part of the old tree may be gone: the next start puts the copy back.
    *error = failed("Entfernen");
    return false;
  }
  if (!placeNew(QDir(stagedRoot).filePath(bundle), live, aside, cacheDir, "Umbenennen", error))
    return false;
  syncDirectory(stagedRoot);
  return true;
}

} // namespace

bool commitViewer(const QString &stagedRoot, const QString &cacheDir, const Commit &commit,
                  QString *error) {
  // Moving a folder to another parent rewrites its "..", which needs the
  // owner's write permission on it: both bundles get it (an archive's top
  // folder may come read-only) before the record describes them.
  for (const QString &dir : {stagedRoot, cacheDir}) {
    const QString bundle = QDir(dir).filePath(QString::fromLatin1(cache_files::kViewerBundle));
    giveOwnerWrite(AT_FDCWD, QFile::encodeName(bundle).constData());
  }
  const QString viewer =
      QDir(stagedRoot).filePath(QString::fromLatin1(cache_files::kViewerExecutable));
  install_record::Installed installed;
  installed.version = commit.version;
  installed.source = commit.source;
  // What a start after a crash before the version file must still find there
  // to finish this commit.
  if (QFileInfo::exists(QDir(cacheDir).filePath(QLatin1String(cache_files::kVersionFile))))
    installed.replaced = cache_state::readVersion(cacheDir);
  if (commit.prepareViewer)
    installed.tagOffset = commit.prepareViewer(viewer);
  QByteArray record;
  if (!install_record::describe(stagedRoot, &record, error, commit.repaired, installed))
    return false;
  // The version file is the update's commit record, so everything it names
  // is on the disk before it, and the tree is before it takes the live name:
  // a power cut then leaves the old viewer or the whole new one. One syncfs
  // writes the tree and the tag's pages together; a sync per file costs a
  // journal commit each, several times more.
  if (!syncFileSystemOf(stagedRoot)) {
    *error = QStringLiteral("Sync fehlgeschlagen: %1").arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  const QString staged = QDir(stagedRoot).filePath(QString::fromLatin1(cache_files::kViewerBundle));
  const QString live = QDir(cacheDir).filePath(QString::fromLatin1(cache_files::kViewerBundle));
  if (commit.mayReplace && !commit.mayReplace()) {
    *error = QStringLiteral("Tolvar im Cache wird noch benutzt");
    return false;
  }
  // Where the old bundle goes: the exchange leaves it at the staged name.
  QString replaced = stagedRoot;
  struct stat st;
  if (lstat(QFile::encodeName(live).constData(), &st) == 0) {
    // One atomic step: the old bundle moves into staging and goes with it.
    if (!exchangePaths(staged, live)) {
      // NFS, CIFS, FUSE and old kernels cannot exchange: two renames. A
      // folder of an overlay's lower layer cannot even be renamed: a copy.
      if (errno != EINVAL && errno != ENOSYS && errno != EXDEV) {
        *error = failed("Austausch");
        return false;
      }
      replaced = QFileInfo(stagedRoot).path();
      bool movable = errno != EXDEV;
      if (movable && !swapByRenames(stagedRoot, cacheDir, record, &movable, error) && movable)
        return false;
      if (!movable && !swapByCopy(stagedRoot, cacheDir, record, error))
        return false;
    }
  } else if (rename(QFile::encodeName(staged).constData(), QFile::encodeName(live).constData()) !=
             0) {
    *error = QStringLiteral("Umbenennen fehlgeschlagen: %1")
                 .arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  if (commit.inPlace)
    commit.inPlace();
  // The swap, then the record, then the version, each on the disk before
  // the next: a crash in between leaves an old version text, and the next
  // start finishes the commit when the record names the version (else it
  // updates again).
  const bool swapSynced = syncDirectory(cacheDir);
  removeReplacedBundle(replaced, commit.mayRemoveReplaced);
  if (!swapSynced || !install_record::write(cacheDir, record)) {
    *error = QStringLiteral("%1 nicht schreibbar").arg(QLatin1String(cache_files::kInstallRecord));
    return false;
  }
  if (!cache_state::writeVersion(cacheDir, commit.version)) {
    *error = QStringLiteral("updateversion.txt nicht schreibbar");
    return false;
  }
  return true;
}

bool removeReplacedBundle(const QString &dir,
                          const std::function<bool(const QString &replaced)> &mayRemove) {
  const QString old = QDir(dir).filePath(QString::fromLatin1(cache_files::kViewerBundle));
  struct stat st;
  if (lstat(QFile::encodeName(old).constData(), &st) != 0)
    return errno == ENOENT; // a first install replaced nothing
  // One that still runs from it (started after the check before the swap)
  // keeps it; a later start removes it with the rest of the staging.
  if (mayRemove ? !mayRemove(old) : in_use::firstUser(old) != 0)
    return false;
  return remove_own_tree(old);
}

} // namespace durable
