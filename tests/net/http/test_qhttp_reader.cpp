// The response reader on its own: every case fed whole, split at every byte
// position, and one byte at a time must give the same result.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QRegularExpression>

#include "net/http/qhttp_header.h"
#include "net/http/qhttp_reader.h"

namespace {

using Reader = QHttpResponseReader;

// Feeds bytes to QHttpResponseReader without a socket and folds all it reports into one Outcome.
// runParts() feeds the pieces and after each one calls drain(), which pulls events until the
// reader needs more or fails. Each Header event must be answered before the next one is pulled,
// with startBody() or expectHeader(), and chooseFraming() does that. finishOnClose() then plays
// the peer's hang-up. cases() pairs inputs with expected outcomes, and ReaderSplits replays each
// with many cuts, since a result must not depend on where a network read happened to end.
struct Outcome {
  QStringList headers; // status line of each header block
  QByteArray body;
  // Counts completed answers. An interim 1xx adds a header but no end, because it goes straight
  // back to expectHeader().
  int ends = 0;
  bool error = false;
  Reader::Fault fault = Reader::Fault::None;

  // The body takes part in the comparison for failures too, so the bytes handed out before an
  // error are fixed as well.
  bool operator==(const Outcome &o) const {
    return headers == o.headers && body == o.body && ends == o.ends && error == o.error &&
           fault == o.fault;
  }
};

// Used by the test framework for failure messages. It prints only the size of the body, so two
// bodies that differ in content but not in length look alike here.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "headers=[" << o.headers.join(QLatin1String("|")).toStdString()
            << "] body=" << o.body.size() << "B ends=" << o.ends << " error=" << o.error
            << " fault=" << int(o.fault);
}

