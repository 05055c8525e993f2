#pragma once

#include <QByteArray>
#include <QString>

namespace unpack {

enum class ListingEntry { Member, MadeDirectory, Refused };

// One line of a verbose tar listing (-x -v -v): a member, or a directory tar
// creates itself. A member's size is in *size; a refused line says why.
ListingEntry checkListingLine(const QByteArray &raw, qint64 *size, QString *why);

} // namespace unpack
