// The engine against the scripted peer: request bytes, every framing at every
// split, premature closes, broken framing, interim answers, huge headers,
// silence, bounded retries and where credentials may go.

#include <gtest/gtest.h>

#include <QAuthenticator>
#include <QBuffer>
#include <QFile>
#include <QNetworkProxy>

#include "net/http/qhttp.h"
#include "tests/kit/child_process.h"
#include "tests/kit/memory_probe.h"
#include "tests/kit/real_peers.h"
#include "tests/net/http/test_qhttp_util.h"

using qhttptest::esc;
using qhttptest::headerLines;
using qhttptest::Recorder;
using qhttptest::ScriptPeer;

namespace {

// A script is plain text made of one directive per line, while raw answers contain CR LF and blank
// lines, so the bytes pass through esc before they are placed on the directive's line.
QByteArray send(const QByteArray &raw) { return "send " + esc(raw) + "\n"; }

// The stock good answer. Its length of 5 matches "hello" exactly, so a kept connection has nothing
// left over when the next answer starts.
const QByteArray kOk5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

class ScriptTest : public testing::Test {
protected:
  // Returns the outcome instead of asserting, because a fatal gtest assertion only compiles in a
  // void function. Callers wrap it in ASSERT_TRUE so that a test stops before it waits for a peer
  // that is not there.
  bool startPeer(const QByteArray &script) {
    const bool ok = peer.start(script);
    EXPECT_TRUE(ok) << "scripted peer did not start";
    return ok;
  }
  // Call this after startPeer, since peer.port is read here. The returned id belongs to the queued
  // host operation, which has started and finished signals of its own and so shows up in the
  // recorded lists.
  int useHost() { return http.setHost(QStringLiteral("127.0.0.1"), peer.port); }

  // Declaration order matters: rec is built on the address of http, so http has to come first, and
  // members are destroyed in reverse, which takes rec away before the engine it watches.
  ScriptPeer peer;
  QHttp http;
  Recorder rec{&http};
};

// ---- request bytes ----------------------------------------------------------

TEST_F(ScriptTest, RequestBytesOfTheQueueOperations) {
  // A single "conn" followed by five exchanges means all five requests have to arrive on one kept
  // connection.
  QByteArray script = "conn\n";
  for (int i = 0; i < 5; ++i)
    script += "expect\n" + send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(startPeer(script));
  useHost();
  http.get(QStringLiteral("/a/b.txt"));
  http.post(QStringLiteral("/a/b.txt"), QByteArray("hello"));
  // An empty body still counts as a body: the expected bytes carry "content-length: 0", while the
  // GET and HEAD requests carry no length line at all.
  http.post(QStringLiteral("/empty"), QByteArray());
  http.head(QStringLiteral("/h"));
  // The path is left null on purpose. A header object passed to request() goes out nearly as
  // given: no Connection or Host line is added, only the root path and the length of the two body
  // bytes.
  QHttpRequestHeader own(QStringLiteral("PUT"), QString());
  own.setValue(QStringLiteral("X-Own"), QStringLiteral("1"));
  http.request(own, QByteArray("xy"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();

  // The peer's port is not 80, so the Host line has to name it.
  const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(peer.port);
  const QList<QByteArray> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5);
  // Whole requests are compared, so the order of header lines and the case of their names are
  // pinned too: the length line that the engine adds is in lower case and comes last.
  EXPECT_EQ(reqs[0], "GET /a/b.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n" + host + "\r\n\r\n");
  EXPECT_EQ(reqs[1], "POST /a/b.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n" + host +
                         "\r\ncontent-length: 5\r\n\r\nhello");
  EXPECT_EQ(reqs[2], "POST /empty HTTP/1.1\r\nConnection: Keep-Alive\r\n" + host +
                         "\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(reqs[3], "HEAD /h HTTP/1.1\r\nConnection: Keep-Alive\r\n" + host + "\r\n\r\n");
  // The caller's own header: the empty path is mended, no Host line added.
  EXPECT_EQ(reqs[4], "PUT / HTTP/1.1\r\nX-Own: 1\r\ncontent-length: 2\r\n\r\nxy");
}

TEST_F(ScriptTest, EmptyPathWarnsOnceAndAsksForRoot) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(kOk5)));
  useHost();
  // The list is static because only a lambda without captures converts to the function pointer
  // that qInstallMessageHandler takes, and such a lambda can still reach a static.
  static QStringList warnings;
  // A static outlives the test body, so a repeated run in the same process would otherwise start
  // with the warnings of the run before.
  warnings.clear();
  const QtMessageHandler old = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext &, const QString &m) { warnings << m; });
  http.get(QString());
  // The old handler returns straight after get(), before the event loop runs. The warning must
  // therefore come from the call itself and not from the later sending, and unrelated messages
  // stay out of the list.
  qInstallMessageHandler(old);
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(warnings,
            QStringList{QStringLiteral("QHttp: empty path requested is invalid -- using '/'")});
  ASSERT_EQ(peer.requests().size(), 1);
  EXPECT_TRUE(peer.requests()[0].startsWith("GET / HTTP/1.1\r\n"));
}

// Checks when the Host line names the port. For plain HTTP, 8080 is written and 80 is left out,
// and 0 behaves like 80. For HTTPS the port is written even when it is the usual 443, and 0
// becomes 443.
TEST(QHttpHostLine, PortRules) {
  // Read from the request as it is being sent; the connection attempt to
  // localhost is cut off at once.
  struct Row {
    QHttp::ConnectionMode mode;
    quint16 port;
    const char *host;
  };
  const Row rows[] = {{QHttp::ConnectionModeHttp, 8080, "localhost:8080"},
                      {QHttp::ConnectionModeHttp, 80, "localhost"},
                      {QHttp::ConnectionModeHttp, 0, "localhost"},
                      {QHttp::ConnectionModeHttps, 0, "localhost:443"},
                      {QHttp::ConnectionModeHttps, 443, "localhost:443"}};
  for (const Row &row : rows) {
    QHttp http;
    Recorder rec(&http);
    QString seen;
    QObject::connect(&http, &QHttp::stateChanged, [&](int s) {
      // By the time the engine reports Connecting, the request header is complete and can be read
      // through currentRequest(). Aborting right here means that no server has to listen on these
      // ports.
      if (s == QHttp::Connecting) {
        seen = http.currentRequest().value(QStringLiteral("Host"));
        http.abort();
      }
    });
    // Both overloads of setHost get used: the rows with ports 8080 and 80 take the one without a
    // mode, and the two HTTPS rows and the plain row with port 0 take the one with it.
    if (row.mode == QHttp::ConnectionModeHttps || row.port == 0)
      http.setHost(QStringLiteral("localhost"), row.mode, row.port);
    else
      http.setHost(QStringLiteral("localhost"), row.port);
    http.get(QStringLiteral("/x"));
    // The abort makes the run end with an error, which is expected here, so only the arrival of
    // done is checked.
    ASSERT_TRUE(rec.waitDone());
    EXPECT_EQ(seen, QLatin1String(row.host)) << "port " << row.port;
  }
}