// Picks the framing the way the engine does for these plain cases: interim
// answers are skipped, chunked before a length, otherwise until the close.
void chooseFraming(Reader &r, Outcome &out) {
  const QString text = r.headerText();
  // The block may use CR LF or bare LF; trimmed() removes the CR that is left after the cut at the
  // line feed.
  const QString statusLine = text.section(QLatin1Char('\n'), 0, 0).trimmed();
  out.headers << statusLine;
  // The second word of the line: "HTTP/1.1 204 No Content" gives 204.
  const int status = statusLine.section(QLatin1Char(' '), 1, 1).toInt();
  if (status >= 100 && status < 200) {
    r.expectHeader();
    return;
  }
  // A plain text search that needs exactly one blank after the colon, good enough for the inputs
  // here. The real choice is tested through framingOf() further down.
  if (text.contains(QLatin1String("Transfer-Encoding: chunked"), Qt::CaseInsensitive)) {
    r.startBody(Reader::Framing::Chunked);
    return;
  }
  const QRegularExpression cl(QStringLiteral("Content-Length: *(\\d+)"),
                              QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch m = cl.match(text);
  if (m.hasMatch())
    r.startBody(Reader::Framing::Length, m.captured(1).toLongLong());
  else if (status == 204 || status == 304)
    r.startBody(Reader::Framing::None);
  else
    r.startBody(Reader::Framing::UntilClose);
}

// Drains the reader; false when it failed.
bool drain(Reader &r, Outcome &out) {
  // Leaves only on NeedMore or Error, so everything the fed bytes allow is taken out before the
  // next piece goes in.
  for (;;) {
    switch (r.next()) {
    case Reader::Event::NeedMore:
      return true;
    case Reader::Event::Header:
      chooseFraming(r, out);
      break;
    case Reader::Event::Body:
      // One body may come in many events, depending on the cuts, so the pieces are appended.
      out.body += r.takeBody();
      break;
    case Reader::Event::End:
      ++out.ends;
      // Makes the reader ready for another answer on the same connection; the cases with several
      // answers depend on it.
      r.expectHeader();
      break;
    case Reader::Event::Error:
      out.error = true;
      out.fault = r.fault();
      return false;
    }
  }
}

Outcome runParts(const QList<QByteArray> &parts, bool closeAtEnd) {
  Reader r;
  Outcome out;
  for (const QByteArray &p : parts) {
    r.feed(p);
    // After a fault the remaining pieces are not fed and the close is not played, so the first
    // fault is the one reported.
    if (!drain(r, out))
      return out;
  }
  if (closeAtEnd) {
    // The close can still release body bytes, so it is asked again until it gives something other
    // than Body. If that is neither End nor Error, as with no input at all, the outcome stays
    // empty.
    for (;;) {
      const Reader::Event ev = r.finishOnClose();
      if (ev == Reader::Event::Body) {
        out.body += r.takeBody();
        continue;
      }
      if (ev == Reader::Event::End)
        ++out.ends;
      if (ev == Reader::Event::Error) {
        out.error = true;
        out.fault = r.fault();
      }
      break;
    }
  }
  return out;
}

struct Case {
  const char *name;
  QByteArray input;
  bool closeAtEnd;
  Outcome expected;
};

// Leaves error and fault at their defaults, so the comparison also demands that no fault was
// reported.
Outcome ok(QStringList headers, QByteArray body, int ends) {
  Outcome o;
  o.headers = headers;
  o.body = body;
  o.ends = ends;
  return o;
}

// Leaves ends at 0, so a failing case cannot have a completed answer before the fault.
Outcome failed(QStringList headers, QByteArray body, Reader::Fault f) {
  Outcome o;
  o.headers = headers;
  o.body = body;
  o.error = true;
  o.fault = f;
  return o;
}

const QString k200 = QStringLiteral("HTTP/1.1 200 OK");

// Some inputs sit right at a limit. Sizes A and a are both hexadecimal 10, so that body is 5 + 10
// + 10 = 25 bytes. Size 80000000 is 2^31, the first value that does not fit in 31 bits. In
// "helloXY3" the five announced bytes are handed out before the missing line end is noticed, so
// the failure still expects "hello". A chunked body ends only after the blank line behind the
// trailer, so a close after "0\r\n\r" is a truncation.
QList<Case> cases() {
  return {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
       ok({k200}, "hello", 1)},
      {"length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, ok({k200}, "", 1)},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", false, ok({k200}, "abc", 1)},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\nA\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\nX-Trailer: t\r\n\r\n",
       false, ok({k200}, "hello0123456789abcdefghij", 1)},
      {"chunk size with blanks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 3 \r\nabc\r\n0\r\n\r\n", false,
       ok({k200}, "abc", 1)},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false,
       ok({QStringLiteral("HTTP/1.1 100 Continue"), QStringLiteral("HTTP/1.1 103 Early Hints"),
           k200},
          "ok", 1)},
      {"delimited by close",
       "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\nline one\nline two\n", true,
       ok({QStringLiteral("HTTP/1.0 200 ok")}, "line one\nline two\n", 1)},
      {"two answers on one connection",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA"
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nB\r\n0\r\n\r\n"
       "HTTP/1.1 204 No Content\r\n\r\n",
       false, ok({k200, k200, QStringLiteral("HTTP/1.1 204 No Content")}, "AB", 3)},
      {"stray line ends before a status line",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA\r\n"
       "HTTP/1.1 100 Continue\r\n\r\n\r\n\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nB",
       false,
       ok({k200, QStringLiteral("HTTP/1.1 100 Continue"), QStringLiteral("HTTP/1.1 404 Not Found")},
          "AB", 2)},
      {"only line ends before the close", "\r\n\r\n\n", true, ok({}, "", 0)},
      {"line with a NUL byte",
       QByteArray("HTTP/1.1 200 OK\r\nX: a") + QByteArray(1, '\0') +
           "b\r\nContent-Length: 1\r\n\r\nZ",
       false, failed({}, "", Reader::Fault::NulInHeader)},

      {"negative chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", false,
       failed({k200}, "", Reader::Fault::BadChunkSize)},
      {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false, failed({k200}, "", Reader::Fault::BadChunkSize)},
      {"empty chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\nabc", false,
       failed({k200}, "", Reader::Fault::BadChunkSize)},
      {"chunk size above 31 bits",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", false,
       failed({k200}, "", Reader::Fault::BadChunkSize)},
      {"chunk size with sign",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n", false,
       failed({k200}, "", Reader::Fault::BadChunkSize)},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY3\r\nabc\r\n0\r\n\r\n",
       false, failed({k200}, "hello", Reader::Fault::BadChunkEnd)},
      {"chunk size line too long",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + QByteArray(2000, 'x') +
           "\r\nA\r\n",
       false, failed({k200}, "", Reader::Fault::ChunkLineTooLong)},
      {"length body cut by the close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true,
       failed({k200}, "hello", Reader::Fault::TruncatedBody)},
      {"chunked body cut by the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
       failed({k200}, "hel", Reader::Fault::TruncatedBody)},
      {"chunked body cut before the trailer end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r", true,
       failed({k200}, "", Reader::Fault::TruncatedBody)},
      {"header cut by the close", "HTTP/1.1 200 OK\r\nContent-Le", true,
       failed({}, "", Reader::Fault::TruncatedHeader)},
      {"nothing before the close", "", true, ok({}, "", 0)},
  };
}

