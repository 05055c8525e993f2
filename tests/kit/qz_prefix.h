#pragma once

// A compressed archive (.qz) whose 4-byte big-endian size prefix claims
// another size, for the bound and mismatch cases.

#include <QByteArray>
#include <QtGlobal>

namespace kit {

inline QByteArray withQzPrefix(QByteArray qz, quint32 announced) {
  qz[0] = char(announced >> 24);
  qz[1] = char(announced >> 16);
  qz[2] = char(announced >> 8);
  qz[3] = char(announced);
  return qz;
}

} // namespace kit