// Three exchanges on one proxy connection: a 407, the same request repeated with the login, then a
// request for another port of the host. The third gets its 200 at once, so changing the target
// must not need a new connection to the proxy.
TEST_F(ScriptTest, ThroughACachingProxyTheRequestCarriesTheAbsoluteUrl) {
  QByteArray script =
      "conn\nexpect\n" +
      send("HTTP/1.1 407 Proxy Authentication Required\r\n"
           "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 3\r\n\r\nno!") +
      "expect\n" + send(kOk5) + "expect\n" + send(kOk5);
  ASSERT_TRUE(startPeer(script));
  // An HTTP proxy without TLS becomes a caching proxy: absolute URLs to it.
  http.setProxy(QStringLiteral("127.0.0.1"), peer.port, QStringLiteral("pu"), QStringLiteral("pp"));
  http.setHost(QStringLiteral("localhost"), 8080);
  http.get(QStringLiteral("/a/b.txt"));
  http.setHost(QStringLiteral("localhost"), 80);
  http.get(QStringLiteral("/"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // Two bodies of "hello" and nothing else: the "no!" that came with the 407 has to be read off
  // the connection without reaching the caller.
  EXPECT_EQ(rec.body, "hellohello");
  EXPECT_EQ(rec.statuses, (QList<int>{200, 200})); // no signal for the 407

  const QList<QByteArray> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3);
  EXPECT_EQ(reqs[0], "GET http://localhost:8080/a/b.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                     "Host: localhost:8080\r\nProxy-Connection: keep-alive\r\n\r\n");
  // The resend repeats the first request byte for byte and appends this one line, the Base64 form
  // of "pu:pp".
  const QByteArray answer = "Proxy-Authorization: Basic " + QByteArray("pu:pp").toBase64();
  EXPECT_EQ(reqs[1], "GET http://localhost:8080/a/b.txt HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                     "Host: localhost:8080\r\nProxy-Connection: keep-alive\r\n" +
                         answer + "\r\n\r\n");
  EXPECT_TRUE(reqs[2].startsWith("GET http://localhost/ HTTP/1.1\r\n")) << reqs[2].constData();
  EXPECT_TRUE(headerLines(reqs[2]).contains("Host: localhost"));
}

// ---- framings at every split --------------------------------------------------

struct Framing {
  // This becomes part of the test name once spaces are replaced by underscores. Apart from spaces
  // it may hold only ASCII letters, digits and underscores, and it has to be unique, or gtest
  // rejects the name.
  const char *name;
  QByteArray response;
  QByteArray body;
  // Send HEAD instead of GET. The answer may then announce 1234 bytes that do not follow, and the
  // engine must not wait for them, or the next answer on the connection would be eaten as body.
  bool head = false;
  bool closes = false; // the peer's close ends the body
};

// The list is built anew on each call, since it is needed both while the tests are being
// registered and inside each test. The chunked row packs in a chunk extension, a trailer line and
// a chunk of hex E, that is 14 bytes: 3 for " in", 4 for the two line ends and 7 for "chunks.".
QList<Framing> framings() {
  return {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-A: b\r\n\r\nhello world",
       "hello world"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n"
       "E\r\n in\r\n\r\nchunks.\r\n0\r\nT: v\r\n\r\n",
       "Wikipedia in\r\n\r\nchunks."},
      {"interim then final",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"no content", "HTTP/1.1 204 No Content\r\nX-A: b\r\n\r\n", ""},
      {"head with length", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", "", true},
      {"delimited by close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nto the end",
       "to the end", false, true},
  };
}

// The parameter is an index into framings(), not a split position; a single test walks through all
// splits of its framing.
class EverySplit : public testing::TestWithParam<int> {};

// Sends the same answer once for each place where it can be cut in two. The "length" row has 58
// bytes, so k runs from 0 to 58: 59 requests, 60 finished operations including the host one, and
// 59 status signals.
TEST_P(EverySplit, EngineReadsTheSameAnswer) {
  const Framing f = framings().at(GetParam());
  SCOPED_TRACE(f.name);
  const int n = f.response.size();
  // Kept connections take all splits on one connection; close-delimited
  // answers need one connection each.
  QByteArray script;
  // Both ends are included: k = 0 and k = n leave one part empty, which covers the undivided
  // answer.
  for (int k = 0; k <= n; ++k) {
    if (k == 0 || f.closes)
      script += "conn\n";
    script += "expect\nsendsplit " + QByteArray::number(k) + ' ' + esc(f.response) + "\n";
  }
  ScriptPeer peer;
  ASSERT_TRUE(peer.start(script));
  QHttp http;
  Recorder rec(&http);
  const int hostId = http.setHost(QStringLiteral("127.0.0.1"), peer.port);
  // The buffers are held by pointer so that their addresses stay valid while the vector grows, as
  // the engine keeps using them until the run ends. Each request gets its own, so a wrong body can
  // be traced to its split.
  std::vector<std::unique_ptr<QBuffer>> bodies;
  for (int k = 0; k <= n; ++k) {
    // The buffer is handed over unopened. A QBuffer takes no data while closed, so the body
    // arrives only if the engine opens it.
    bodies.push_back(std::make_unique<QBuffer>());
    if (f.head)
      http.head(QStringLiteral("/split"));
    else
      http.get(QStringLiteral("/split"), bodies.back().get());
  }
  // All requests are queued before the loop runs, so they make up one run that ends with one done.
  // The wait is longer here because the run holds dozens of exchanges.
  ASSERT_TRUE(rec.waitDone(1, 30000));
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // The host operation finishes like a request does, hence n + 2 for n + 1 requests.
  ASSERT_EQ(rec.finished.size(), n + 2);
  EXPECT_EQ(rec.finished.first(), hostId);
  for (int k = 0; k <= n; ++k)
    ASSERT_EQ(bodies[k]->data(), f.body) << "split at " << k;
  EXPECT_EQ(rec.statuses.size(), n + 1); // interim answers give no signal
  EXPECT_FALSE(rec.statuses.contains(100));
}

// The range is worked out during static initialisation, which is why framings() is a function and
// does not depend on a list object being ready.
INSTANTIATE_TEST_SUITE_P(Framings, EverySplit, testing::Range(0, int(framings().size())),
                         [](const testing::TestParamInfo<int> &info) {
                           QString s = QString::fromLatin1(framings().at(info.param).name);
                           return s.replace(QLatin1Char(' '), QLatin1Char('_')).toStdString();
                         });

// The sharpest form of splitting: each line end, chunk size and chunk body arrives in pieces, so
// the parser has to keep its place between any two bytes.
TEST_F(ScriptTest, OneByteAtATime) {
  ASSERT_TRUE(startPeer("conn\nexpect\nsendbytes " +
                        esc("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n") +
                        "\nexpect\n" + send(kOk5)));
  useHost();
  http.get(QStringLiteral("/"));
  http.get(QStringLiteral("/")); // same connection: nothing of the first answer left over
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "abcdehello");
}

// ---- broken answers -----------------------------------------------------------

struct Broken {
  const char *name;
  QByteArray script; // after "conn\nexpect\n"
  QHttp::Error error;
  const char *text;
};

// A body that ends too early gives WrongContentLength for both length and chunked framing, and the
// text tells them apart. A close inside the header gives UnexpectedClose instead, and bytes that
// cannot be a response header give InvalidResponseHeader.
QList<Broken> brokenAnswers() {
  const QByteArray te = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {"length body cut short",
       send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello") + "close\n",
       QHttp::WrongContentLength, "Wrong content length"},
      {"chunked body cut short", send(te + "5\r\nhel") + "close\n", QHttp::WrongContentLength,
       "Invalid HTTP chunked body"},
      {"chunked body without last chunk", send(te + "5\r\nhello\r\n") + "close\n",
       QHttp::WrongContentLength, "Invalid HTTP chunked body"},
      {"header cut short", send("HTTP/1.1 200 OK\r\nContent-") + "close\n", QHttp::UnexpectedClose,
       "Server closed connection unexpectedly"},
      {"negative chunk size", send(te + "-5\r\nhello\r\n0\r\n\r\n") + "silence\n",
       QHttp::WrongContentLength, "Invalid HTTP chunked body"},
      {"chunk size not a number", send(te + "xyz\r\nhello\r\n0\r\n\r\n") + "silence\n",
       QHttp::WrongContentLength, "Invalid HTTP chunked body"},
      {"chunk not ended by CRLF", send(te + "5\r\nhelloXX0\r\n\r\n") + "silence\n",
       QHttp::WrongContentLength, "Invalid HTTP chunked body"},
      {"negative content length",
       send("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc") + "silence\n",
       QHttp::WrongContentLength, "Wrong content length"},
      {"content length not a number",
       send("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc") + "silence\n",
       QHttp::WrongContentLength, "Wrong content length"},
      {"two different content lengths",
       send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde") + "silence\n",
       QHttp::WrongContentLength, "Wrong content length"},
      {"header block too large",
       send("HTTP/1.1 200 OK\r\n") + "repeat 2000 " +
           esc("X-Filler: 0123456789012345678901234567890123456789\r\n") + "\nsilence\n",
       QHttp::InvalidResponseHeader, "Invalid HTTP response header"},
      {"status line not HTTP", send("SSH-2.0-OpenSSH\r\n\r\n") + "silence\n",
       QHttp::InvalidResponseHeader, "Invalid HTTP response header"},
  };
}

