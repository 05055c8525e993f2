#pragma once

#include <QByteArray>
#include <QString>

namespace unpack {

// Levels a member's name may have: a viewer bundle has some ten, and the
// walks of the unpacked tree need not meet anything deeper.
constexpr int kMaxPathDepth = 128;

enum class ListingEntry { Member, MadeDirectory, Refused };

// One line of a verbose tar listing (-x -v -v): a member, or a directory tar
// creates itself. A member's size is in *size; a refused line says why.
ListingEntry checkListingLine(const QByteArray &raw, qint64 *size, QString *why);

} // namespace unpack
