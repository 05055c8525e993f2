/*
 * Turns HTTP/1.x header text into key/value pairs plus a start line, and writes such a header back
 * out as wire text. parse() cuts the text into lines, joins folded ones and hands each with its
 * index to the virtual parseLine(); the request and response classes take index 0 as their start
 * line and pass the rest to the base. The base and its subclass share one record behind d_ptr,
 * which the subclass constructor allocates. toString() runs the other way: the subclass writes its
 * start line, the base adds the pairs, and the subclass closes with a blank line.
 */
#include "net/http/qhttp_header.h"

// Replaces character for character, so the length stays the same: "a\r\nX: b" comes out as "a",
// two blanks and "X: b", all on one line.
QString wireSafe(const QString &s) {
  QString out = s;
  for (QChar &c : out) {
    if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar(0))
      c = QLatin1Char(' ');
  }
  return out;
}

QByteArray wireSafe(QByteArray s) {
  for (char &c : s) {
    if (c == '\r' || c == '\n' || c == '\0')
      c = ' ';
  }
  return s;
}

namespace {

// Only the first argument is lowered here, so the caller must pass `lowerB` already in lower case;
// the lookups do that once before their loop.
bool sameKey(const QString &a, const QString &lowerB) { return a.toLower() == lowerB; }

// One decimal version digit; a character outside Latin-1 counts as code 0.
int versionDigit(QChar c) { return c.toLatin1() - '0'; }

} // namespace

// The records are deleted through a QHttpHeaderPrivate pointer held by d_ptr, so the destructor
// has to be virtual for the strings of the derived records to be released.
QHttpHeaderPrivate::~QHttpHeaderPrivate() = default;
QHttpResponseHeaderPrivate::~QHttpResponseHeaderPrivate() = default;
QHttpRequestHeaderPrivate::~QHttpRequestHeaderPrivate() = default;

// ---------------------------------------------------------------------------
// QHttpHeader

QHttpHeader::QHttpHeader() : d_ptr(new QHttpHeaderPrivate(this)) {}

// Makes a record of its own rather than sharing the source's, so later changes to one header do
// not show in the other.
QHttpHeader::QHttpHeader(const QHttpHeader &header) : d_ptr(new QHttpHeaderPrivate(this)) {
  d_ptr->valid = header.d_ptr->valid;
  d_ptr->values = header.d_ptr->values;
}

// While this constructor runs, the virtual call inside parse() reaches QHttpHeader::parseLine, so
// even the first line is read as a "key: value" pair.
QHttpHeader::QHttpHeader(const QString &str) : d_ptr(new QHttpHeaderPrivate(this)) {
  d_ptr->valid = true;
  parse(str);
}

// Takes ownership of `dd`. The subclasses create it without an owner, so the back pointer is set
// here.
QHttpHeader::QHttpHeader(QHttpHeaderPrivate &dd) : d_ptr(&dd) {
  d_ptr->q_ptr = this;
  d_ptr->valid = true;
}

// Copies just the validity and the pairs; the subclass copy constructor must copy its start-line
// fields itself.
QHttpHeader::QHttpHeader(QHttpHeaderPrivate &dd, const QHttpHeader &header) : d_ptr(&dd) {
  d_ptr->q_ptr = this;
  d_ptr->valid = header.d_ptr->valid;
  d_ptr->values = header.d_ptr->values;
}

QHttpHeader::~QHttpHeader() = default;

// Copies the contents and leaves d_ptr and its q_ptr alone, since each record stays with its own
// header. The start-line fields are left to the subclass operators.
QHttpHeader &QHttpHeader::operator=(const QHttpHeader &h) {
  if (this != &h) {
    d_ptr->values = h.d_ptr->values;
    d_ptr->valid = h.d_ptr->valid;
  }
  return *this;
}

bool QHttpHeader::isValid() const { return d_ptr->valid; }

void QHttpHeader::setValid(bool v) { d_ptr->valid = v; }