// The parameter is an index into brokenAnswers().
class BrokenAnswer : public testing::TestWithParam<int> {};

// Queues a second request behind the broken one, to check that a failure clears the queue as well
// as ending the current request.
TEST_P(BrokenAnswer, FailsTheRequestAndClosesTheConnection) {
  const Broken b = brokenAnswers().at(GetParam());
  ScriptPeer peer;
  ASSERT_TRUE(peer.start("conn\nexpect\n" + b.script));
  QHttp http;
  Recorder rec(&http);
  const int hostId = http.setHost(QStringLiteral("127.0.0.1"), peer.port);
  const int id = http.get(QStringLiteral("/broken"));
  http.get(QStringLiteral("/dropped"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_TRUE(rec.lastDoneError);
  EXPECT_EQ(http.error(), b.error);
  EXPECT_EQ(http.errorString(), QLatin1String(b.text));
  // One failure, the queued request dropped without a signal of its own.
  EXPECT_EQ(rec.finished, (QList<int>{hostId, id}));
  EXPECT_EQ(rec.doneCount, 1);
  // The socket may still be closing when done arrives, so the loop runs a little longer before the
  // state is checked.
  qhttptest::spin(50);
  EXPECT_EQ(http.state(), QHttp::Unconnected);
}

// The name rule of the framings suite holds here too: after the spaces are replaced, only letters,
// digits and underscores may be left.
INSTANTIATE_TEST_SUITE_P(Answers, BrokenAnswer, testing::Range(0, int(brokenAnswers().size())),
                         [](const testing::TestParamInfo<int> &info) {
                           QString s = QString::fromLatin1(brokenAnswers().at(info.param).name);
                           return s.replace(QLatin1Char(' '), QLatin1Char('_')).toStdString();
                         });

// The first three answers must be read by Content-Length: two only contain the word "chunked"
// inside a longer one, and the third lists it before gzip. The fourth ends with "Chunked", so case
// must not matter, and its "zz" is passed on without being unpacked. All four share a connection,
// so one misread answer would also spoil those after it.
TEST_F(ScriptTest, ChunkedOnlyAsTheFinalTransferCoding) {
  QByteArray script = "conn\n";
  script +=
      "expect\n" +
      send("HTTP/1.1 200 OK\r\nTransfer-Encoding: notchunked\r\nContent-Length: 5\r\n\r\nhello");
  script +=
      "expect\n" +
      send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedchunked\r\nContent-Length: 3\r\n\r\nabc");
  script +=
      "expect\n" +
      send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nxy");
  script += "expect\n" +
            send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n");
  ASSERT_TRUE(startPeer(script));
  useHost();
  for (int i = 0; i < 4; ++i)
    http.get(QStringLiteral("/te"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // The four bodies in order: "hello", "abc", "xy" and "zz".
  EXPECT_EQ(rec.body, "helloabcxyzz");
}

TEST_F(ScriptTest, RequestWithoutAnyAnswerIsRetriedTwiceThenFails) {
  // The server takes the request and hangs up, three times.
  ASSERT_TRUE(startPeer("conn\nexpect\nclose\nconn\nexpect\nclose\nconn\nexpect\nclose\n"));
  useHost();
  // Nothing of an answer has arrived when the connection drops, so the request is sent again: one
  // first try and two repeats make the three requests counted below.
  http.get(QStringLiteral("/lost"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_TRUE(rec.lastDoneError);
  EXPECT_EQ(http.error(), QHttp::UnexpectedClose);
  EXPECT_EQ(peer.requests().size(), 3);
}

// The drop is found only when /2 is due, and that has to be repaired without an error and without
// repeating /1, whose answer is already complete.
TEST_F(ScriptTest, LostKeptConnectionIsReopenedForTheNextRequest) {
  // The server closes the kept connection after the first answer; the second
  // request goes out again on a new one.
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(kOk5) + "close\nconn\nexpect\n" + send(kOk5)));
  useHost();
  http.get(QStringLiteral("/1"));
  http.get(QStringLiteral("/2"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "hellohello");
}

// A Content-Length is only the server's word: with 500 MB announced, the room
// taken follows the bytes that came (3 bytes, or 8 MiB before the server
// stops), never the announced length.
TEST_F(ScriptTest, AnnouncedLengthIsNotReservedBeforeTheBody) {
  // The death test below runs its statement in a child process. The thread-safe style starts that
  // child afresh instead of continuing from a bare fork, which matters once a process has threads.
  kit::useThreadsafeDeathTests();
  // The header is sent apart from the body, so the engine knows the announced length before it has
  // any of the data.
  const QByteArray head = send("HTTP/1.1 200 OK\r\nContent-Length: 500000000\r\n\r\n");
  const struct {
    const char *name;
    // The body is a script fragment, not raw bytes: 8192 repeats of 1024 bytes are exactly 8 MiB.
    QByteArray body;
  } sent[] = {{"3 bytes", send("abc")}, {"8 MiB", "repeat 8192 " + QByteArray(1024, 'x') + "\n"}};
  for (const auto &c : sent) {
    for (const bool toBuffer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) +
                   (toBuffer ? " into a QBuffer" : " into the engine's queue"));
      EXPECT_EXIT(kit::exitWithinBudget(
                      64 << 20,
                      [&] {
                        // The peer is started inside the statement because it has to live in the
                        // child. The pause gives the engine time to take in the bytes before the
                        // close ends the body short.
                        if (!peer.start("conn\nexpect\n" + head + c.body + "pause 200\nclose\n"))
                          throw 3;
                        useHost();
                        QBuffer buffer;
                        buffer.open(QIODevice::WriteOnly);
                        http.get(QStringLiteral("/big"), toBuffer ? &buffer : nullptr);
                        // The run has to end with an error, as far fewer bytes came than were
                        // announced. Different numbers are thrown so that a peer that did not
                        // start can be told from a run that went wrong.
                        if (!rec.waitDone() || !rec.lastDoneError)
                          throw 4;
                      },
                      [&] { peer.stop(); }),
                  testing::ExitedWithCode(0), "");
    }
  }
}

// Large bodies arrive whole and unchanged into the queue (read only at the
// end) and into a QBuffer while the room grows under them.
TEST_F(ScriptTest, LargeBodyArrivesWholeWhileTheRoomGrows) {
  const int pieces = 20 * 1024; // 20 MiB: past several growth steps
  // Each piece is 1024 bytes, so 20,480 of them make 20,971,520 bytes. The line end inside each
  // piece lets a shifted or lost stretch show up in the comparison.
  const QByteArray piece = QByteArray(1023, 'a') + '\n';
  for (const bool toBuffer : {false, true}) {
    SCOPED_TRACE(toBuffer ? "into a QBuffer" : "into the engine's queue");
    ASSERT_TRUE(startPeer("conn\nexpect\n" +
                          send("HTTP/1.1 200 OK\r\nContent-Length: " +
                               QByteArray::number(pieces * piece.size()) + "\r\n\r\n") +
                          "repeat " + QByteArray::number(pieces) + " " + esc(piece) + "\n"));
    // A separate engine without a Recorder is used so that nothing reads from the queue before the
    // request has finished; the whole body has to gather there first.
    QHttp engine;
    engine.setHost(QStringLiteral("127.0.0.1"), peer.port);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QByteArray got;
    // failed starts as true, so the result counts as good only after done has reported it.
    bool finished = false, failed = true;
    QObject::connect(&engine, &QHttp::requestFinished, [&](int, bool err) {
      // The host operation raises this signal too, with nothing to read. With a QBuffer as the
      // destination the queue stays empty as well, and got is filled after the loop.
      if (!err && engine.bytesAvailable() > 0)
        got = engine.readAll();
    });
    QObject::connect(&engine, &QHttp::done, [&](bool err) {
      failed = err;
      finished = true;
    });
    engine.get(QStringLiteral("/large"), toBuffer ? &buffer : nullptr);
    QElapsedTimer t;
    t.start();
    // Each pass waits at most about 50 ms, so the limit of 20 seconds is looked at even when no
    // events come in.
    while (!finished && t.elapsed() < 20000)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    ASSERT_TRUE(finished);
    EXPECT_FALSE(failed) << engine.errorString().toStdString();
    if (toBuffer)
      got = buffer.data();
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two bodies of 20 MiB.
    EXPECT_TRUE(got == piece.repeated(pieces)) << "got " << got.size() << " bytes";
    // The fixture's peer is used again in the second pass with a new script, so the first run is
    // ended here.
    peer.stop();
  }
}

TEST_F(ScriptTest, AbortWhileTheServerIsSilent) {
  ASSERT_TRUE(startPeer("conn\nexpect\nsilence\n"));
  const int hostId = useHost();
  const int id = http.get(QStringLiteral("/silent"));
  // After 300 ms the request is out and the engine is waiting for the answer. The timer is tied to
  // http, so it cannot call into an engine that is already gone.
  QTimer::singleShot(300, &http, &QHttp::abort);
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(http.error(), QHttp::Aborted);
  EXPECT_EQ(http.errorString(), QLatin1String("Request aborted"));
  // The host operation had already succeeded and keeps its result of 0; only the request under way
  // reports an error, and a single done closes the run.
  EXPECT_EQ(rec.signalsOnly(),
            (QStringList{QStringLiteral("started %1").arg(hostId),
                         QStringLiteral("finished %1 0").arg(hostId),
                         QStringLiteral("started %1").arg(id),
                         QStringLiteral("finished %1 1").arg(id), QStringLiteral("done 1")}));
  qhttptest::spin(50);
  // Reading is missing from the list because not one byte of an answer came. The Unconnected state
  // can follow after done, hence the short spin before this.
  EXPECT_EQ(rec.states,
            (QList<int>{QHttp::Connecting, QHttp::Sending, QHttp::Closing, QHttp::Unconnected}));
}

// ---- interim answers and held-back bodies ----------------------------------------

TEST_F(ScriptTest, HeldBackBodyGoesOutAfterContinue) {
  ASSERT_TRUE(startPeer("conn\nexpect-head\npause 300\n" + send("HTTP/1.1 100 Continue\r\n\r\n") +
                        "expect-body\n" + send(kOk5)));
  useHost();
  QBuffer body;
  body.setData(QByteArray(9000, 'b'));
  QHttpRequestHeader h(QStringLiteral("POST"), QStringLiteral("/up"));
  // The value is written with a capital C here and the name in lower case in the next test, so
  // neither may be matched by case.
  h.setValue(QStringLiteral("Expect"), QStringLiteral("100-Continue"));
  QList<int> totals;
  QObject::connect(&http, &QHttp::dataSendProgress, [&](int, int total) { totals << total; });
  QElapsedTimer t;
  t.start();
  http.request(h, &body);
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_LT(t.elapsed(), 1800); // released by the 100, not by the timer
  EXPECT_EQ(rec.body, "hello");
  ASSERT_FALSE(totals.isEmpty());
  const QByteArray head = h.toString().toLatin1();
  // The total counts the header, the length line that the engine adds and the body: 22 bytes for
  // "content-length: 9000" with its line end plus 9000, so 9022 more than the caller's header
  // text.
  EXPECT_EQ(totals.last(), int(head.size() + QByteArray("content-length: 9000\r\n").size() + 9000));
}

// This peer reads the full request before it answers and sends no 100. Without a time limit on the
// engine's side both ends would wait for each other.
TEST_F(ScriptTest, HeldBackBodyGoesOutAfterTheWaitWithoutContinue) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(kOk5)));
  useHost();
  QBuffer body;
  body.setData("0123456789");
  QHttpRequestHeader h(QStringLiteral("POST"), QStringLiteral("/up"));
  h.setValue(QStringLiteral("expect"), QStringLiteral("100-continue"));
  QElapsedTimer t;
  t.start();
  http.request(h, &body);
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // The engine waits about two seconds. The bound sits a little lower to allow for timer
  // precision, and the test before this one demands less than 1800 ms, so the two cannot both pass
  // on the same path.
  EXPECT_GE(t.elapsed(), 1900);
  ASSERT_EQ(peer.requests().size(), 1);
  EXPECT_TRUE(peer.requests()[0].endsWith("\r\n\r\n0123456789"));
}

