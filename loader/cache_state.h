#pragma once

#include "loader/install_record.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

// What the cache directory knows between starts: the installed version and
// the record of what its update installed. Every function takes the cache
// directory's path.
namespace cache_state {

// The version text of the installed viewer, at most kMaxVersionText bytes;
// empty when there is none.
QByteArray readVersion(const QString &cacheDir);
// The cache holds exactly this version text.
bool versionIs(const QString &cacheDir, const QByteArray &version);
// Compares the server's version text with the version file (as far as
// readVersion reads it) and logs both; true when an update is due (file
// missing or different). Changes nothing.
bool updateDue(const QString &cacheDir, const QByteArray &serverVersion);
// After updateDue found them equal, every start writes the server's text
// over the version file again: in place when the length is the same, where
// a crash cannot lose anything; a file longer than what is read is replaced
// by the server's text.
void rewriteSameVersion(const QString &cacheDir, const QByteArray &serverVersion);
// Writes the version text atomically and synced: the last step of an update.
bool writeVersion(const QString &cacheDir, const QByteArray &version);
// Removes the version file, so the next compare counts as an update (a
// changed graphics mode needs the other viewer).
void forgetVersion(const QString &cacheDir);

// A crash after an update's swap and before its version file leaves the new
// tree live and recorded, and the old version file: when the tree is whole,
// its install record names `version` from `source` and the version file
// still names the version that update replaced (the record keeps it), the
// version file is written now, as the update would have. True when it was.
// A missing version file is an update, never a commit to finish; so is one
// changed since (by hand), and a record that names no version or nothing
// replaced (one from before it was kept).
bool finishCommit(const QString &cacheDir, const QByteArray &source, const QByteArray &version);
// That crash case for a record: it names `version` from `source`, and the
// version file names the text the update replaced.
bool commitCutShort(const QString &cacheDir, const install_record::Installed &installed,
                    const QByteArray &source, const QByteArray &version);

// The cached viewer counts as present: its executable exists and the bundle
// matches what its update recorded (a cache from before records were kept
// counts as whole). One lstat per recorded entry; with `log` a difference is
// logged. `repaired` as install_record::check tells it.
bool viewerWhole(const QString &cacheDir, bool log, bool *repaired = nullptr);

// The prefix of the staging folders in the cache directory.
constexpr char kStagingPrefix[] = ".staging-";
} // namespace cache_state
