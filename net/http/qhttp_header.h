#pragma once

// HTTP/1.x message headers: ordered key/value lines with case-insensitive
// lookup, plus the request line or the status line.

#include <QList>
#include <QPair>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

class QHttpHeader;

// A header value may never end a line on the wire or smuggle in a NUL: CR,
// LF and NUL become blanks.
QString wireSafe(const QString &s);
QByteArray wireSafe(QByteArray s);

class QHttpHeaderPrivate {
public:
  explicit QHttpHeaderPrivate(QHttpHeader *owner = nullptr) : q_ptr(owner) {}
  virtual ~QHttpHeaderPrivate();

  QList<QPair<QString, QString>> values; // insertion order, keys as given
  bool valid = true;
  QHttpHeader *q_ptr;
};

class QHttpResponseHeaderPrivate : public QHttpHeaderPrivate {
public:
  using QHttpHeaderPrivate::QHttpHeaderPrivate;
  ~QHttpResponseHeaderPrivate() override;

  int statusCode = 0;
  QString reasonPhrase;
  int majorVersion = 0;
  int minorVersion = 0;
};

class QHttpRequestHeaderPrivate : public QHttpHeaderPrivate {
public:
  using QHttpHeaderPrivate::QHttpHeaderPrivate;
  ~QHttpRequestHeaderPrivate() override;

  QString method;
  QString path;
  int majorVersion = 0;
  int minorVersion = 0;
};

class QHttpHeader {
public:
  // Bounds on text taken from a peer: a text, a folded line or a line count
  // above these makes parse() fail.
  static constexpr int MaxTextLength = 256 * 1024;
  static constexpr int MaxLineLength = 64 * 1024;
  static constexpr int MaxLines = 512;

  QHttpHeader();
  QHttpHeader(const QHttpHeader &header);
  explicit QHttpHeader(const QString &str);
  virtual ~QHttpHeader();

  QHttpHeader &operator=(const QHttpHeader &h);

  void setValue(const QString &key, const QString &value);
  void setValues(const QList<QPair<QString, QString>> &values);
  void addValue(const QString &key, const QString &value);
  QList<QPair<QString, QString>> values() const;
  bool hasKey(const QString &key) const;
  QStringList keys() const;
  QString value(const QString &key) const;
  QStringList allValues(const QString &key) const;
  void removeValue(const QString &key);
  void removeAllValues(const QString &key);

  bool hasContentLength() const;
  uint contentLength() const;
  void setContentLength(int len);

  bool hasContentType() const;
  QString contentType() const;
  void setContentType(const QString &type);

  // Wire text. CR, LF and NUL inside keys, values, method, path or reason
  // phrase are written as blanks, so no value can start a line of its own.
  virtual QString toString() const;

  bool isValid() const;
  void setValid(bool v);

  virtual int majorVersion() const = 0;
  virtual int minorVersion() const = 0;

  // Parses header text; a failing line (no colon, a NUL, over a bound) makes
  // the header invalid and ends parsing. Lines before it keep their pairs.
  bool parse(const QString &str);
  virtual bool parseLine(const QString &line, int number);

protected:
  // Subclasses hand in their own record (taken over) and parse in their own
  // constructor, so that their line parser is the one in force.
  explicit QHttpHeader(QHttpHeaderPrivate &dd);
  QHttpHeader(QHttpHeaderPrivate &dd, const QHttpHeader &header);

  QScopedPointer<QHttpHeaderPrivate> d_ptr;
};

class QHttpResponseHeader : public QHttpHeader {
public:
  QHttpResponseHeader();
  QHttpResponseHeader(const QHttpResponseHeader &header);
  explicit QHttpResponseHeader(const QString &str);
  QHttpResponseHeader(int code, const QString &text = QString(), int majorVer = 1,
                      int minorVer = 1);
  ~QHttpResponseHeader() override;
  QHttpResponseHeader &operator=(const QHttpResponseHeader &header);

  void setStatusLine(int code, const QString &text = QString(), int majorVer = 1, int minorVer = 1);

  int statusCode() const;
  QString reasonPhrase() const;

  int majorVersion() const override;
  int minorVersion() const override;

  QString toString() const override;
  bool parseLine(const QString &line, int number) override;

private:
  QHttpResponseHeaderPrivate *d() const;
};

class QHttpRequestHeader : public QHttpHeader {
public:
  QHttpRequestHeader();
  QHttpRequestHeader(const QString &method, const QString &path, int majorVer = 1,
                     int minorVer = 1);
  QHttpRequestHeader(const QHttpRequestHeader &header);
  explicit QHttpRequestHeader(const QString &str);
  ~QHttpRequestHeader() override;
  QHttpRequestHeader &operator=(const QHttpRequestHeader &header);

  void setRequest(const QString &method, const QString &path, int majorVer = 1, int minorVer = 1);

  QString method() const;
  QString path() const;

  int majorVersion() const override;
  int minorVersion() const override;

  QString toString() const override;
  bool parseLine(const QString &line, int number) override;

private:
  QHttpRequestHeaderPrivate *d() const;
};