// Once a final answer has come, the wait has to be cancelled along with the body. If the timer
// were left running, it would send the body after about two seconds, into a connection that is
// still being read.
TEST_F(ScriptTest, FinalAnswerWhileTheBodyIsHeldBackStopsIt) {
  ASSERT_TRUE(startPeer("conn\nexpect-head\n" +
                        send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n") +
                        "drain 2400\n"));
  useHost();
  QBuffer body;
  body.setData("never sent");
  QHttpRequestHeader h(QStringLiteral("POST"), QStringLiteral("/up"));
  h.setValue(QStringLiteral("Expect"), QStringLiteral("100-continue"));
  http.request(h, &body);
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(http.lastResponse().statusCode(), 417);
  // Longer than the peer's 2400 ms of draining, which in turn is longer than the engine's wait, so
  // a late body would have been caught and recorded by now.
  qhttptest::spin(2600);
  const QList<QByteArray> reqs = peer.requests();
  // The first entry is the header and the second is whatever the draining collected.
  ASSERT_EQ(reqs.size(), 2);
  EXPECT_EQ(reqs[1], QByteArray()); // nothing came after the header
}

TEST_F(ScriptTest, DeviceBody9000GoesOutInPieces) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(kOk5)));
  useHost();
  // The alphabet does not divide the piece size, so the pieces start on different letters: A at 0,
  // O at 4096 and C at 8192. Swapped or repeated pieces would change the data.
  QByteArray data(9000, Qt::Uninitialized);
  for (int i = 0; i < data.size(); ++i)
    data[i] = char('A' + i % 26);
  // Passes reads through unchanged and notes the size asked for each time, which shows how the
  // engine splits up the body.
  struct Spy : QBuffer {
    QList<qint64> reads;
    qint64 readData(char *d, qint64 n) override {
      reads << n;
      return QBuffer::readData(d, n);
    }
  } spyBody;
  spyBody.setData(data);
  http.post(QStringLiteral("/up"), &spyBody);
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  ASSERT_EQ(peer.requests().size(), 1);
  EXPECT_TRUE(peer.requests()[0].endsWith("\r\n\r\n" + data));
  // 4096 + 4096 + 808 = 9000. The last read asks only for what is left, and there is no further
  // read to look for the end.
  EXPECT_EQ(spyBody.reads, (QList<qint64>{4096, 4096, 808}));
}

