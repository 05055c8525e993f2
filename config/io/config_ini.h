#pragma once

// All configuration keys to and from an INI file: one top-level entry per key
// of the key table, named by its key string. The monitor geometry keys live in
// the settings files and are not part of it.

#include <QByteArray>
#include <QString>

// Writes every key's current value; other entries already in the file stay.
// The new file is written beside the target (owner-only from its creation)
// and renamed over it, so the target is the old file or the whole new one.
// False, with the target unchanged and nothing left behind, when the target
// is a link, not a regular file or not writable by the user, when its
// directory is missing, or when writing fails (a full disk).
bool saveConfigIni(const QString &fileName);

// Sets every key from the file, a key the file lacks to its built-in default,
// and the tag key to null; a file that does not exist counts as empty. The
// file is read whole through one descriptor and parsed in memory before any
// key changes: a link, a FIFO or other non-regular file, a file over the
// size bound, one that cannot be read or changes size while it is read gives
// false and changes no key.
bool loadConfigIni(const QString &fileName);
// The import's second half: every key from INI text already in memory.
void applyConfigIniText(const QByteArray &data);

// Largest INI file the import reads.
constexpr qint64 kMaxConfigIniSize = 1024 * 1024;
