#pragma once

#include <QByteArray>
#include <QString>

// Writes that survive a power cut whole or not at all.
namespace durable {

// Replaces `dir`/`name` by `data` (mode 0644) so that after a crash it holds
// the old bytes or the new ones: a temporary file is written and synced,
// renamed over the name, and the directory synced.
bool replaceFile(const QString &dir, const char *name, const QByteArray &data);

// Writes all of `data` to the open file `fd` and syncs its bytes to the disk.
bool writeSynced(int fd, const QByteArray &data);

// Syncs the directory itself (its entries, after a rename).
bool syncDirectory(const QString &dir);

// Writes every dirty page and inode of the file system that holds `path`;
// errno tells why not.
bool syncFileSystemOf(const QString &path);

// Swaps the two names in one atomic step.
bool exchangePaths(const QString &a, const QString &b);

} // namespace durable