TEST_F(ScriptTest, RefusingDestinationFailsButTheConnectionStaysUsable) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(kOk5) + "expect\n" + send(kOk5) + "silence\n"));
  useHost();
  // A device that is open but fails on each write, so the error appears while the body is being
  // stored and not when the device is opened.
  struct Refusing : QIODevice {
    Refusing() { open(QIODevice::WriteOnly); }
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }
  } refusing;
  const int g = http.get(QStringLiteral("/1"), &refusing);
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(rec.finished.last(), g);
  EXPECT_EQ(http.error(), QHttp::UnknownError);
  EXPECT_EQ(http.errorString(), QLatin1String("Error writing response to device"));
  // The rest of the answer was read, so the connection serves the next request.
  qhttptest::spin(50);
  EXPECT_EQ(http.state(), QHttp::Connected);
  // No device this time: the second body goes to the recorder, which holds a single "hello"
  // because the first went to the refusing device.
  http.get(QStringLiteral("/2"));
  ASSERT_TRUE(rec.waitDone(2));
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "hello");
  // One Connecting in both runs together proves that the second request used the old connection
  // and not a new one.
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 1);
}

// The request still goes out when its body cannot be opened, but as a bare header. A length line
// would be worse than none, as the peer would wait for bytes that do not come.
TEST_F(ScriptTest, BodyDeviceThatCannotBeOpenedSendsNoBody) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(kOk5)));
  useHost();
  QFile missing(QStringLiteral("/nonexistent/dir/body.bin"));
  http.post(QStringLiteral("/up"), &missing);
  ASSERT_TRUE(rec.waitDone());
  ASSERT_EQ(peer.requests().size(), 1);
  EXPECT_FALSE(peer.requests()[0].toLower().contains("content-length"));
  EXPECT_TRUE(peer.requests()[0].endsWith("\r\n\r\n"));
}

