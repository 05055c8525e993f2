#pragma once

// Reading back what a test made: a file's bytes, and whether any piece of a
// secret shows in a text.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kit {

// The whole file; empty when it cannot be read.
inline QByteArray readFile(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Any 4-character piece of `secret` in `text`, empty when none shows.
inline QByteArray secretPieceIn(const QByteArray &text, const QByteArray &secret) {
  for (int i = 0; i + 4 <= secret.size(); ++i)
    if (text.contains(secret.mid(i, 4)))
      return secret.mid(i, 4);
  return QByteArray();
}

} // namespace kit