class ReaderSplits : public testing::TestWithParam<int> {};

// The parameter is an index into cases(), which builds the same list on each call. The input goes
// in whole, in two parts, in three parts and byte by byte.
TEST_P(ReaderSplits, SameResultForEverySplit) {
  const Case c = cases().at(GetParam());
  SCOPED_TRACE(c.name);
  EXPECT_EQ(runParts({c.input}, c.closeAtEnd), c.expected) << "whole";
  // Runs from 0 up to the full size, so the first or the last part is empty once, and feeding
  // nothing must change nothing.
  for (int k = 0; k <= c.input.size(); ++k)
    ASSERT_EQ(runParts({c.input.left(k), c.input.mid(k)}, c.closeAtEnd), c.expected)
        << "split at " << k;
  // Three parts, with the first cut moving in steps of 7 to limit the number of runs and the
  // second halfway through the rest: 40 bytes and k = 1 give parts of 1, 19 and 20. The loop
  // condition keeps the middle part from being empty.
  for (int k = 1; k + 1 < c.input.size(); k += 7) {
    const int m = (k + c.input.size()) / 2;
    ASSERT_EQ(runParts({c.input.left(k), c.input.mid(k, m - k), c.input.mid(m)}, c.closeAtEnd),
              c.expected)
        << "split at " << k << " and " << m;
  }
  QList<QByteArray> bytes;
  for (int i = 0; i < c.input.size(); ++i)
    bytes << c.input.mid(i, 1);
  EXPECT_EQ(runParts(bytes, c.closeAtEnd), c.expected) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderSplits, testing::Range(0, int(cases().size())),
                         [](const testing::TestParamInfo<int> &info) {
                           QString n = QString::fromLatin1(cases().at(info.param).name);
                           // Test names may hold only letters, digits and underscores: "length
                           // zero" becomes length_zero. Case names must still differ after this.
                           n.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]")),
                                     QStringLiteral("_"));
                           return n.toStdString();
                         });

TEST(Reader, HeaderBlockIsBounded) {
  // Endless header lines and one endless line both stop at the bound.
  QByteArray lines = "HTTP/1.1 200 OK\r\n";
  // Stops at the first size above the bound, and no blank line follows, so the header block never
  // ends.
  while (lines.size() <= Reader::MaxHeaderBytes)
    lines += "X-Filler: 0123456789012345678901234567890123456789\r\n";
  // The status line and "X: " take 20 bytes, so the filler alone brings the input above the bound
  // without a further line end.
  const QByteArray oneLine = "HTTP/1.1 200 OK\r\nX: " + QByteArray(Reader::MaxHeaderBytes, 'a');
  for (const QByteArray &input : {lines, oneLine}) {
    Outcome o = runParts({input}, false);
    EXPECT_TRUE(o.error);
    EXPECT_EQ(o.fault, Reader::Fault::HeaderTooLarge);
    // The same in 1000-byte reads: the bound holds across reads.
    QList<QByteArray> parts;
    for (int i = 0; i < input.size(); i += 1000)
      parts << input.mid(i, 1000);
    o = runParts(parts, false);
    EXPECT_EQ(o.fault, Reader::Fault::HeaderTooLarge);
  }
  // So do endless blank lines where a status line belongs.
  QByteArray blanks;
  while (blanks.size() <= Reader::MaxHeaderBytes)
    blanks += "\r\n";
  EXPECT_EQ(runParts({blanks}, false).fault, Reader::Fault::HeaderTooLarge);
  // Just under the bound is fine.
  QByteArray fits = "HTTP/1.1 200 OK\r\nX: ";
  // Prefix, filler and the 4 closing bytes add up to exactly MaxHeaderBytes: with the 20-byte
  // prefix the filler is 24 bytes short of it. The bound itself is thus still allowed.
  fits += QByteArray(Reader::MaxHeaderBytes - fits.size() - 4, 'b') + "\r\n\r\n";
  EXPECT_FALSE(runParts({fits}, false).error);
}