// Adds to the pairs already held, and success does not touch the valid flag: a header that was
// invalid before stays so. Text that is empty or all whitespace counts as success.
bool QHttpHeader::parse(const QString &str) {
  if (str.size() > MaxTextLength) {
    setValid(false);
    return false;
  }
  // The first line end decides the separator for the whole text. With a bare "\n" there, a "\r"
  // left at the end of a later line is trimmed off by parseLine().
  const int lf = str.indexOf(QLatin1Char('\n'));
  const QString sep = (lf > 0 && str.at(lf - 1) == QLatin1Char('\r')) ? QStringLiteral("\r\n")
                                                                      : QStringLiteral("\n");
  const QStringList pieces = str.trimmed().split(sep, Qt::SkipEmptyParts);
  if (pieces.isEmpty())
    return true;

  QStringList lines;
  for (const QString &piece : pieces) {
    // A piece that starts with whitespace continues the line before it: "A: b" followed by "  c"
    // becomes "A: b c". Empty pieces were dropped by the split, so at(0) is within range.
    if (piece.at(0).isSpace()) {
      if (!lines.isEmpty()) {
        lines.last() += QLatin1Char(' ');
        lines.last() += piece.trimmed();
      }
    } else {
      lines.append(piece);
    }
  }

  for (int i = 0; i < lines.size(); ++i) {
    const QString &line = lines.at(i);
    // The bounds apply after folding, so a long value cannot pass by being spread over many short
    // pieces. The start line counts too: with MaxLines at 512, index 512, the 513th line, fails.
    const bool bad = i >= MaxLines || line.size() > MaxLineLength || line.contains(QChar(0));
    if (bad || !parseLine(line, i)) {
      setValid(false);
      return false;
    }
  }
  return true;
}

// Splits at the first colon only, so "Host: a:80" gives the key "Host" and the value "a:80".
bool QHttpHeader::parseLine(const QString &line, int) {
  const int i = line.indexOf(QLatin1Char(':'));
  if (i == -1)
    return false;
  addValue(line.left(i).trimmed(), line.mid(i + 1).trimmed());
  return true;
}

// Returns the first match when a key occurs more than once. An absent key gives a null string; use
// hasKey() to tell it from a key with an empty value.
QString QHttpHeader::value(const QString &key) const {
  const QString lower = key.toLower();
  for (const auto &pair : d_ptr->values) {
    if (sameKey(pair.first, lower))
      return pair.second;
  }
  return QString();
}

QStringList QHttpHeader::allValues(const QString &key) const {
  const QString lower = key.toLower();
  QStringList out;
  for (const auto &pair : d_ptr->values) {
    if (sameKey(pair.first, lower))
      out.append(pair.second);
  }
  return out;
}

// Lists a key once, in the spelling and at the position of its first occurrence: "Via", "Host",
// "via" gives "Via", "Host".
QStringList QHttpHeader::keys() const {
  QStringList out;
  QStringList seen; // lower-case forms already listed
  for (const auto &pair : d_ptr->values) {
    const QString lower = pair.first.toLower();
    if (!seen.contains(lower)) {
      seen.append(lower);
      out.append(pair.first);
    }
  }
  return out;
}

bool QHttpHeader::hasKey(const QString &key) const {
  const QString lower = key.toLower();
  for (const auto &pair : d_ptr->values) {
    if (sameKey(pair.first, lower))
      return true;
  }
  return false;
}

// Overwrites the first match in place, keeping its position and key spelling; later pairs with the
// same key stay. Without a match the pair goes to the end.
void QHttpHeader::setValue(const QString &key, const QString &value) {
  const QString lower = key.toLower();
  for (auto &pair : d_ptr->values) {
    if (sameKey(pair.first, lower)) {
      pair.second = value;
      return;
    }
  }
  addValue(key, value);
}

void QHttpHeader::setValues(const QList<QPair<QString, QString>> &values) {
  d_ptr->values = values;
}

void QHttpHeader::addValue(const QString &key, const QString &value) {
  d_ptr->values.append(qMakePair(key, value));
}

QList<QPair<QString, QString>> QHttpHeader::values() const { return d_ptr->values; }

void QHttpHeader::removeValue(const QString &key) {
  const QString lower = key.toLower();
  auto &list = d_ptr->values;
  for (int i = 0; i < list.size(); ++i) {
    if (sameKey(list.at(i).first, lower)) {
      list.removeAt(i);
      return;
    }
  }
}

void QHttpHeader::removeAllValues(const QString &key) {
  const QString lower = key.toLower();
  auto &list = d_ptr->values;
  // Runs backwards because removeAt() shifts the later entries down; going forwards would skip the
  // entry after each removal.
  for (int i = list.size() - 1; i >= 0; --i) {
    if (sameKey(list.at(i).first, lower))
      list.removeAt(i);
  }
}

bool QHttpHeader::hasContentLength() const { return hasKey(QStringLiteral("content-length")); }

// Gives 0 for an absent length as well as for one that does not fit a uint, such as "-1", "abc" or
// "4294967296". hasContentLength() only tells whether the field is there.
uint QHttpHeader::contentLength() const {
  bool ok = false;
  const uint n = value(QStringLiteral("content-length")).toUInt(&ok);
  return ok ? n : 0;
}

void QHttpHeader::setContentLength(int len) {
  setValue(QStringLiteral("content-length"), QString::number(len));
}

bool QHttpHeader::hasContentType() const { return hasKey(QStringLiteral("content-type")); }

