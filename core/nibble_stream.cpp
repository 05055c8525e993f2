/*
 * Writes a byte array as hex text behind an eight-byte length header and reads it back. The reader
 * checks the header, the parity of the length, the bytes at hand and the digits in turn. A failed
 * check returns an empty array, as an empty payload does, so only the stream's status tells them
 * apart.
 */
#include "core/nibble_stream.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>
#include <cctype>

void write_nibble_bytes(QDataStream &stream, const QByteArray &data) {
  const QByteArray hex = data.toHex();
  const quint64 len = quint64(hex.size());
  char head[8];
  // Lowest nibble first: 3 data bytes give 6 digits, so the header starts with 6 and seven zeros
  // follow.
  for (int i = 0; i < 8; ++i)
    head[i] = char((len >> (4 * i)) & 0xF);
  stream.writeRawData(head, 8);
  stream.writeRawData(hex.constData(), hex.size());
}

QByteArray read_nibble_bytes(QDataStream &stream) {
  char head[8];
  if (stream.readRawData(head, 8) != 8) {
    stream.setStatus(QDataStream::ReadPastEnd);
    return QByteArray();
  }
  quint64 len = 0;
  for (int i = 0; i < 8; ++i)
    len |= quint64(head[i] & 0xF) << (4 * i);
  if (len % 2 != 0) {
    stream.setStatus(QDataStream::ReadCorruptData);
    return QByteArray();
  }
  // A random-access device must hold the whole text; a sequential one is read
  // in chunks so that a wrong length never allocates more than arrived.
  QIODevice *dev = stream.device();
  if (dev && !dev->isSequential() && quint64(dev->bytesAvailable()) < len) {
    stream.setStatus(QDataStream::ReadPastEnd);
    return QByteArray();
  }
  QByteArray hex;
  constexpr quint64 kChunk = 64 * 1024;
  while (quint64(hex.size()) < len) {
    // 70000 digits are read as 65536, then 4464.
    const int want = int(std::min(kChunk, len - quint64(hex.size())));
    const int old = hex.size();
    hex.resize(old + want);
    const int got = stream.readRawData(hex.data() + old, want);
    if (got != want) {
      stream.setStatus(QDataStream::ReadPastEnd);
      return QByteArray();
    }
  }
  // fromHex skips characters that are not hex digits, so without this check damaged text would
  // yield wrong bytes unnoticed.
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      stream.setStatus(QDataStream::ReadCorruptData);
      return QByteArray();
    }
  }
  return QByteArray::fromHex(hex);
}
