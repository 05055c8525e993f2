#pragma once

#include <QString>
#include <sys/types.h>

// Whether a running program uses a viewer tree of the cache: a tree that a
// viewer runs from is never replaced or removed under it, since it loads its
// plugins and resources from there by path long after its start.
namespace in_use {

// The first process of this real user (this process aside) whose executable
// or one of whose mapped files lies in `tree` or below it, deleted ones too;
// 0 when there is none. -1 when the process list cannot be read at all,
// which counts as in use: the working viewer goes first.
pid_t firstUser(const QString &tree);

// The cache's live viewer bundle is in use; then the log says that the
// update waits for that viewer to end.
bool liveViewerRuns(const QString &cacheDir);

} // namespace in_use
