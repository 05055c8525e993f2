/*
 * Turns the bytes of a connection into events: a header, body pieces, an end or an error. Bytes
 * enter m_buf through feed(), and next() steps through phases until one yields an event; m_pos
 * marks what is consumed and m_scan how far header lines were examined. After Header the caller
 * must choose what follows, startBody() with the result of framingOf() or expectHeader() for an
 * interim answer, and after End it calls expectHeader() again. Each piece waits in m_body and must
 * be taken before the next one replaces it. An error repeats until expectHeader() or clear().
 */
#include "net/http/qhttp_reader.h"

#include <QString>
#include <QStringList>

#include "net/http/qhttp_header.h"

#include <cstring>

QHttpResponseReader::QHttpResponseReader() = default;

void QHttpResponseReader::feed(const QByteArray &data) {
  if (data.isEmpty())
    return;
  if (buffered() == 0) {
    // The common case for bodies: take the read's buffer as it is.
    m_buf = data;
    // Going back to 0 loses no scan progress: m_pos stays at the start of an unfinished header, so
    // such a header counts as buffered and never gets here.
    m_pos = 0;
    m_scan = 0;
    return;
  }
  compact();
  m_buf.append(data);
}

// The QByteArray built here copies the bytes, so the caller may reuse its memory after the call.
void QHttpResponseReader::feed(const char *data, qint64 len) {
  if (len <= 0)
    return;
  feed(QByteArray(data, int(len)));
}

void QHttpResponseReader::clear() {
  m_buf.clear();
  m_pos = 0;
  m_scan = 0;
  m_body.clear();
  // Comes after m_pos is reset, since expectHeader() copies m_pos into m_scan.
  expectHeader();
}

void QHttpResponseReader::expectHeader() {
  m_phase = Phase::Header;
  m_framing = Framing::None;
  m_remaining = 0;
  m_trailerBytes = 0;
  m_skipped = 0;
  // Body phases advance m_pos alone, so the scan position is stale by now and has to catch up with
  // the first unread byte.
  m_scan = m_pos;
  m_headerText.clear();
  m_fault = Fault::None;
}

void QHttpResponseReader::startBody(Framing framing, qint64 length) {
  m_framing = framing;
  m_remaining = 0;
  m_trailerBytes = 0;
  switch (framing) {
  case Framing::None: // complete at once; next() reports the end
  case Framing::Length:
    // None is treated as a body of 0 bytes, whatever length was passed, and a negative length
    // counts as 0 as well. For chunked bodies m_remaining is set chunk by chunk instead.
    m_remaining = framing == Framing::Length ? qMax<qint64>(0, length) : 0;
    m_phase = Phase::Length;
    break;
  case Framing::Chunked:
    m_phase = Phase::ChunkSize;
    break;
  case Framing::UntilClose:
    m_phase = Phase::UntilClose;
    break;
  }
}

// Moves the piece out without copying; a second call before the next Body event gives an empty
// array.
QByteArray QHttpResponseReader::takeBody() {
  QByteArray b;
  b.swap(m_body);
  return b;
}

// The result is an index into m_buf, not a distance from the given start: for "a\r\nb" searched
// from 0 it is 3, the first byte of the next line.
int QHttpResponseReader::findLineEnd(int from) const {
  const int size = m_buf.size();
  if (from >= size)
    return -1;
  const char *base = m_buf.constData();
  const void *nl = std::memchr(base + from, '\n', size_t(size - from));
  return nl ? int(static_cast<const char *>(nl) - base) + 1 : -1;
}

void QHttpResponseReader::compact() {
  if (m_pos == 0)
    return;
  if (m_pos >= m_buf.size()) {
    m_buf.clear();
    m_scan = 0;
    m_pos = 0;
    return;
  }
  // Drop handed-out bytes once they are a fair part of the buffer, so the
  // cost of moving the rest is amortised.
  if (m_pos >= 4096 && m_pos * 2 >= m_buf.size()) {
    // With 10000 bytes held and 6000 consumed, the last 4000 move to the front. With 5000 consumed
    // out of 100000, nothing moves yet.
    m_buf.remove(0, m_pos);
    // While a header is read, m_scan is never behind m_pos. During a body it may turn negative
    // here, but it is out of use until expectHeader() sets it again.
    m_scan -= m_pos;
    m_pos = 0;
  }
}

