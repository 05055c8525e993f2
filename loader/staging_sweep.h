#pragma once

#include <QString>
#include <QStringList>

namespace in_use {
class Scan;
}

// What runs that died leave in the cache directory, and its removal by the
// holder of the update lock.
namespace cache_state {

// Staging folders left by an earlier run that died (or by an update whose
// old tree was not yet removed), and the temporary files of the records
// ("installrecord.txt.XXXXXX" and the like) a killed update left. Only the
// holder of the update lock may remove them: a running update unpacks into
// one. One that a process still uses (an old viewer) is left for a later
// start.
bool hasStaleStaging(const QString &cacheDir);
// The staging folders' paths, for a look at the process list that answers
// for them too.
QStringList stagingFolders(const QString &cacheDir);
// Removes those that `scan` found unused (one it did not look at stays, and
// so does the one that holds a tree a swap set aside) and the temporary
// files.
void removeStaleStaging(const QString &cacheDir, const in_use::Scan &scan);
// The same after one look at the process list for all of them.
void removeStaleStaging(const QString &cacheDir);

} // namespace cache_state
