#pragma once

// Byte texts in a data stream, their length in nibbles ahead of them.

#include <QByteArray>

class QDataStream;

// Hex text preceded by 8 bytes, one nibble each, of the hex text's length.
void write_nibble_bytes(QDataStream &stream, const QByteArray &data);
// Empty (and the stream's status set) when the length does not match the data.
QByteArray read_nibble_bytes(QDataStream &stream);
