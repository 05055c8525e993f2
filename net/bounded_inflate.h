#pragma once
// zlib inflate whose output can never pass a bound: what a peer sends decides
// how much arrives, never how much we allocate.
#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace zinflate {

// Receives inflated bytes in pieces; returning false stops the inflate.
using Sink = std::function<bool(const char *data, qint64 size)>;

// Streaming inflate of one zlib stream (RFC 1950). Output beyond `limit`
// bytes, a broken stream, bytes after the stream's end or a refusing sink all
// end it with an error.
class BoundedInflater {
public:
  explicit BoundedInflater(qint64 limit);
  ~BoundedInflater();
  BoundedInflater(const BoundedInflater &) = delete;
  BoundedInflater &operator=(const BoundedInflater &) = delete;

  bool feed(const char *data, qint64 size, const Sink &sink);
  // Bytes after the stream's end are dropped instead of refused (the
  // whole-buffer reader of Qt's own form ignores them too).
  void setTrailingIgnored(bool ignored) { m_trailingIgnored = ignored; }
  bool finished() const { return m_finished; }
  bool failed() const { return !m_error.isEmpty(); }
  qint64 produced() const { return m_produced; }
  const QString &error() const { return m_error; }

private:
  bool fail(const QString &why);
  struct Stream;
  std::unique_ptr<Stream> m_stream;
  qint64 m_limit;
  qint64 m_produced = 0;
  bool m_finished = false;
  bool m_trailingIgnored = false;
  QString m_error;
};

// The qCompress form: a 4-byte big-endian length, then a zlib stream that
// must inflate to exactly that length. An announced length above `limit` is
// refused before anything is inflated.
class QzDecoder {
public:
  explicit QzDecoder(qint64 limit);
  bool feed(const char *data, qint64 size, const Sink &sink);
  // True when the whole announced length arrived and the stream ended.
  bool finish();
  // As BoundedInflater::setTrailingIgnored; set before the first feed.
  void setTrailingIgnored(bool ignored) { m_trailingIgnored = ignored; }
  qint64 announced() const { return m_announced; }
  qint64 produced() const { return m_inflater ? m_inflater->produced() : 0; }
  const QString &error() const { return m_error; }

private:
  bool fail(const QString &why);
  qint64 m_limit;
  qint64 m_announced = -1;
  QByteArray m_prefix;
  std::unique_ptr<BoundedInflater> m_inflater;
  bool m_trailingIgnored = false;
  QString m_error;
};

// Whole-buffer form of QzDecoder: the result grows as it is produced.
bool uncompressBounded(const QByteArray &in, qint64 limit, QByteArray *out,
                       QString *error = nullptr);

} // namespace zinflate
