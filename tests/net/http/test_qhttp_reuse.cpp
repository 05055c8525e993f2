// One engine used again after a call that failed or after a server that
// hung up behind a complete answer: the next request goes out and reports
// its own result.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include "net/http/qhttp.h"
#include "tests/net/http/test_qhttp_util.h"

using qhttptest::esc;
using qhttptest::Recorder;
using qhttptest::ScriptPeer;

namespace {

// A script holds one command per line, so the raw bytes pass through esc() before the newline that
// ends the command.
QByteArray send(const QByteArray &raw) { return "send " + esc(raw) + "\n"; }

struct FirstCall {
  const char *name;
  QByteArray script; // commands of the first connection after its request
  // The error flag expected from the first done(); status is compared only when this is false.
  bool fails;
  int status;   // of the first answer, when it succeeds
  // Starts the polling timer that calls abort(); a script that only stays silent would otherwise
  // run into the ten second limit.
  bool abortIt; // the caller gives up on a silent server
};

// The position of a row is the test parameter and its name becomes part of the test name, so names
// must stay unique after spaces and hyphens turn into underscores.
std::vector<FirstCall> firstCalls() {
  return {
      {"unknown auth scheme",
       send(
           "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer x\r\nContent-Length: 0\r\n\r\n") +
           "silence\n",
       true, 0, false},
      {"broken chunk",
       send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdeXY") + "silence\n",
       true, 0, false},
      {"early close", send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") + "close\n", true, 0,
       false},
      {"time-out", "silence\n", true, 0, true},
      {"close after content length",
       send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc") + "close\n", false, 200, false},
      {"close after chunked",
       send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n") +
           "close\n",
       false, 200, false},
      {"close after 304", send("HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n") + "close\n",
       false, 304, false},
  };
}

// Status 201 and this body differ from every first answer in firstCalls(), so a result left over
// from the first call cannot pass for the second.
const QByteArray kSecond = "HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\nsecond";

class AfterFirstCall : public testing::TestWithParam<int> {};

TEST_P(AfterFirstCall, SecondRequestReachesTheServerAndReportsItsOwnResult) {
  const FirstCall c = firstCalls().at(GetParam());
  ScriptPeer peer;
  // The script has a second "conn" before the second "expect": in every row, the next request has
  // to arrive on a new connection.
  ASSERT_TRUE(peer.start("conn\nexpect\n" + c.script + "conn\nexpect\n" + send(kSecond)));
  QHttp http;
  Recorder rec(&http);
  http.setHost(QStringLiteral("127.0.0.1"), peer.port);
  http.get(QStringLiteral("/first"));
  // As a blocking caller does: a nested loop that ends with done(), then,
  // after a success, one that ends with the close the server makes behind
  // the answer; the second request is queued right after, before the engine
  // has run any step it left queued.
  bool firstError = false;
  int firstStatus = 0;
  {
    QEventLoop loop;
    // The status is copied inside done(), before another request can replace lastResponse(). The
    // loop is the context object, so this connection ends with the block and the second request's
    // done() cannot reach it.
    QObject::connect(&http, &QHttp::done, &loop, [&](bool err) {
      firstError = err;
      firstStatus = http.lastResponse().statusCode();
      loop.exit();
    });
    // The caller gives up once the server holds the request.
    QTimer poll;
    // Aborting only after the peer has recorded a request makes the failure hit a request already
    // sent, not one still connecting. The timer stops first so that abort() runs once.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (!peer.requests().isEmpty()) {
        poll.stop();
        http.abort();
      }
    });
    if (c.abortIt)
      poll.start(10);
    // If this limit ends the loop, firstError stays false and firstStatus stays 0, so a failing
    // row misses its expected error and a succeeding row its expected status.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
  }
  EXPECT_EQ(firstError, c.fails);
  if (!c.fails) {
    EXPECT_EQ(firstStatus, c.status);
    QEventLoop loop;
    QObject::connect(&http, &QHttp::stateChanged, &loop, [&](int s) {
      if (s == QHttp::Closing)
        loop.exit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    // Checked after the signal is connected: if the engine has already left Connected, the change
    // to Closing may be past and the loop would wait out its full ten seconds.
    if (http.state() == QHttp::Connected)
      loop.exec();
  }
  // The first answer may have left bytes such as "abc" here, and the check below wants exactly
  // "second".
  rec.body.clear();
  const int second = http.get(QStringLiteral("/second"));
  // The recorder was attached before the first call, whose done() counts as number one.
  ASSERT_TRUE(rec.waitDone(2));
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.finished.last(), second);
  EXPECT_EQ(http.lastResponse().statusCode(), 201);
  EXPECT_EQ(rec.body, "second");
  const QList<QByteArray> reqs = peer.requests();
  // Exactly two, so a first request sent again also fails the test; the size must hold before
  // reqs[1] is read.
  ASSERT_EQ(reqs.size(), 2);
  EXPECT_TRUE(reqs[1].startsWith("GET /second ")) << reqs[1].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, AfterFirstCall, testing::Range(0, int(firstCalls().size())),
                         [](const testing::TestParamInfo<int> &info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "time-out" becomes "time_out".
                           QString s = QString::fromLatin1(firstCalls().at(info.param).name);
                           return s.replace(QLatin1Char(' '), QLatin1Char('_'))
                               .replace(QLatin1Char('-'), QLatin1Char('_'))
                               .toStdString();
                         });

} // namespace