// ---- authentication ------------------------------------------------------------

const QByteArray k401Basic = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic "
                             "realm=\"r\"\r\nContent-Length: 4\r\n\r\nnope";

TEST_F(ScriptTest, ServerChallengeOnKeptConnectionIsAnsweredOnIt) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(k401Basic) + "expect\n" + send(kOk5)));
  useHost();
  http.setUser(QStringLiteral("user"), QStringLiteral("pw"));
  http.get(QStringLiteral("/p"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // The 401 that the engine answers by itself gives no status signal; the caller sees only the
  // final 200.
  EXPECT_EQ(rec.statuses, QList<int>{200});
  EXPECT_EQ(rec.body, "hello"); // the 401's body is dropped
  const QList<QByteArray> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2);
  EXPECT_TRUE(
      headerLines(reqs[1]).contains("Authorization: Basic " + QByteArray("user:pw").toBase64()));
}

// A minimal NTLM challenge: no target name, no target information.
QByteArray minimalNtlmChallenge() {
  QByteArray challenge("NTLMSSP\0", 8);
  challenge += QByteArray::fromHex("02000000"
                                   "0000000030000000"
                                   "01000000"
                                   "0123456789abcdef"
                                   "0000000000000000"
                                   "0000000030000000");
  return challenge;
}

// Takes three requests: one without a login, one with the negotiate message and one that answers
// the challenge. NTLM ties the login to the connection, so the script has only one "conn".
TEST_F(ScriptTest, NtlmExchangeRunsOnTheKeptConnection) {
  const QByteArray challenge = minimalNtlmChallenge();
  ASSERT_EQ(challenge.size(), 48);
  ASSERT_TRUE(startPeer(
      "conn\nexpect\n" +
      send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n") +
      "expect\n" +
      send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM " + challenge.toBase64() +
           "\r\nContent-Length: 0\r\n\r\n") +
      "expect\n" + send(kOk5)));
  useHost();
  http.setUser(QStringLiteral("DOM\\user"), QStringLiteral("pw"));
  http.get(QStringLiteral("/p"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "hello");
  const QList<QByteArray> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3);
  // Negotiate, then authenticate: the message types 1 and 3.
  EXPECT_TRUE(headerLines(reqs[1]).join('\n').contains("Authorization: NTLM TlRMTVNTUAAB"));
  EXPECT_TRUE(headerLines(reqs[2]).join('\n').contains("Authorization: NTLM TlRMTVNTUAAD"));
}

// A login made on one connection is worth nothing on the next, so /2 has to begin with a negotiate
// message again. The script counts on it coming at once: the second connection has no bare 401 to
// ask for it.
TEST_F(ScriptTest, NtlmStartsAgainOnANewConnection) {
  const QByteArray challenge =
      send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM " +
           minimalNtlmChallenge().toBase64() + "\r\nContent-Length: 0\r\n\r\n");
  // The server ends the authenticated connection after the first answer.
  ASSERT_TRUE(startPeer(
      "conn\nexpect\n" +
      send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n") +
      "expect\n" + challenge + "expect\n" + send(kOk5) + "close\nconn\nexpect\n" + challenge +
      "expect\n" + send(kOk5)));
  useHost();
  int asked = 0;
  QObject::connect(&http, &QHttp::authenticationRequired,
                   [&](const QString &, quint16, QAuthenticator *) { ++asked; });
  http.setUser(QStringLiteral("DOM\\user"), QStringLiteral("pw"));
  http.get(QStringLiteral("/1"));
  http.get(QStringLiteral("/2"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "hellohello");
  // The new challenge is a normal step of the exchange and not a refusal of the login, so the
  // caller must not be asked for another one.
  EXPECT_EQ(asked, 0);
  const QList<QByteArray> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 5);
  // Three requests for /1 on the first connection and two for /2 on the second.
  EXPECT_EQ(peer.connections(), (QList<int>{1, 1, 1, 2, 2}));
  // On the new connection: negotiate, then authenticate for its own challenge.
  EXPECT_TRUE(headerLines(reqs[3]).join('\n').contains("Authorization: NTLM TlRMTVNTUAAB"));
  EXPECT_TRUE(headerLines(reqs[4]).join('\n').contains("Authorization: NTLM TlRMTVNTUAAD"));
}