QHttpResponseReader::Event QHttpResponseReader::fail(Fault f) {
  m_fault = f;
  m_phase = Phase::Failed;
  return Event::Error;
}

// Takes at most the wanted bytes, fewer if fewer are buffered. With 100 bytes, position 20 and 50
// wanted, it copies bytes 20 to 69 and moves the position to 70.
static QByteArray takePiece(QByteArray &buf, int &pos, qint64 want) {
  const int take = int(qMin<qint64>(want, buf.size() - pos));
  QByteArray piece;
  if (pos == 0 && take == buf.size()) {
    // When the piece is the whole buffer, it is handed over without a copy, which pays off for
    // large bodies arriving read by read.
    piece.swap(buf);
    pos = 0;
  } else {
    piece = buf.mid(pos, take);
    pos += take;
  }
  return piece;
}

// Hexadecimal chunk size, white space around it allowed; extensions after ';'
// are dropped. Anything else, a sign included, is refused.
static bool parseChunkSize(const char *p, int len, qint64 *out) {
  int end = len;
  for (int i = 0; i < len; ++i) {
    if (p[i] == ';' || p[i] == '\0') {
      end = i;
      break;
    }
  }
  int b = 0;
  // The line is passed in with its line end, so '\r' and '\n' are trimmed along with blanks.
  // "1A;x=1\r\n" is cut at the ';' and gives 26.
  while (b < end && (p[b] == ' ' || p[b] == '\t' || p[b] == '\r' || p[b] == '\n'))
    ++b;
  int e = end;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\t' || p[e - 1] == '\r' || p[e - 1] == '\n'))
    --e;
  // A line with no digits, such as an empty one or ";x", is an error and not a size of 0, which
  // would end the body.
  if (b == e)
    return false;
  qint64 v = 0;
  for (int i = b; i < e; ++i) {
    const char c = p[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    v = v * 16 + digit;
    // Checked after each digit, so v cannot overflow however long the line is. "7fffffff" passes,
    // "80000000" does not.
    if (v > 0x7fffffff)
      return false;
  }
  *out = v;
  return true;
}

// A step without an event has only changed phase or dropped a line, as when a chunk-size line
// leads on to its data. Each such step consumes at least one byte, so the loop comes to an end.
QHttpResponseReader::Event QHttpResponseReader::next() {
  for (;;)
    if (const std::optional<Event> event = step())
      return *event;
}

std::optional<QHttpResponseReader::Event> QHttpResponseReader::step() {
  switch (m_phase) {
  case Phase::Header:
    return readHeader();
  case Phase::Length:
    return readLengthBody();
  case Phase::UntilClose:
    // This phase never reports End by itself; only finishOnClose() can tell that the body is
    // complete.
    if (buffered() == 0)
      return Event::NeedMore;
    m_body = takePiece(m_buf, m_pos, buffered());
    return Event::Body;
  case Phase::ChunkSize:
    return readChunkSize();
  case Phase::ChunkData:
    return readChunkData();
  case Phase::ChunkEnd:
    return readChunkEnd();
  case Phase::Trailer:
    return readTrailerLine();
  // Bytes already buffered for the next message stay untouched until expectHeader() is called.
  case Phase::Done:
    return Event::NeedMore;
  case Phase::Failed:
    return Event::Error;
  }
  return Event::Error;
}

static bool isLineEnd(const char *line, int len) {
  return (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
}

QHttpResponseReader::Event QHttpResponseReader::readHeader() {
  // Lines are examined once each; m_scan is the start of the first line not
  // yet examined.
  for (;;) {
    const int end = findLineEnd(m_scan);
    if (end < 0) {
      // Measured from the start of the block, so lines examined earlier count too, and a line that
      // never ends cannot grow the buffer without bound.
      if (m_buf.size() - m_pos > MaxHeaderBytes)
        return fail(Fault::HeaderTooLarge);
      return Event::NeedMore;
    }
    if (end - m_pos > MaxHeaderBytes)
      return fail(Fault::HeaderTooLarge);
    const char *line = m_buf.constData() + m_scan;
    const int len = end - m_scan;
    // A NUL inside a header line is a broken answer, never a silent cut.
    if (std::memchr(line, '\0', size_t(len)))
      return fail(Fault::NulInHeader);
    m_scan = end;
    if (len == 0 || isLineEnd(line, len)) {
      // The block is consumed only here, at its blank line. Until then m_pos stays put, so that
      // the size checks above cover the whole block.
      m_pos = m_scan;
      if (!m_headerText.isEmpty())
        return Event::Header;
      // A stray line end where a status line belongs (after a body or an
      // interim answer) is skipped; it is never an answer.
      m_skipped += len;
      // Skipped line ends have already moved m_pos and so escape the size check above; they need a
      // count of their own.
      if (m_skipped > MaxHeaderBytes)
        return fail(Fault::HeaderTooLarge);
      continue;
    }
    m_headerText += QString::fromLatin1(line, len);
  }
}

// The end comes in a call of its own. With 10 bytes due and 14 buffered, the first call gives a
// Body of 10, the second gives End, and 4 bytes stay for the next message.
QHttpResponseReader::Event QHttpResponseReader::readLengthBody() {
  if (m_remaining == 0) {
    m_phase = Phase::Done;
    return Event::End;
  }
  if (buffered() == 0)
    return Event::NeedMore;
  m_body = takePiece(m_buf, m_pos, m_remaining);
  m_remaining -= m_body.size();
  return Event::Body;
}

std::optional<QHttpResponseReader::Event> QHttpResponseReader::readChunkSize() {
  const int end = findLineEnd(m_pos);
  if (end < 0) {
    if (buffered() > MaxChunkLineBytes)
      return fail(Fault::ChunkLineTooLong);
    return Event::NeedMore;
  }
  if (end - m_pos > MaxChunkLineBytes)
    return fail(Fault::ChunkLineTooLong);
  qint64 size = 0;
  if (!parseChunkSize(m_buf.constData() + m_pos, end - m_pos, &size))
    return fail(Fault::BadChunkSize);
  // The line is consumed only once it is complete and valid; until then it is searched again from
  // its start, which the line limit keeps short.
  m_pos = end;
  // Size 0 marks the last chunk: no data follows it, only trailer lines up to a blank one.
  if (size == 0) {
    m_phase = Phase::Trailer;
  } else {
    m_remaining = size;
    m_phase = Phase::ChunkData;
  }
  return std::nullopt;
}

QHttpResponseReader::Event QHttpResponseReader::readChunkData() {
  if (buffered() == 0)
    return Event::NeedMore;
  m_body = takePiece(m_buf, m_pos, m_remaining);
  m_remaining -= m_body.size();
  // A chunk may take several calls: of 8 bytes with 5 buffered, 5 go out now and the phase stays
  // until the other 3 arrive.
  if (m_remaining == 0)
    m_phase = Phase::ChunkEnd;
  return Event::Body;
}

std::optional<QHttpResponseReader::Event> QHttpResponseReader::readChunkEnd() {
  // Waits for both bytes, as the pair may be split between two reads. Unlike the line ends
  // elsewhere, a lone '\n' is not accepted after chunk data.
  if (buffered() < 2)
    return Event::NeedMore;
  if (m_buf.at(m_pos) != '\r' || m_buf.at(m_pos + 1) != '\n')
    return fail(Fault::BadChunkEnd);
  m_pos += 2;
  m_phase = Phase::ChunkSize;
  return std::nullopt;
}

std::optional<QHttpResponseReader::Event> QHttpResponseReader::readTrailerLine() {
  const int end = findLineEnd(m_pos);
  if (end < 0) {
    // The unfinished line is added for this test only; m_trailerBytes takes it in once it is
    // complete, so it is not counted twice.
    if (m_trailerBytes + buffered() > MaxTrailerBytes)
      return fail(Fault::TrailerTooLarge);
    return Event::NeedMore;
  }
  const int len = end - m_pos;
  m_trailerBytes += len;
  if (m_trailerBytes > MaxTrailerBytes)
    return fail(Fault::TrailerTooLarge);
  const char *line = m_buf.constData() + m_pos;
  m_pos = end;
  if (isLineEnd(line, len)) {
    m_phase = Phase::Done;
    return Event::End;
  }
  return std::nullopt; // trailer fields are dropped
}

// Call this after next() has reported NeedMore. A body whose bytes are all in but whose End was
// not fetched yet would otherwise be reported as truncated.
QHttpResponseReader::Event QHttpResponseReader::finishOnClose() {
  switch (m_phase) {
  case Phase::UntilClose:
    // Bytes still buffered go out as a Body first; the caller has to call again to get the End.
    if (buffered() > 0)
      return next();
    m_phase = Phase::Done;
    return Event::End;
  case Phase::Header:
    if (m_buf.size() - m_pos == 0 && m_headerText.isEmpty())
      return Event::NeedMore;
    return fail(Fault::TruncatedHeader);
  case Phase::Done:
    return Event::NeedMore;
  case Phase::Failed:
    return Event::Error;
  default:
    return fail(Fault::TruncatedBody);
  }
}

// ---- framing of an answer --------------------------------------------------

// Chunked only when it is the final transfer coding of the response.
static bool isChunked(const QHttpResponseHeader &resp) {
  const QStringList values = resp.allValues(QStringLiteral("transfer-encoding"));
  if (values.isEmpty())
    return false;
  // Several header lines count as one list in their order. "gzip, chunked" is chunked; "chunked,
  // gzip" is not, and the framing is then found by the later rules.
  const QStringList codings = values.join(QLatin1Char(',')).split(QLatin1Char(','));
  for (int i = codings.size() - 1; i >= 0; --i) {
    const QString c = codings.at(i).trimmed();
    if (c.isEmpty())
      continue; // "chunked, " still ends in chunked
    return c.compare(QLatin1String("chunked"), Qt::CaseInsensitive) == 0;
  }
  return false;
}

// Every "content-length" line must hold the same plain decimal number.
static bool contentLengthOf(const QHttpResponseHeader &resp, qint64 *out) {
  const QStringList values = resp.allValues(QStringLiteral("content-length"));
  qint64 result = -1;
  for (const QString &raw : values) {
    const QString v = raw.trimmed();
    // 18 digits reach at most 999999999999999999, which fits a qint64, so the sum below cannot
    // overflow.
    if (v.isEmpty() || v.size() > 18)
      return false;
    qint64 n = 0;
    for (const QChar c : v) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9'))
        return false;
      n = n * 10 + (c.unicode() - '0');
    }
    // Lines are compared by value, so "5" and "05" agree while "5" and "6" do not.
    if (result >= 0 && n != result)
      return false;
    result = n;
  }
  if (result < 0)
    return false;
  *out = result;
  return true;
}

bool QHttpResponseReader::framingOf(const QHttpResponseHeader &resp, bool headRequest,
                                    Framing *framing, qint64 *length) {
  const int status = resp.statusCode();
  *length = 0;
  // These answers have no body even if they announce a length. Waiting for the 500 bytes named in
  // a HEAD answer would hang the connection.
  if (headRequest || status == 204 || status == 304 || status == 205) {
    *framing = Framing::None;
    return true;
  }
  // Tested before the length, so an answer carrying both headers is read as chunked.
  if (isChunked(resp)) {
    *framing = Framing::Chunked;
    return true;
  }
  if (resp.hasKey(QStringLiteral("content-length"))) {
    *framing = Framing::Length;
    // An unreadable length gives false instead of falling through to UntilClose; the framing
    // already stored must not be used then.
    return contentLengthOf(resp, length);
  }
  *framing = Framing::UntilClose;
  return true;
}
