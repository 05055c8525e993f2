/*
 * Copies, trims, formats and decodes short texts. The char* functions end in newCopy(), which
 * allocates one byte more than the text for the closing NUL, so even an empty result is an array
 * the caller must release.
 */
#include "core/texts.h"

#include <QTextCodec>
#include <QtGlobal>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
char *newCopy(const char *data, size_t len) {
  char *p = new char[len + 1];
  std::memcpy(p, data, len);
  p[len] = '\0';
  return p;
}

} // namespace

char *clone_bytes(const QByteArray &bytes) {
  return newCopy(bytes.constData(), size_t(bytes.size()));
}

char *trim_blanks(const char *text) {
  if (!text)
    return nullptr;
  const char *b = text;
  const char *e = text + std::strlen(text);
  while (b < e && *b == ' ')
    ++b;
  while (e > b && e[-1] == ' ')
    --e;
  return newCopy(b, size_t(e - b));
}

char *trim_backslash_blanks(const char *text) {
  if (!text)
    return nullptr;
  QByteArray s(text);
  s.replace(" \\ ", "\\");
  s.replace(" \\", "\\");
  s.replace("\\ ", "\\");
  return trim_blanks(s.constData());
}

char *clone_qstring(const QString &text) {
  QByteArray b = text.toLatin1();
  return newCopy(b.constData(), std::strlen(b.constData()));
}

// The old array is freed first, so *holder must be null or come from new[]. The returned pointer
// is the one now in *holder, not a second copy to release.
char *replace_clone(char **holder, const QString &text) {
  delete[] * holder;
  *holder = clone_qstring(text);
  return *holder;
}

char *clonesprintf(const char *format, ...) {
  if (!format)
    return nullptr;
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  // vsnprintf returns the full length without the NUL, so 4095 still fits and 4096 means the text
  // was cut.
  if (n < 0 || n >= int(sizeof buf)) {
    qDebug("clonesprintf: buffer too small to copy formated string.\n");
    return nullptr;
  }
  return newCopy(buf, size_t(n));
}

QString from_utf8(const char *bytes, int length) {
  if (!bytes)
    return QString();
  if (length < 0)
    length = int(std::strlen(bytes));
  if (length == 0 || (length == 1 && bytes[0] == '\0'))
    return QString();
  QTextCodec *codec = QTextCodec::codecForName("UTF-8");
  QTextCodec::ConverterState state;
  QString s = codec->toUnicode(bytes, length, &state);
  // remainingChars catches a sequence cut off at the end: a lone byte E9 is incomplete UTF-8 and
  // is read as Latin-1 "é".
  if (state.invalidChars > 0 || state.remainingChars > 0)
    return QString::fromLatin1(bytes, length);
  return s;
}

QString size_text(uint64_t bytes) {
  if (bytes < 1024)
    return QStringLiteral("%1 Bytes").arg(bytes);
  static const char *const units[] = {"KB", "MB", "GB", "TB"};
  double v = double(bytes) / 1024.0;
  int unit = 0;
  // Stops at TB, the last unit, however large the value; 1536 bytes skip the loop and give "1.5
  // KB".
  while (v >= 1024.0 && unit < 3) {
    v /= 1024.0;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(v, 0, 'g', 3).arg(QLatin1String(units[unit]));
}
