/*
 * Inflates zlib data through a 64 KB stack buffer and hands each piece to a sink, after counting
 * it against a limit. QzDecoder first gathers the four-byte length, then makes a BoundedInflater
 * whose limit is that announced length, and finish() checks that the output came to exactly that
 * much. uncompressBounded runs a QzDecoder over one whole buffer. Errors stick: the first message
 * is kept and later feeds return false.
 */
#include "net/bounded_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace zinflate {

struct BoundedInflater::Stream {
  z_stream z{};
  bool open = false;
  ~Stream() {
    if (open)
      inflateEnd(&z);
  }
};

BoundedInflater::BoundedInflater(qint64 limit) : m_stream(new Stream), m_limit(limit) {
  if (inflateInit(&m_stream->z) == Z_OK)
    m_stream->open = true;
  else
    m_error = QStringLiteral("zlib could not start");
}

BoundedInflater::~BoundedInflater() = default;

bool BoundedInflater::fail(const QString &why) {
  if (m_error.isEmpty())
    m_error = why;
  return false;
}

bool BoundedInflater::feed(const char *data, qint64 size, const Sink &sink) {
  if (failed())
    return false;
  if (size <= 0)
    return true;
  if (m_finished)
    return m_trailingIgnored || fail(QStringLiteral("data after the end of the compressed stream"));
  z_stream &z = m_stream->z;
  char out[64 * 1024];
  while (size > 0) {
    // zlib counts its input in a uInt while size has 64 bits, so larger input goes in as several
    // pieces.
    const uInt piece = uInt(std::min<qint64>(size, UINT_MAX / 2));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z.avail_in = piece;
    do {
      z.next_out = reinterpret_cast<Bytef *>(out);
      z.avail_out = sizeof out;
      const int rc = ::inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return fail(QStringLiteral("broken compressed stream"));
      const qint64 got = qint64(sizeof out - z.avail_out);
      // Written as a subtraction so that no sum can overflow. With a limit of 100 and 90 bytes
      // produced, a piece of 11 fails here, before the sink sees any of it.
      if (got > m_limit - m_produced)
        return fail(QStringLiteral("inflated data larger than %1 bytes").arg(m_limit));
      m_produced += got;
      if (got > 0 && !sink(out, got))
        return fail(QStringLiteral("inflated data could not be stored"));
      if (rc == Z_STREAM_END) {
        m_finished = true;
        if (m_trailingIgnored)
          return true;
        if (z.avail_in > 0)
          return fail(QStringLiteral("data after the end of the compressed stream"));
        break;
      }
      // Not an error: when the last round filled the output buffer exactly, the loop asks once
      // more and zlib may have nothing left to give. The next piece of input goes on from there.
      if (rc == Z_BUF_ERROR && z.avail_in == 0)
        break;
    } while (z.avail_in > 0 || z.avail_out == 0);
    data += piece;
    size -= piece;
    if (m_finished && size > 0)
      return fail(QStringLiteral("data after the end of the compressed stream"));
  }
  return true;
}

QzDecoder::QzDecoder(qint64 limit) : m_limit(limit) {}

bool QzDecoder::fail(const QString &why) {
  if (m_error.isEmpty())
    m_error = why;
  return false;
}

bool QzDecoder::feed(const char *data, qint64 size, const Sink &sink) {
  if (!m_error.isEmpty())
    return false;
  if (!m_inflater) {
    // The prefix may arrive split over several feeds. With 3 bytes held and 10 arriving, one
    // completes the prefix and the other 9 go to the inflater below.
    const qint64 take = std::min<qint64>(size, 4 - m_prefix.size());
    m_prefix.append(data, int(take));
    data += take;
    size -= take;
    if (m_prefix.size() < 4)
      return true;
    const auto *p = reinterpret_cast<const uchar *>(m_prefix.constData());
    m_announced = (qint64(p[0]) << 24) | (qint64(p[1]) << 16) | (qint64(p[2]) << 8) | qint64(p[3]);
    if (m_announced > m_limit)
      return fail(QStringLiteral("announced length %1 is larger than %2 bytes")
                      .arg(m_announced)
                      .arg(m_limit));
    // The announced length becomes the bound: a prefix of 00 00 01 00 allows 256 bytes, and byte
    // 257 ends the stream with an error.
    m_inflater.reset(new BoundedInflater(m_announced));
    m_inflater->setTrailingIgnored(m_trailingIgnored);
  }
  if (!m_inflater->feed(data, size, sink))
    return fail(m_inflater->error());
  return true;
}

bool QzDecoder::finish() {
  if (!m_error.isEmpty())
    return false;
  if (!m_inflater)
    return fail(QStringLiteral("compressed data shorter than its length prefix"));
  if (!m_inflater->finished() || m_inflater->produced() != m_announced)
    return fail(QStringLiteral("compressed stream ends after %1 of %2 bytes")
                    .arg(m_inflater->produced())
                    .arg(m_announced));
  return true;
}

bool uncompressBounded(const QByteArray &in, qint64 limit, QByteArray *out, QString *error) {
  QByteArray result;
  QzDecoder decoder(limit);
  const bool ok = decoder.feed(in.constData(), in.size(), [&result](const char *d, qint64 n) {
    // Refuses a piece before the result's size would pass INT_MAX, which also keeps the int
    // conversion below exact.
    if (n > qint64(INT_MAX) - result.size())
      return false;
    result.append(d, int(n));
    return true;
  }) && decoder.finish();
  if (!ok) {
    if (error)
      *error = decoder.error();
    return false;
  }
  *out = result;
  return true;
}

} // namespace zinflate
