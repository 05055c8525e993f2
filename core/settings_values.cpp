#include "core/settings_values.h"

#include "core/ini_syntax.h"
#include "core/log_text.h"

#include <QMetaType>
#include <QRegularExpression>
#include <QTextCodec>

namespace {

constexpr quint32 kNull = 0xffffffffu;

struct Walk {
  const uchar *p;
  qint64 left;
  bool qt56; // QDataStream::Qt_5_6 ("@DateTime"), else Qt_4_0
  QString why;

  bool fail(const QString &reason) {
    if (why.isEmpty())
      why = reason;
    return false;
  }
  bool skip(qint64 n) {
    if (n < 0 || n > left)
      return fail(
          QStringLiteral("Daten enden vorzeitig (%1 Bytes verlangt, %2 uebrig)").arg(n).arg(left));
    p += n;
    left -= n;
    return true;
  }
  bool u32(quint32 &v) {
    if (left < 4)
      return fail(QStringLiteral("Daten enden vorzeitig"));
    v = quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
    return skip(4);
  }
  // A count of elements of at least `each` bytes each: held against the
  // bytes that remain before QDataStream reserves room for it.
  bool count(quint32 &n, qint64 each, const char *what) {
    if (!u32(n))
      return false;
    if (qint64(n) * each > left)
      return fail(QStringLiteral("%1 mit %2 Eintraegen in %3 Bytes")
                      .arg(QLatin1String(what))
                      .arg(n)
                      .arg(left));
    return true;
  }
  bool bytes(QByteArray *out = nullptr) {
    quint32 n;
    if (!u32(n))
      return false;
    if (n == kNull)
      return true;
    if (qint64(n) > left)
      return fail(QStringLiteral("Bytefolge von %1 Bytes in %2 Bytes").arg(n).arg(left));
    if (out)
      *out = QByteArray(reinterpret_cast<const char *>(p), int(n));
    return skip(n);
  }
  bool string(QString *out = nullptr) {
    quint32 n;
    if (!u32(n))
      return false;
    if (n == kNull)
      return true;
    if (n & 1)
      return fail(QStringLiteral("Text mit ungerader Laenge %1").arg(n));
    if (qint64(n) > left)
      return fail(QStringLiteral("Text von %1 Bytes in %2 Bytes").arg(n).arg(left));
    if (out) {
      out->resize(int(n / 2));
      for (int k = 0; k < int(n / 2); ++k)
        (*out)[k] = QChar(ushort(p[2 * k] << 8 | p[2 * k + 1]));
    }
    return skip(n);
  }
  bool strings(const char *what) {
    quint32 n;
    if (!count(n, 4, what))
      return false;
    for (quint32 k = 0; k < n; ++k)
      if (!string())
        return false;
    return true;
  }

