#pragma once

#include <QByteArray>
#include <QString>

// The tree a swap set aside. Where the exchange is refused, a swap sets the
// live bundle aside into its staging folder, under the bundle's own name
// beside "root" (which holds the new bundle and the record it was staged
// with), before the new one takes the live name: by a rename, or where the
// live tree cannot be moved at all (an overlay's lower layer) by a copy, after
// which the live one is removed. A cut or a kill in between leaves the live
// place empty (or part of the old tree there), and a start puts a tree back.
//
// Which staging folder holds that tree is marked in the cache directory,
// synced, before the live tree is touched, and the mark goes once the new
// tree's name is on the disk: other staging folders may keep older trees
// for viewers that still run from them, and those never go back. Every
// function takes the cache directory's path.
namespace set_aside {

// The mark's name in the cache directory.
constexpr char kMarkFile[] = ".set-aside";

enum class Kind {
  Renamed, // the live tree was renamed into the staging folder
  Copied,  // it was copied there and is removed from the live place next
};

// Marks `staging` as the folder whose tree the swap sets aside, synced.
bool mark(const QString &cacheDir, const QString &staging, Kind kind);
// The swap is on the disk (or undone): the mark goes, synced.
void unmark(const QString &cacheDir);

// The mark names `staging` and the swap is not done: the live place is
// empty, or holds what is left of the old tree that was copied there. Such a
// folder is kept until a start settles the mark.
bool holdsTree(const QString &cacheDir, const QString &staging);
// Settles a mark. With the live place empty (or holding what was left of the
// old tree while it was removed), puts back the new tree when its commit can
// be finished (whole against its staged record, cache_state::commitCutShort
// for `version` from `source`; the record goes along, cache_state::
// finishCommit then writes the version), else the set-aside one when it is
// whole against the cache's record. Removes the mark once a tree is in place.
// True when a tree went back. Only the holder of the update lock may call
// it, before the staging is removed.
bool restoreTree(const QString &cacheDir, const QByteArray &source, const QByteArray &version);

} // namespace set_aside
