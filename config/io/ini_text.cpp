#include "config/io/ini_text.h"

#include <QColor>
#include <QDataStream>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTextCodec>
#include <QtEndian>

#include <cstring>

namespace {

enum : char { Space = 1, Special = 2 };

char traits(char c) {
  switch (c) {
  case '\t':
  case ' ':
    return Space;
  case '\n':
  case '\r':
    return Space | Special;
  case '"':
  case ';':
  case '=':
  case '\\':
    return Special;
  default:
    return 0;
  }
}

// One logical line from pos on: leading blanks and comment lines skipped, a
// quoted part or a backslash-escaped line end kept inside it. False at the
// end of the data.
bool readLine(const QByteArray &data, int &pos, int &lineStart, int &lineLen, int &equalsPos) {
  const int dataLen = data.size();
  bool inQuotes = false;
  equalsPos = -1;
  lineStart = pos;
  while (lineStart < dataLen && (traits(data.at(lineStart)) & Space))
    ++lineStart;
  int i = lineStart;
  while (i < dataLen) {
    char ch = data.at(i);
    while (!(traits(ch) & Special)) {
      if (++i == dataLen)
        goto done;
      ch = data.at(i);
    }
    ++i;
    if (ch == '=') {
      if (!inQuotes && equalsPos == -1)
        equalsPos = i - 1;
    } else if (ch == '\n' || ch == '\r') {
      if (i == lineStart + 1) {
        ++lineStart;
      } else if (!inQuotes) {
        --i;
        goto done;
      }
    } else if (ch == '\\') {
      if (i < dataLen) {
        const char c1 = data.at(i++);
        if (i < dataLen) {
          const char c2 = data.at(i);
          if ((c1 == '\n' && c2 == '\r') || (c1 == '\r' && c2 == '\n'))
            ++i;
        }
      }
    } else if (ch == '"') {
      inQuotes = !inQuotes;
    } else { // ';'
      if (i == lineStart + 1) {
        while (i < dataLen && (ch = data.at(i)) != '\n' && ch != '\r')
          ++i;
        while (i < dataLen && (traits(data.at(i)) & Space))
          ++i;
        lineStart = i;
      } else if (!inQuotes) {
        --i;
        goto done;
      }
    }
  }
done:
  pos = i;
  lineLen = i - lineStart;
  return lineLen > 0;
}

// Key bytes as Latin-1, "\" as "/", "%XX" and "%UXXXX" as characters.
void unescapeKey(const QByteArray &key, int from, int to, QString &result) {
  int i = from;
  while (i < to) {
    int ch = uchar(key.at(i));
    if (ch == '\\') {
      result += QLatin1Char('/');
      ++i;
      continue;
    }
    if (ch != '%' || i == to - 1) {
      result += QLatin1Char(char(ch));
      ++i;
      continue;
    }
    int numDigits = 2;
    int firstDigitPos = i + 1;
    if (key.at(i + 1) == 'U') {
      ++firstDigitPos;
      numDigits = 4;
    }
    if (firstDigitPos + numDigits > to) {
      result += QLatin1Char('%');
      ++i;
      continue;
    }
    bool ok = false;
    ch = key.mid(firstDigitPos, numDigits).toInt(&ok, 16);
    if (!ok) {
      result += QLatin1Char('%');
      ++i;
      continue;
    }
    result += QChar(ch);
    i = firstDigitPos + numDigits;
  }
}

void chopTrailingSpaces(QString &s, int limit) {
  int n = s.size();
  while (n > limit && (s.at(n - 1) == QLatin1Char(' ') || s.at(n - 1) == QLatin1Char('\t')))
    --n;
  s.truncate(n);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

void skipBlanks(const QByteArray &str, int &i, int to) {
  while (i < to && (str.at(i) == ' ' || str.at(i) == '\t'))
    ++i;
}

// Reads the digits of a "\x" or "\NNN" escape from i on behind those already
// in value; the character is the value's low 16 bits.
QChar numericEscape(const QByteArray &str, int &i, int to, unsigned value, bool hex) {
  for (; i < to; ++i) {
    const char c = str.at(i);
    if (hex ? !isHexDigit(c) : !isOctalDigit(c))
      break;
    const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = hex ? (value << 4) + digit : (value << 3) + digit;
  }
  return QChar(ushort(value));
}

// One escape; i stands behind its backslash. A character without a meaning
// (and an escaped line end) is dropped, as is a backslash or "\x" that ends
// the value.
void unescapeOne(const QByteArray &str, int &i, int to, QString &text) {
  static const char escapes[][2] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                    {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                    {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
  if (i >= to)
    return;
  const char ch = str.at(i++);
  for (const auto &e : escapes) {
    if (ch == e[0]) {
      text += QLatin1Char(e[1]);
      return;
    }
  }
  if (ch == 'x') {
    if (i < to && isHexDigit(str.at(i)))
      text += numericEscape(str, i, to, 0, true);
  } else if (isOctalDigit(ch)) {
    text += numericEscape(str, i, to, unsigned(ch - '0'), false);
  } else if ((ch == '\n' || ch == '\r') && i < to) {
    // A line end of two characters counts as one.
    const char ch2 = str.at(i);
    if ((ch2 == '\n' || ch2 == '\r') && ch2 != ch)
      ++i;
  }
}

// Text up to the next backslash, quote or comma, in the file's encoding.
void appendPlain(const QByteArray &str, int &i, int to, QTextCodec *utf8, QString &text) {
  int j = i + 1;
  while (j < to && str.at(j) != '\\' && str.at(j) != '"' && str.at(j) != ',')
    ++j;
  if (utf8)
    text += utf8->toUnicode(str.constData() + i, j - i);
  else
    text += QString::fromLatin1(str.constData() + i, j - i);
  i = j;
}

// The value part of an entry: one text, or a list when an unquoted comma
// occurs. Returns whether it is a list. Trailing blanks of an unquoted item
// go, back to the last escape at most.
bool unescapeValue(const QByteArray &str, int from, int to, QString &text, QStringList &list,
                   QTextCodec *utf8) {
  bool isList = false;
  bool inQuotes = false;
  bool quoted = false;
  int i = from;
  skipBlanks(str, i, to);
  int chopLimit = text.size();
  while (i < to) {
    const char ch = str.at(i);
    if (ch == '\\') {
      ++i;
      unescapeOne(str, i, to, text);
      chopLimit = text.size();
    } else if (ch == '"') {
      ++i;
      quoted = true;
      inQuotes = !inQuotes;
      if (!inQuotes) {
        skipBlanks(str, i, to);
        chopLimit = text.size();
      }
    } else if (ch == ',' && !inQuotes) {
      if (!quoted)
        chopTrailingSpaces(text, chopLimit);
      if (!isList) {
        isList = true;
        list.clear();
      }
      list.append(text);
      text.clear();
      quoted = false;
      ++i;
      skipBlanks(str, i, to);
      chopLimit = 0;
    } else {
      appendPlain(str, i, to, utf8, text);
    }
  }
  if (!quoted)
    chopTrailingSpaces(text, chopLimit);
  if (isList)
    list.append(text);
  return isList;
}

// "@Rect(1 2 3 4)" and its kind: the blank-separated items up to each ")".
QStringList splitArgs(const QString &s, int idx) {
  QStringList result;
  QString item;
  for (++idx; idx < s.size(); ++idx) {
    const QChar c = s.at(idx);
    if (c == QLatin1Char(')')) {
      result.append(item);
    } else if (c == QLatin1Char(' ')) {
      result.append(item);
      item.clear();
    } else {
      item.append(c);
    }
  }
  return result;
}

// Qt's stream reader trusts what it reads: a list that claims billions of
// elements is reserved at once (the failed allocation ends the program) and
// a colour keeps any colour-model byte. Only the plain types a key can hold are read;
// any other type gives no value, as a type Qt does not know does.
bool plainVariant(const QByteArray &a, bool nullFlag) {
  if (a.size() < 4)
    return false;
  int type = int(qFromBigEndian<quint32>(a.constData()));
  // The 4.0 form numbers the types added later from 128 (a float is 135).
  if (!nullFlag && type >= 128)
    type -= 97;
  switch (type) {
  case QMetaType::Bool:
  case QMetaType::Int:
  case QMetaType::UInt:
  case QMetaType::LongLong:
  case QMetaType::ULongLong:
  case QMetaType::Double:
  case QMetaType::Float:
  case QMetaType::Long:
  case QMetaType::ULong:
  case QMetaType::Short:
  case QMetaType::UShort:
  case QMetaType::Char:
  case QMetaType::SChar:
  case QMetaType::UChar:
  case QMetaType::QChar:
  case QMetaType::QString:
  case QMetaType::QByteArray:
  case QMetaType::QDate:
  case QMetaType::QTime:
  case QMetaType::QDateTime:
  case QMetaType::QRect:
  case QMetaType::QRectF:
  case QMetaType::QSize:
  case QMetaType::QSizeF:
  case QMetaType::QPoint:
  case QMetaType::QPointF:
    return true;
  case QMetaType::QColor: {
    const int model = nullFlag ? 5 : 4; // the byte after the type (and null flag)
    return a.size() > model && quint8(a.at(model)) <= quint8(QColor::ExtendedRgb);
  }
  default:
    return false;
  }
}

QVariant textToVariant(const QString &s) {
  if (s.startsWith(QLatin1Char('@'))) {
    if (s.endsWith(QLatin1Char(')'))) {
      if (s.startsWith(QLatin1String("@ByteArray("))) {
        return QVariant(s.midRef(11, s.size() - 12).toLatin1());
      } else if (s.startsWith(QLatin1String("@String("))) {
        return QVariant(s.midRef(8, s.size() - 9).toString());
      } else if (s.startsWith(QLatin1String("@Variant(")) ||
                 s.startsWith(QLatin1String("@DateTime("))) {
        const bool dateTime = s.at(1) == QLatin1Char('D');
        QByteArray a = s.midRef(dateTime ? 10 : 9).toLatin1();
        // Streams of 4.2 and later carry a null flag behind the type.
        if (!plainVariant(a, dateTime))
          return QVariant();
        QDataStream stream(&a, QIODevice::ReadOnly);
        stream.setVersion(dateTime ? QDataStream::Qt_5_6 : QDataStream::Qt_4_0);
        QVariant result;
        stream >> result;
        return result;
      } else if (s.startsWith(QLatin1String("@Rect("))) {
        const QStringList a = splitArgs(s, 5);
        if (a.size() == 4)
          return QVariant(QRect(a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt()));
      } else if (s.startsWith(QLatin1String("@Size("))) {
        const QStringList a = splitArgs(s, 5);
        if (a.size() == 2)
          return QVariant(QSize(a[0].toInt(), a[1].toInt()));
      } else if (s.startsWith(QLatin1String("@Point("))) {
        const QStringList a = splitArgs(s, 6);
        if (a.size() == 2)
          return QVariant(QPoint(a[0].toInt(), a[1].toInt()));
      } else if (s == QLatin1String("@Invalid()")) {
        return QVariant();
      }
    }
    if (s.startsWith(QLatin1String("@@")))
      return QVariant(s.mid(1));
  }
  return QVariant(s);
}

QVariant listToVariant(const QStringList &l) {
  QStringList out = l;
  for (int i = 0; i < out.size(); ++i) {
    const QString &s = out.at(i);
    if (!s.startsWith(QLatin1Char('@')))
      continue;
    if (s.size() >= 2 && s.at(1) == QLatin1Char('@')) {
      out[i].remove(0, 1);
    } else {
      QVariantList variants;
      variants.reserve(l.size());
      for (const QString &e : l)
        variants.append(textToVariant(e));
      return variants;
    }
  }
  return out;
}

void readSection(const QString &section, const QByteArray &data, QTextCodec *utf8,
                 QMap<QString, QVariant> &out) {
  QStringList list;
  int pos = 0, lineStart, lineLen, equalsPos;
  while (readLine(data, pos, lineStart, lineLen, equalsPos)) {
    if (equalsPos == -1)
      continue;
    int keyEnd = equalsPos;
    char ch;
    while (keyEnd > lineStart && ((ch = data.at(keyEnd - 1)) == ' ' || ch == '\t'))
      --keyEnd;
    QString key = section;
    unescapeKey(data, lineStart, keyEnd, key);
    QString text;
    const bool isList = unescapeValue(data, equalsPos + 1, lineStart + lineLen, text, list, utf8);
    out.insert(key, isList ? listToVariant(list) : textToVariant(text));
  }
}

} // namespace

QMap<QString, QVariant> parseIniText(const QByteArray &data) {
  // Sections gather their lines first (a section named twice is one), in
  // the order they first appear; then each is read on its own.
  QMap<QString, QByteArray> sections;
  QString current;
  int currentStart = 0;
  int pos = 0, lineStart = 0, lineLen, equalsPos;
  // Values are Latin-1 unless a byte-order mark says UTF-8.
  QTextCodec *utf8 = nullptr;
  if (data.size() >= 3 && std::memcmp(data.constData(), "\xef\xbb\xbf", 3) == 0) {
    utf8 = QTextCodec::codecForName("UTF-8");
    pos = 3;
  }
  auto flush = [&] {
    QByteArray &d = sections[current];
    if (!d.isEmpty())
      d.append('\n');
    d += data.mid(currentStart, lineStart - currentStart);
  };
  while (readLine(data, pos, lineStart, lineLen, equalsPos)) {
    if (data.at(lineStart) != '[')
      continue;
    flush();
    const int idx = data.indexOf(']', lineStart);
    QByteArray name = (idx == -1 || idx >= lineStart + lineLen)
                          ? data.mid(lineStart + 1, lineLen - 1)
                          : data.mid(lineStart + 1, idx - lineStart - 1);
    name = name.trimmed();
    current.clear();
    if (name.compare("general", Qt::CaseInsensitive) != 0) {
      if (name.compare("%general", Qt::CaseInsensitive) == 0)
        current = QString::fromLatin1(name.constData() + 1);
      else
        unescapeKey(name, 0, name.size(), current);
      current += QLatin1Char('/');
    }
    currentStart = pos;
  }
  lineStart = data.size();
  flush();

  QMap<QString, QVariant> out;
  for (auto it = sections.cbegin(); it != sections.cend(); ++it)
    readSection(it.key(), it.value(), utf8, out);
  return out;
}