TEST_F(ScriptTest, NtlmThroughAProxyRunsOnTheKeptConnection) {
  const QByteArray challenge = minimalNtlmChallenge();
  const QByteArray proxyNtlm = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: NTLM";
  ASSERT_TRUE(
      startPeer("conn\nexpect\n" + send(proxyNtlm + "\r\nContent-Length: 0\r\n\r\n") + "expect\n" +
                send(proxyNtlm + " " + challenge.toBase64() + "\r\nContent-Length: 0\r\n\r\n") +
                "expect\n" + send(kOk5)));
  // The peer is the proxy; the server behind it is never contacted.
  http.setProxy(QStringLiteral("127.0.0.1"), peer.port, QStringLiteral("DOM\\user"),
                QStringLiteral("pw"));
  // The target differs from the proxy in address and port, so the absolute URL in each request
  // shows that the proxy was asked for it.
  http.setHost(QStringLiteral("127.0.0.2"), 8080);
  http.get(QStringLiteral("/p"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "hello");
  const QList<QByteArray> reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3);
  EXPECT_EQ(peer.connections(), (QList<int>{1, 1, 1}));
  for (const QByteArray &r : reqs)
    EXPECT_TRUE(r.startsWith("GET http://127.0.0.2:8080/p HTTP/1.1\r\n")) << r.toStdString();
  EXPECT_FALSE(headerLines(reqs[0]).join('\n').contains("Proxy-Authorization"));
  EXPECT_TRUE(headerLines(reqs[1]).join('\n').contains("Proxy-Authorization: NTLM TlRMTVNTUAAB"));
  const QByteArray third = headerLines(reqs[2]).join('\n');
  const int at = third.indexOf("Proxy-Authorization: NTLM ");
  ASSERT_GE(at, 0);
  // 26 is the length of "Proxy-Authorization: NTLM ". The header lines were joined with line ends,
  // so cutting at the next one leaves just the Base64 value.
  const QByteArray type3 = QByteArray::fromBase64(third.mid(at + 26).split('\n').first());
  // The length is given because the text has zero bytes inside: 8 bytes of signature and the type
  // 3 as four bytes, lowest first.
  EXPECT_TRUE(type3.startsWith(QByteArray("NTLMSSP\0\x03\0\0\0", 12)));
  // The challenge asks for Unicode: the user name goes as UTF-16.
  EXPECT_TRUE(type3.contains(QByteArray("u\0s\0e\0r\0", 8)));
  EXPECT_FALSE(third.contains("Authorization: Basic"));
}

// The peer stays silent after its 401 instead of closing, so the engine itself has to act on
// "Connection: close", as the Closing state in the middle of the list shows. The login must
// survive the change of connection.
TEST_F(ScriptTest, ServerChallengeWithCloseIsAnsweredOnANewConnection) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" +
                        send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                             "Connection: close\r\nContent-Length: 0\r\n\r\n") +
                        "silence\nconn\nexpect\n" + send(kOk5) + "silence\n"));
  useHost();
  http.setUser(QStringLiteral("user"), QStringLiteral("pw"));
  http.get(QStringLiteral("/p"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.statuses, QList<int>{200});
  EXPECT_EQ(rec.states,
            (QList<int>{QHttp::Connecting, QHttp::Sending, QHttp::Reading, QHttp::Closing,
                        QHttp::Connecting, QHttp::Sending, QHttp::Reading, QHttp::Connected}));
}