// Drops the parameters: "text/html; charset=utf-8" gives "text/html".
QString QHttpHeader::contentType() const {
  const QString type = value(QStringLiteral("content-type"));
  if (type.isEmpty())
    return QString();
  const int pos = type.indexOf(QLatin1Char(';'));
  if (pos == -1)
    return type;
  return type.left(pos).trimmed();
}

void QHttpHeader::setContentType(const QString &type) {
  setValue(QStringLiteral("content-type"), type);
}

// Writes the pairs without the blank line that ends a header; the subclasses add it. An invalid
// header gives no pairs, so a subclass then writes its start line and the blank line alone.
QString QHttpHeader::toString() const {
  if (!isValid())
    return QString();
  QString out;
  for (const auto &pair : d_ptr->values) {
    out += wireSafe(pair.first);
    out += QLatin1String(": ");
    out += wireSafe(pair.second);
    out += QLatin1String("\r\n");
  }
  return out;
}

// ---------------------------------------------------------------------------
// QHttpResponseHeader

QHttpResponseHeaderPrivate *QHttpResponseHeader::d() const {
  // The cast holds because every constructor of this class hands a QHttpResponseHeaderPrivate to
  // the base; a new constructor must do the same.
  return static_cast<QHttpResponseHeaderPrivate *>(d_ptr.data());
}

// The base constructor marks the record valid, so this has to be undone for a header without a
// status line. setStatusLine() makes it valid again.
QHttpResponseHeader::QHttpResponseHeader() : QHttpHeader(*new QHttpResponseHeaderPrivate) {
  setValid(false);
}

QHttpResponseHeader::QHttpResponseHeader(const QHttpResponseHeader &header)
    : QHttpHeader(*new QHttpResponseHeaderPrivate, header) {
  d()->statusCode = header.d()->statusCode;
  d()->reasonPhrase = header.d()->reasonPhrase;
  d()->majorVersion = header.d()->majorVersion;
  d()->minorVersion = header.d()->minorVersion;
}

// parse() is called from this body, where the virtual parseLine() already resolves to the response
// version.
QHttpResponseHeader::QHttpResponseHeader(const QString &str)
    : QHttpHeader(*new QHttpResponseHeaderPrivate) {
  if (!str.isEmpty())
    parse(str);
}

QHttpResponseHeader::QHttpResponseHeader(int code, const QString &text, int majorVer, int minorVer)
    : QHttpHeader(*new QHttpResponseHeaderPrivate) {
  setStatusLine(code, text, majorVer, minorVer);
}

QHttpResponseHeader::~QHttpResponseHeader() = default;

QHttpResponseHeader &QHttpResponseHeader::operator=(const QHttpResponseHeader &header) {
  QHttpHeader::operator=(header);
  d()->statusCode = header.d()->statusCode;
  d()->reasonPhrase = header.d()->reasonPhrase;
  d()->majorVersion = header.d()->majorVersion;
  d()->minorVersion = header.d()->minorVersion;
  return *this;
}

// Replaces the status line and marks the header valid; the pairs stay as they are.
void QHttpResponseHeader::setStatusLine(int code, const QString &text, int majorVer, int minorVer) {
  setValid(true);
  d()->statusCode = code;
  d()->reasonPhrase = text;
  d()->majorVersion = majorVer;
  d()->minorVersion = minorVer;
}

int QHttpResponseHeader::statusCode() const { return d()->statusCode; }
QString QHttpResponseHeader::reasonPhrase() const { return d()->reasonPhrase; }
int QHttpResponseHeader::majorVersion() const { return d()->majorVersion; }
int QHttpResponseHeader::minorVersion() const { return d()->minorVersion; }

bool QHttpResponseHeader::parseLine(const QString &line, int number) {
  if (number != 0)
    return QHttpHeader::parseLine(line, number);

  const QString l = line.simplified();
  // "HTTP/1.1 2" is the shortest line that can pass, 10 characters, which also keeps the fixed
  // positions up to at(9) below in range.
  if (l.length() < 10)
    return false;
  if (!l.startsWith(QLatin1String("HTTP/")) || !l.at(5).isDigit() || l.at(6) != QLatin1Char('.') ||
      !l.at(7).isDigit() || l.at(8) != QLatin1Char(' ') || !l.at(9).isDigit())
    return false;

  d()->majorVersion = versionDigit(l.at(5));
  d()->minorVersion = versionDigit(l.at(7));

  // In "HTTP/1.1 404 Not Found" the code starts at 9 and the next blank is at 12, so three
  // characters give 404 and the reason starts at 13. A line that ends after the code has an empty
  // reason.
  const int pos = l.indexOf(QLatin1Char(' '), 9);
  if (pos == -1) {
    d()->reasonPhrase.clear();
    d()->statusCode = l.mid(9).toInt();
  } else {
    d()->reasonPhrase = l.mid(pos + 1);
    d()->statusCode = l.mid(9, pos - 9).toInt();
  }
  return true;
}