// ---- published parser cases ------------------------------------------------

namespace {

struct ParserCase {
  QString name;
  QByteArray raw;
  int status = 0;
  QByteArray body;
  // True when the second request must travel on the same connection, false when the server closes
  // after the answer.
  bool keep = false;
};

// Turns the escapes of the data file into bytes: \r, \n and \x with two hex digits, so \x41 gives
// "A". Any other escaped character stands for itself, which makes a double backslash one
// backslash. A lone backslash at the end is kept, and \x with fewer than two characters after it
// yields a plain "x".
QByteArray unescape(const QByteArray &in) {
  QByteArray out;
  for (int i = 0; i < in.size(); ++i) {
    const char c = in.at(i);
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    const char e = in.at(++i);
    if (e == 'r')
      out += '\r';
    else if (e == 'n')
      out += '\n';
    else if (e == 'x' && i + 2 < in.size()) {
      // Here i is at the "x"; adding 2 moves it to the last digit, and the loop's own step goes
      // past it.
      out += char(in.mid(i + 1, 2).toInt(nullptr, 16));
      i += 2;
    } else
      out += e;
  }
  return out;
}

std::vector<ParserCase> parserCases() {
  std::vector<ParserCase> out;
  QFile f(QStringLiteral(TOLVAR_SOURCE_DIR "/tests/net/http/data/parser_responses.txt"));
  // Returns nothing at all, not even the two cases added below, so IsRead fails when the file
  // cannot be opened.
  if (!f.open(QIODevice::ReadOnly))
    return out;
  ParserCase c;
  for (const QByteArray &line : f.readAll().split('\n')) {
    // Only the first space separates key from value; later spaces belong to the value. "case"
    // starts a fresh record, repeated "raw" lines add up, and "end" stores the record. Lines with
    // other keys, blank ones included, are ignored.
    const int sp = line.indexOf(' ');
    const QByteArray key = sp < 0 ? line : line.left(sp);
    const QByteArray value = sp < 0 ? QByteArray() : line.mid(sp + 1);
    if (key == "case")
      c = ParserCase(), c.name = QString::fromUtf8(value);
    else if (key == "raw")
      c.raw += unescape(value);
    else if (key == "status")
      c.status = value.toInt();
    else if (key == "body")
      c.body = unescape(value);
    else if (key == "keep")
      c.keep = value == "yes";
    else if (key == "end")
      out.push_back(c);
  }
  // Our own: stray line ends where a status line belongs.
  out.push_back({QStringLiteral("stray line end after a body"),
                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nA\r\n", 200, "A", true});
  out.push_back({QStringLiteral("stray line end after 100 Continue"),
                 "HTTP/1.1 100 Continue\r\n\r\n\r\nHTTP/1.1 404 Not Found\r\n"
                 "Content-Length: 3\r\n\r\nnop",
                 404, "nop", false});
  return out;
}

// Case number times two; odd numbers deliver the answer in pieces of 3 bytes.
class ParserCases : public testing::TestWithParam<int> {};

// An empty list would leave ParserCases with no tests to run, so the minimum is checked on its
// own.
TEST(ParserCaseFile, IsRead) { EXPECT_GE(parserCases().size(), size_t(20)); }

TEST_P(ParserCases, AnswerIsReadAndTheConnectionStaysInStep) {
  const std::vector<ParserCase> all = parserCases();
  ASSERT_LT(size_t(GetParam() / 2), all.size());
  // Parameters 6 and 7 both pick case 3, first whole and then in pieces.
  const ParserCase c = all.at(size_t(GetParam() / 2));
  const bool pieces = GetParam() % 2 == 1;
  SCOPED_TRACE(c.name.toStdString() + (pieces ? " in pieces" : " whole"));
  QByteArray script = "conn\nexpect\n";
  script += pieces ? "sendpieces 3 " + esc(c.raw) + "\n" : send(c.raw);
  // Without keep, the server closes and accepts another connection before it expects the second
  // request.
  script += c.keep ? QByteArray() : QByteArray("close\nconn\n");
  script += "expect\n" + send(kSecond);
  ScriptPeer peer;
  ASSERT_TRUE(peer.start(script));
  QHttp http;
  Recorder rec(&http);
  http.setHost(QStringLiteral("127.0.0.1"), peer.port);
  QBuffer first, second;
  http.get(QStringLiteral("/first"), &first);
  // Both requests are queued before the event loop runs, so bytes misread at the end of the first
  // answer would disturb the second.
  http.get(QStringLiteral("/second"), &second);
  // One done() covers both requests, since it comes when the queue is empty.
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // One entry per request: an interim 100 Continue must not show up as a status of its own.
  EXPECT_EQ(rec.statuses, (QList<int>{c.status, 201}));
  EXPECT_EQ(first.data(), c.body);
  EXPECT_EQ(second.data(), "second");
  // The connection number of each request: {1, 1} means reused, {1, 2} means the second one needed
  // a new connection.
  EXPECT_EQ(peer.connections(), c.keep ? (QList<int>{1, 1}) : (QList<int>{1, 2}));
}

INSTANTIATE_TEST_SUITE_P(Published, ParserCases, testing::Range(0, int(parserCases().size()) * 2));

} // namespace