// Covers the choice of framing from a parsed header, with no reader object involved. For the rows
// with ok false the length is not compared, so their 0 is only a filler.
TEST(Reader, FramingOfAnAnswer) {
  struct Row {
    const char *header;
    // True when the answer belongs to a HEAD request: no body follows then, whatever length is
    // announced.
    bool head;
    bool ok;
    Reader::Framing framing;
    qint64 length;
  };
  using F = Reader::Framing;
  // Repeated lengths pass only when they agree. Twenty nines overflow 64 bits and are refused,
  // while 5000000000 must survive although it exceeds 32 bits. Chunked counts only as the last
  // coding and only as a whole word, so "chunkedchunked" is ignored and the length of 4 applies.
  // Chunked beats a length, and HEAD, 204, 205 and 304 beat both.
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", false, true, F::Length, 12},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\ncontent-length: 12\r\n", false, true, F::Length,
       12},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 13\r\n", false, false, F::Length,
       0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n", false, false, F::Length, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n", false, false, F::Length, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n", false, false, F::Length, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n", false, false, F::Length, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n", false, true, F::Length, 5000000000LL},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", false, true,
       F::Chunked, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n", false, true, F::Chunked, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false, true,
       F::Chunked, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n", false, true, F::UntilClose, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\n", false, true, F::UntilClose, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedchunked\r\nContent-Length: 4\r\n", false, true,
       F::Length, 4},
      {"HTTP/1.1 200 OK\r\n", false, true, F::UntilClose, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", true, true, F::None, 0},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n", false, true, F::None, 0},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n", false, true, F::None, 0},
      {"HTTP/1.1 205 Reset Content\r\n", false, true, F::None, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.header);
    const QHttpResponseHeader resp(QString::fromLatin1(r.header));
    ASSERT_TRUE(resp.isValid());
    Reader::Framing f = Reader::Framing::None;
    // A value no row expects, so an accepted row fails if framingOf() leaves the length unset.
    qint64 len = -7;
    EXPECT_EQ(Reader::framingOf(resp, r.head, &f, &len), r.ok);
    EXPECT_EQ(f, r.framing);
    if (r.ok) {
      EXPECT_EQ(len, r.length);
    }
  }
}

// The zero chunk ends the data, and the trailer lines after it never reach a blank line, so
// without a bound of its own the trailer would grow for as long as the peer sends.
TEST(Reader, TrailerIsBounded) {
  QByteArray input = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  while (input.size() < 2 * Reader::MaxTrailerBytes)
    input += "X-Trailer: 01234567890123456789\r\n";
  const Outcome o = runParts({input}, false);
  EXPECT_EQ(o.fault, Reader::Fault::TrailerTooLarge);
}

TEST(Reader, LargeLengthBodyIsHandedOutWithoutCopies) {
  // A body read arrives as its own buffer and leaves as the same buffer.
  Reader r;
  r.feed(QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"));
  ASSERT_EQ(r.next(), Reader::Event::Header);
  r.startBody(Reader::Framing::Length, 1000000);
  // The header used up all the input so far. With the buffer empty, the next piece can be passed
  // on as it is.
  EXPECT_EQ(r.next(), Reader::Event::NeedMore);
  const QByteArray piece(600000, 'x');
  r.feed(piece);
  ASSERT_EQ(r.next(), Reader::Event::Body);
  const QByteArray out = r.takeBody();
  // QByteArray shares its data between copies, so equal pointers prove that the 600000 bytes were
  // not copied.
  EXPECT_EQ(out.constData(), piece.constData());
  // Fills the body up to its 1000000 bytes and adds 8 bytes that belong to the next answer;
  // takeBody() must stop at the boundary between them.
  r.feed(QByteArray(400000, 'y') + "HTTP/1.1");
  ASSERT_EQ(r.next(), Reader::Event::Body);
  EXPECT_EQ(r.takeBody().size(), 400000);
  EXPECT_EQ(r.next(), Reader::Event::End);
  EXPECT_EQ(r.buffered(), 8); // the start of the next answer stays
}

} // namespace
