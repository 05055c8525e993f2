#include "config/io/ini_text.h"

#include "core/ini_syntax.h"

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
  int pos = 0, lineStart, lineLen, equalsPos;
  while (readIniLine(data, pos, lineStart, lineLen, equalsPos)) {
    if (equalsPos == -1)
      continue;
    int keyEnd = equalsPos;
    char ch;
    while (keyEnd > lineStart && ((ch = data.at(keyEnd - 1)) == ' ' || ch == '\t'))
      --keyEnd;
    QString key = section;
    unescapeKey(data, lineStart, keyEnd, key);
    const QStringList texts = unescapeIniValue(data, equalsPos + 1, lineStart + lineLen, utf8);
    out.insert(key, texts.size() > 1 ? listToVariant(texts) : textToVariant(texts.first()));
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
  while (readIniLine(data, pos, lineStart, lineLen, equalsPos)) {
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
