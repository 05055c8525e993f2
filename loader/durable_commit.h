#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// The last step of an update: a checked, staged viewer becomes the live one
// so that a power cut at any moment leaves the old viewer or the whole new
// one, and the version file, written last, names only what is on disk.
namespace durable {

struct Commit {
  QByteArray version; // recorded last
  QByteArray source;  // the server directory, kept in the install record
  // The record notes that this version's one repair is spent (see
  // install_record).
  bool repaired = false;
  // Runs on the staged viewer executable before anything is synced (the
  // loader writes its tag there); returns where the tag area lies, -1 when
  // not known.
  std::function<qint64(const QString &viewer)> prepareViewer;
  // Runs as soon as the new bundle has its live name, before the records are
  // written (the loader launches it there).
  std::function<void()> inPlace;
  // Asked right before the swap: false keeps the live bundle as it is (a
  // viewer still runs from it) and commits nothing.
  std::function<bool()> mayReplace;
  // Asked before the bundle that the swap moved into staging is removed:
  // false keeps it there for a later start (a process started since
  // mayReplace runs it). Without it the process list is read.
  std::function<bool(const QString &replaced)> mayRemoveReplaced;
};

// Swaps the bundle staged below `stagedRoot` into `cacheDir`; the old one
// takes its place in staging and is removed there (removeReplacedBundle).
// Where the file system cannot exchange two names, the old one is renamed
// into the staging folder first and the new one into place after it; where
// the old one cannot be moved at all (an overlay's lower layer), it is
// copied there and removed first (see set_aside for a start that finds the
// swap cut short).
// Then the install record and the version file are written, each synced.
// False with `error` on the first step that failed; after a failed swap the
// old bundle is live again (or, when even that rename failed, set aside for
// the next start).
bool commitViewer(const QString &stagedRoot, const QString &cacheDir, const Commit &commit,
                  QString *error);

// Removes the bundle that the swap moved below `dir`, before the records
// are written: on a full disk they need the room (blocks and inodes) that it
// holds. False when it could not all go, or when `mayRemove` (else the
// process list) says a process uses it; a later start
// clears what is left with the staging folder.
bool removeReplacedBundle(const QString &stagedRoot,
                          const std::function<bool(const QString &replaced)> &mayRemove = {});

} // namespace durable