QString QHttpResponseHeader::toString() const {
  return QLatin1String("HTTP/") + QString::number(d()->majorVersion) + QLatin1Char('.') +
         QString::number(d()->minorVersion) + QLatin1Char(' ') + QString::number(d()->statusCode) +
         QLatin1Char(' ') + wireSafe(d()->reasonPhrase) + QLatin1String("\r\n") +
         QHttpHeader::toString() + QLatin1String("\r\n");
}

// ---------------------------------------------------------------------------
// QHttpRequestHeader

QHttpRequestHeaderPrivate *QHttpRequestHeader::d() const {
  // Relies on every constructor here passing a QHttpRequestHeaderPrivate to the base.
  return static_cast<QHttpRequestHeaderPrivate *>(d_ptr.data());
}

QHttpRequestHeader::QHttpRequestHeader() : QHttpHeader(*new QHttpRequestHeaderPrivate) {
  setValid(false);
}

// Needs no setValid() call, since the base constructor has already marked the record valid.
QHttpRequestHeader::QHttpRequestHeader(const QString &method, const QString &path, int majorVer,
                                       int minorVer)
    : QHttpHeader(*new QHttpRequestHeaderPrivate) {
  d()->method = method;
  d()->path = path;
  d()->majorVersion = majorVer;
  d()->minorVersion = minorVer;
}

QHttpRequestHeader::QHttpRequestHeader(const QHttpRequestHeader &header)
    : QHttpHeader(*new QHttpRequestHeaderPrivate, header) {
  d()->method = header.d()->method;
  d()->path = header.d()->path;
  d()->majorVersion = header.d()->majorVersion;
  d()->minorVersion = header.d()->minorVersion;
}

QHttpRequestHeader::QHttpRequestHeader(const QString &str)
    : QHttpHeader(*new QHttpRequestHeaderPrivate) {
  if (!str.isEmpty())
    parse(str);
}

QHttpRequestHeader::~QHttpRequestHeader() = default;

QHttpRequestHeader &QHttpRequestHeader::operator=(const QHttpRequestHeader &header) {
  QHttpHeader::operator=(header);
  d()->method = header.d()->method;
  d()->path = header.d()->path;
  d()->majorVersion = header.d()->majorVersion;
  d()->minorVersion = header.d()->minorVersion;
  return *this;
}

void QHttpRequestHeader::setRequest(const QString &method, const QString &path, int majorVer,
                                    int minorVer) {
  setValid(true);
  d()->method = method;
  d()->path = path;
  d()->majorVersion = majorVer;
  d()->minorVersion = minorVer;
}

QString QHttpRequestHeader::method() const { return d()->method; }
QString QHttpRequestHeader::path() const { return d()->path; }
int QHttpRequestHeader::majorVersion() const { return d()->majorVersion; }
int QHttpRequestHeader::minorVersion() const { return d()->minorVersion; }

bool QHttpRequestHeader::parseLine(const QString &line, int number) {
  if (number != 0)
    return QHttpHeader::parseLine(line, number);

  // Method and path are stored before the version is checked, so they stay set when the line is
  // refused: "GET /a b HTTP/1.1" has "b" as its third part and fails, leaving "GET" and "/a"
  // behind.
  const QStringList parts = line.simplified().split(QLatin1Char(' '));
  if (parts.size() > 0)
    d()->method = parts.at(0);
  if (parts.size() > 1)
    d()->path = parts.at(1);
  if (parts.size() > 2) {
    const QString &v = parts.at(2);
    // "HTTP/1.1" has 8 characters; testing the length first keeps at(5) to at(7) in range.
    if (v.length() >= 8 && v.startsWith(QLatin1String("HTTP/")) && v.at(5).isDigit() &&
        v.at(6) == QLatin1Char('.') && v.at(7).isDigit()) {
      d()->majorVersion = versionDigit(v.at(5));
      d()->minorVersion = versionDigit(v.at(7));
      return true;
    }
  }
  return false;
}

QString QHttpRequestHeader::toString() const {
  // Built by concatenation: a "%" inside method or path is never a placeholder.
  return wireSafe(d()->method) + QLatin1Char(' ') + wireSafe(d()->path) + QLatin1String(" HTTP/") +
         QString::number(d()->majorVersion) + QLatin1Char('.') +
         QString::number(d()->minorVersion) + QLatin1String("\r\n") + QHttpHeader::toString() +
         QLatin1String("\r\n");
}