TEST_F(ScriptTest, CredentialsFromTheSignalLeadToAResend) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(k401Basic) + "expect\n" + send(kOk5)));
  useHost();
  QString askedHost;
  quint16 askedPort = 0;
  // The handler fills in the authenticator while the signal is being emitted, and the request is
  // then repeated with it. This relies on a direct call: the engine looks at the object once the
  // handlers have returned.
  QObject::connect(&http, &QHttp::authenticationRequired,
                   [&](const QString &host, quint16 port, QAuthenticator *a) {
                     askedHost = host;
                     askedPort = port;
                     a->setUser(QStringLiteral("late"));
                     a->setPassword(QStringLiteral("given"));
                   });
  http.get(QStringLiteral("/p"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(askedHost, QLatin1String("127.0.0.1"));
  EXPECT_EQ(askedPort, peer.port);
  // value(1) gives an empty array when there was no second request, so the check fails cleanly
  // instead of reading past the end.
  EXPECT_TRUE(headerLines(peer.requests().value(1))
                  .contains("Authorization: Basic " + QByteArray("late:given").toBase64()));
}

TEST_F(ScriptTest, NoCredentialsFromTheSignalFailsTheRequest) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" + send(k401Basic) + "silence\n"));
  useHost();
  int asked = 0;
  // The handler counts but sets nothing. An untouched authenticator means that no login is to be
  // had, so the request has to fail after one question and not be sent again.
  QObject::connect(&http, &QHttp::authenticationRequired,
                   [&](const QString &, quint16, QAuthenticator *) { ++asked; });
  http.get(QStringLiteral("/p"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(http.error(), QHttp::AuthenticationRequired);
  EXPECT_EQ(http.errorString(), QLatin1String("Authentication required"));
}

// The engine has no answer to a Bearer challenge, so the error text names the method as the cause,
// unlike the text for a missing login.
TEST_F(ScriptTest, UnknownSchemeFails) {
  ASSERT_TRUE(startPeer("conn\nexpect\n" +
                        send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer x\r\n"
                             "Content-Length: 0\r\n\r\n") +
                        "silence\n"));
  useHost();
  http.get(QStringLiteral("/p"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(http.error(), QHttp::AuthenticationRequired);
  EXPECT_EQ(http.errorString(), QLatin1String("Unknown authentication method"));
}

TEST_F(ScriptTest, EndlessStaleNoncesAreBounded) {
  // Every answer claims the nonce went stale.
  QByteArray script = "conn\n";
  // The script has 20 answers ready, well above the limit checked below, so it is the engine that
  // stops and not the peer running dry.
  for (int i = 0; i < 20; ++i)
    script +=
        "expect\n" +
        send("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n" +
             QByteArray::number(i) + "\", qop=\"auth\", stale=true\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(startPeer(script));
  useHost();
  http.setUser(QStringLiteral("user"), QStringLiteral("pw"));
  http.get(QStringLiteral("/d"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(http.error(), QHttp::AuthenticationRequired);
  qhttptest::spin(50);
  const int sent = peer.requests().size();
  // At least three: the bare request, the answer to nonce n0, and one more with n1, since a stale
  // nonce does not mean a wrong password. The upper bound leaves the exact limit open but rules
  // out a loop.
  EXPECT_GE(sent, 3);
  EXPECT_LE(sent, 8);
}

TEST_F(ScriptTest, EndlessChallengesWithNewCredentialsAreBounded) {
  QByteArray script = "conn\n";
  for (int i = 0; i < 20; ++i)
    script += "expect\n" + send(k401Basic);
  ASSERT_TRUE(startPeer(script));
  useHost();
  int asked = 0;
  QObject::connect(&http, &QHttp::authenticationRequired,
                   [&](const QString &, quint16, QAuthenticator *a) {
                     // Each question gets a different user name, so the engine cannot stop merely
                     // because the same login was refused twice; it has to count its attempts.
                     a->setUser(QStringLiteral("try%1").arg(++asked));
                     a->setPassword(QStringLiteral("pw"));
                   });
  http.get(QStringLiteral("/p"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(http.error(), QHttp::AuthenticationRequired);
  // One refused login must not end the request, so the caller is asked at least twice, and the
  // limit of 8 lies well below the 20 challenges on offer.
  EXPECT_GE(asked, 2);
  EXPECT_LE(asked, 8);
}

// Both peers have the same address and differ only in port, so the port alone has to keep the
// login from going to the second one.
TEST(QHttpCredentials, GoOnlyToTheHostAndPortTheyWereGivenFor) {
  ScriptPeer first, second;
  // The script holds one challenge for two paths: /a is challenged and repeated, and /b must bring
  // the login without being asked, or it would not be seen in the third request.
  ASSERT_TRUE(first.start("conn\nexpect\n" + send(k401Basic) + "expect\n" + send(kOk5) +
                          "expect\n" + send(kOk5)));
  ASSERT_TRUE(second.start("conn\nexpect\n" + send(k401Basic) + "silence\n"));
  QHttp http;
  Recorder rec(&http);
  QStringList askedFor;
  QObject::connect(&http, &QHttp::authenticationRequired,
                   [&](const QString &h, quint16 p, QAuthenticator *) {
                     askedFor << QStringLiteral("%1:%2").arg(h).arg(p);
                   });
  http.setHost(QStringLiteral("127.0.0.1"), first.port);
  http.setUser(QStringLiteral("user"), QStringLiteral("pw"));
  http.get(QStringLiteral("/a"));
  http.get(QStringLiteral("/b"));
  http.setHost(QStringLiteral("127.0.0.1"), second.port);
  http.get(QStringLiteral("/c"));
  ASSERT_TRUE(rec.waitDone());
  // The second server asks, and nobody answers: its own challenge fails.
  EXPECT_EQ(http.error(), QHttp::AuthenticationRequired);
  // The first peer is missing from the list because setUser had already supplied its login; only
  // the second leads to a question.
  EXPECT_EQ(askedFor, QStringList{QStringLiteral("127.0.0.1:%1").arg(second.port)});
  const QByteArray auth = "Authorization: Basic " + QByteArray("user:pw").toBase64();
  ASSERT_EQ(first.requests().size(), 3);
  EXPECT_TRUE(headerLines(first.requests()[1]).contains(auth));
  EXPECT_TRUE(headerLines(first.requests()[2]).contains(auth)); // same server: sent again
  ASSERT_EQ(second.requests().size(), 1);
  // The one request to the second peer carries no login, and as the handler gives none, no repeat
  // follows.
  EXPECT_FALSE(second.requests()[0].contains("Authorization")) << second.requests()[0].constData();
}

const QByteArray k407Basic = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";

// /a through the proxy at `first` with the login pu:pp, then /b through the
// one at `second`, given only `secondUser` (no login when empty).
void getThroughTwoProxies(QHttp &http, quint16 first, quint16 second, const QString &secondUser) {
  http.setHost(QStringLiteral("localhost"), 8080);
  http.setProxy(QStringLiteral("127.0.0.1"), first, QStringLiteral("pu"), QStringLiteral("pp"));
  http.get(QStringLiteral("/a"));
  // The password is a null string in this call, whatever the user name is; the tests check that
  // the "pp" from the call above does not fill the gap.
  http.setProxy(QStringLiteral("127.0.0.1"), second, secondUser, QString());
  http.get(QStringLiteral("/b"));
}

// The second proxy answers 200 without a challenge, so its single request shows what the engine
// sends unasked.
TEST(QHttpCredentials, ProxyCredentialsStayWithTheirProxy) {
  ScriptPeer first, second;
  ASSERT_TRUE(first.start("conn\nexpect\n" + send(k407Basic) + "expect\n" + send(kOk5)));
  ASSERT_TRUE(second.start("conn\nexpect\n" + send(kOk5)));
  QHttp http;
  Recorder rec(&http);
  getThroughTwoProxies(http, first.port, second.port, QString());
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  ASSERT_EQ(first.requests().size(), 2);
  EXPECT_TRUE(first.requests()[1].contains("Proxy-Authorization: Basic"));
  ASSERT_EQ(second.requests().size(), 1);
  EXPECT_FALSE(second.requests()[0].contains("Proxy-Authorization"))
      << second.requests()[0].constData();
}

// A new proxy given only a user name never gets the password of the proxy
// before it.
TEST(QHttpCredentials, NewProxyUserGetsNoPasswordOfTheProxyBefore) {
  ScriptPeer first, second;
  ASSERT_TRUE(first.start("conn\nexpect\n" + send(k407Basic) + "expect\n" + send(kOk5)));
  // This proxy does ask for a login, which tempts the engine to combine the new user name with a
  // password that it still holds.
  ASSERT_TRUE(second.start("conn\nexpect\n" + send(k407Basic) + "expect\n" + send(kOk5)));
  QHttp http;
  Recorder rec(&http);
  getThroughTwoProxies(http, first.port, second.port, QStringLiteral("other"));
  ASSERT_TRUE(rec.waitDone());
  ASSERT_EQ(first.requests().size(), 2);
  EXPECT_TRUE(
      first.requests()[1].contains("Proxy-Authorization: Basic " + QByteArray("pu:pp").toBase64()));
  // Whether the engine tries again with an empty password is left open, so one request is enough
  // here, and the check below covers as many as were sent.
  ASSERT_GE(second.requests().size(), 1);
  for (const QByteArray &r : second.requests())
    EXPECT_FALSE(r.contains(QByteArray("other:pp").toBase64())) << r.constData();
}

} // namespace