  bool variant(int depth);
  bool dateTime56();
  bool value(quint32 type, int depth);
};

bool Walk::variant(int depth) {
  if (depth > kMaxSettingsValueDepth)
    return fail(QStringLiteral("tiefer als %1 Ebenen verschachtelt").arg(kMaxSettingsValueDepth));
  quint32 type;
  if (!u32(type))
    return false;
  if (qt56) {
    // Only what QSettings writes in this form: a QDateTime.
    if (!skip(1)) // the null flag
      return false;
    if (type != QMetaType::QDateTime)
      return fail(QStringLiteral("unbekannter Typ %1 in @DateTime").arg(type));
    return dateTime56();
  }
  if (type == 127) { // a type known by its name, as Qt 4 streams had it
    QByteArray name;
    if (!bytes(&name))
      return false;
    const QByteArray cname(name.constData()); // read as a C string
    if (cname == "QPolygonF") {
      quint32 n;
      return count(n, 16, "Polygon") && skip(qint64(n) * 16);
    }
    if (cname == "QUuid")
      return skip(16);
    return fail(QStringLiteral("unbekannter Typ \"%1\"")
                    .arg(QString::fromLatin1(log_text(cname.left(64)))));
  }
  return value(type, depth);
}

bool Walk::dateTime56() {
  if (!skip(8 + 4 + 1)) // day, msecs, time kind
    return false;
  const qint8 zoneKind = qint8(p[-1]);
  if (zoneKind == Qt::OffsetFromUTC)
    return skip(4);
  if (zoneKind != Qt::TimeZone)
    return true;
  QString id;
  if (!string(&id))
    return false;
  if (id != QLatin1String("OffsetFromUtc")) {
    // Qt opens the zone's file by this name below its zone folder: a name
    // that leaves it may open anything, a FIFO that holds the start.
    static const QRegularExpression zone(
        QStringLiteral("^([A-Za-z0-9_+:-]+(/[A-Za-z0-9_+:-]+)*)?$"));
    if (!zone.match(id).hasMatch())
      return fail(QStringLiteral("Zeitzone \"%1\" ist kein Zonenname")
                      .arg(QString::fromUtf8(log_text(id.left(64)))));
    return true;
  }
  // id, offset, name, abbreviation, country, comment
  return string() && skip(4) && string() && string() && skip(4) && string();
}

// The layouts of QDataStream::Qt_4_0 by the type ids it writes (Qt 4's
// numbering: the core types Qt 5 added are 97 higher, the GUI types as Qt 4
// had them).
bool Walk::value(quint32 type, int depth) {
  quint32 n;
  switch (type) {
  case 0:  // invalid: a text follows
  case 10: // QString
  case 18: // QLocale
    return string();
  case 1:   // bool
  case 131: // char
  case 134: // uchar
  case 137: // signed char
    return skip(1);
  case 7:   // QChar
  case 130: // short
  case 133: // ushort
    return skip(2);
  case 2:   // int
  case 3:   // uint
  case 14:  // QDate
  case 15:  // QTime
  case 135: // float
    return skip(4);
  case 4:   // qlonglong
  case 5:   // qulonglong
  case 6:   // double
  case 21:  // QSize
  case 25:  // QPoint
  case 129: // long
  case 132: // ulong
    return skip(8);
  case 16: // QDateTime: day, msecs, time kind
    return skip(9);
  case 67: // QColor: model, alpha, red, green, blue, pad
    return skip(11);
  case 19: // QRect
  case 22: // QSizeF
  case 23: // QLine
  case 26: // QPointF
  case 30: // QUuid
    return skip(16);
  case 20: // QRectF
  case 24: // QLineF
    return skip(32);
  case 8:  // QVariantMap
  case 28: // QVariantHash
    if (!count(n, 8, "Zuordnung"))
      return false;
    for (quint32 k = 0; k < n; ++k)
      if (!string() || !variant(depth + 1))
        return false;
    return true;
  case 9: // QVariantList
    if (!count(n, 4, "Liste"))
      return false;
    for (quint32 k = 0; k < n; ++k)
      if (!variant(depth + 1))
        return false;
    return true;
  case 138: // QVariant
    return variant(depth + 1);
  case 11: // QStringList
    return strings("Textliste");
  case 12: // QByteArray
  case 17: // QUrl
    return bytes();
  case 146: // QByteArrayList
    if (!count(n, 4, "Bytefolgenliste"))
      return false;
    for (quint32 k = 0; k < n; ++k)
      if (!bytes())
        return false;
    return true;
  case 13: { // QBitArray: bits, then the bytes that hold them
    if (!u32(n))
      return false;
    const qint64 need = (qint64(n) + 7) / 8;
    if (need > left)
      return fail(QStringLiteral("Bitfeld von %1 Bits in %2 Bytes").arg(n).arg(left));
    return skip(need);
  }
  case 27: // QRegExp: pattern, case, syntax, minimal
    return string() && skip(3);
  case 141: // QRegularExpression: pattern, options
    return string() && skip(4);
  case 64: // QFont: family, point size, pixel size, hint, strategy, charset, weight, bits
    return string() && skip(8 + 4 + 5);
  case 71: // QPolygon
    return count(n, 8, "Polygon") && skip(qint64(n) * 8);
  case 65: // QPixmap
  case 70: // QImage
  case 73: // QBitmap
    return fail(QStringLiteral("Bilddaten werden nicht gelesen"));
  default:
    return fail(QStringLiteral("unbekannter Typ %1").arg(type));
  }
}

// Why QSettings could not take in the text of one value; empty when it can
// or when it is no stream at all.
QString streamProblem(const QString &text) {
  if (!text.endsWith(QLatin1Char(')')))
    return QString();
  int offset;
  bool qt56;
  if (text.startsWith(QLatin1String("@Variant(")))
    offset = 9, qt56 = false;
  else if (text.startsWith(QLatin1String("@DateTime(")))
    offset = 10, qt56 = true;
  else
    return QString();
  // QSettings streams the text's Latin-1 bytes (a character past U+00FF as
  // '?'), the closing bracket included.
  const QByteArray stream = text.mid(offset, text.size() - offset - 1).toLatin1();
  Walk w{reinterpret_cast<const uchar *>(stream.constData()), stream.size(), qt56, QString()};
  // Bytes after the value QDataStream leaves unread, as QSettings does.
  return w.variant(0) ? QString() : w.why;
}

} // namespace

QString settingsValuesProblem(const QByteArray &data) {
  QTextCodec *codec = nullptr;
  int pos = 0;
  // As QSettings: a UTF-8 mark makes the file UTF-8, else each byte is a
  // Latin-1 character.
  if (data.startsWith("\xef\xbb\xbf")) {
    codec = QTextCodec::codecForName("UTF-8");
    pos = 3;
  }
  QByteArray section;
  int lineStart, lineLen, equalsPos;
  while (readIniLine(data, pos, lineStart, lineLen, equalsPos)) {
    if (data.at(lineStart) == '[') {
      section = data.mid(lineStart + 1, lineLen - 1);
      const int close = section.indexOf(']');
      if (close >= 0)
        section.truncate(close);
      section = section.trimmed();
      continue;
    }
    if (equalsPos < 0)
      continue;
    for (const QString &text : unescapeIniValue(data, equalsPos + 1, lineStart + lineLen, codec)) {
      const QString why = streamProblem(text);
      if (why.isEmpty())
        continue;
      const QByteArray key = section + '/' + data.mid(lineStart, equalsPos - lineStart).trimmed();
      return QStringLiteral("Wert %1 nicht lesbar: %2")
          .arg(QString::fromLatin1(log_text(key.left(120))), why);
    }
  }
  return QString();
}
