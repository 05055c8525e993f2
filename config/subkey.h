// Dotted key paths with indexes of the [ARCHIVES] and [CDBURNER] sections,
// such as "archiv[1].mandant[0].name".
#pragma once

#include "config/config_reading.h"

#include <QByteArray>
#include <QList>

struct KeyPathElement {
  QByteArray name; // without the brackets
  // The bracketed number (0 or more); -1 no brackets, -2 no brackets on the
  // last part, -3 malformed.
  int index = -1;
};

// Largest archive, tenant or burner index a path may name; a line with a
// larger one is ignored, so a file cannot make the lists grow without bound.
constexpr int kMaxKeyPathIndex = 999;
// Most tenants all archives of one reading may hold together; a line that
// would grow past it is ignored. (Burners are one list, so the index bound
// holds them to 1000.)
constexpr int kMaxKeyPathTenants = 10000;

// One part of a path.
KeyPathElement SubKey(const QByteArray &part, bool isLast);
// The key split at every '.' (empty parts kept), one element per part.
QList<KeyPathElement> parseKeyPath(const QByteArray &key);

// [ARCHIVES] line: sets one field of a collected archive or tenant.
void applyArchivePathLine(const char *line, ArchiveCollection &archives);
// [CDBURNER] line: sets one field of an entry of cdBurners.
void applyCdBurnerPathLine(const char *line);
