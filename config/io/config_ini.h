#pragma once

// All configuration keys to and from an INI file: one top-level entry per key
// of the key table, named by its key string. The monitor geometry keys live in
// the settings files and are not part of it.

#include <QString>

// Writes every key's current value; other entries already in the file stay.
// The file holds secrets, so it is kept readable by its owner only. Returns
// true in every case (failures to write are not reported).
bool saveConfigIni(const QString &fileName);

// Sets every key from the file, a key the file lacks to its built-in default,
// and the tag key to null. A missing, unreadable or oversized file counts as
// empty. Returns true in every case.
bool loadConfigIni(const QString &fileName);

// Largest INI file the import reads.
constexpr qint64 kMaxConfigIniSize = 1024 * 1024;
