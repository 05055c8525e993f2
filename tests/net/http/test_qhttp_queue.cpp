// The request queue: ids, deferred starts, signal order of setting
// requests, failures that drop the queue, abort and recursion from slots.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <set>

#include "net/http/qhttp.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/real_peers.h"
#include "tests/net/http/test_qhttp_util.h"

using qhttptest::Recorder;
using qhttptest::ScriptPeer;

namespace {

// Drives QHttp engines through their public calls and compares the signals, logged as strings by a
// Recorder, with an expected list. The tests put the ids returned by the calls into ev() and
// fin(), so the lists hold whatever ids the process has already used up. A call only queues its
// request; the work starts when waitDone() runs the event loop, and its argument counts the done
// signals since the Recorder was made. Where an answer is needed, a ScriptPeer plays the server,
// and a port nobody listens on provides the failures.
QString ev(const char *what, int id) {
  return QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(id);
}
QString fin(int id, bool err) { return QStringLiteral("finished %1 %2").arg(id).arg(err); }

// The doubled backslashes put the characters \r\n into the peer's script, where they are escapes;
// only the last \n is a real line end and closes the send command. The body "ok" matches the
// announced length of 2, so the answer ends without a close and the connection can serve the next
// request.
const QByteArray kOk = "send HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok\n";

// Ids are counted per process and other tests in this binary use them up, so the test starts its
// own executable again with a filter for just this test.
TEST(QHttpIds, FirstIdInAFreshProcessIsOne) {
  // The child takes this branch and returns. Without the variable as a guard each child would
  // start another one.
  if (qEnvironmentVariableIsSet("QHTTP_FIRST_ID_CHILD")) {
    QHttp http;
    EXPECT_EQ(http.setHost(QStringLiteral("localhost")), 1);
    EXPECT_EQ(http.get(QStringLiteral("/")), 2);
    return;
  }
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QHTTP_FIRST_ID_CHILD"), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  // With both channels merged, one readAll() holds the child's whole report for the failure
  // messages below.
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=QHttpIds.FirstIdInAFreshProcessIsOne")});
  ASSERT_TRUE(child.waitForFinished(30000));
  const QByteArray out = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << out.constData();
  // A filter that matches nothing also exits with 0, so the summary line has to prove that the one
  // test ran; renaming this test without changing the filter fails here.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.constData();
}

// Two engines used in turn must draw from one counter (a1 < b1 < a2), and four threads drawing at
// once must get neither duplicates nor ids that go backwards.
TEST(QHttpIds, UniqueAndGrowingAcrossEnginesAndThreads) {
  QHttp a, b;
  const int a1 = a.setHost(QStringLiteral("localhost"));
  const int b1 = b.setHost(QStringLiteral("localhost"));
  const int a2 = a.get(QStringLiteral("/"));
  EXPECT_LT(a1, b1);
  EXPECT_LT(b1, a2);

  constexpr int kPerThread = 2000;
  // One list for each thread, so the appends need no lock; the main thread reads them only after
  // wait().
  std::vector<int> ids[4];
  std::vector<std::unique_ptr<QThread>> threads;
  for (auto &out : ids) {
    threads.emplace_back(QThread::create([&out] {
      QHttp http;
      for (int i = 0; i < kPerThread; ++i)
        out.push_back(http.setUser(QStringLiteral("u")));
      // No event loop runs in this thread, so the queued requests never start; the waiting ones
      // are dropped before the engine goes.
      http.clearPendingRequests();
    }));
    threads.back()->start();
  }
  for (auto &t : threads)
    t->wait();
  std::set<int> all;
  for (auto &out : ids) {
    // is_sorted() accepts equal neighbours; a duplicate shows up below, where the set would hold
    // fewer than 4 * 2000 = 8000 ids.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    all.insert(out.begin(), out.end());
  }
  EXPECT_EQ(all.size(), size_t(4 * kPerThread));
  // The threads started after a2 was handed out, so even their smallest id has to be larger.
  EXPECT_GT(*all.begin(), a2);
}

// The caller must know the id before a signal mentions it, so setHost() emits nothing itself. The
// request is already the current one at that point, and the current one does not count as pending.
TEST(QHttpQueue, IdComesBeforeAnySignal) {
  QHttp http;
  Recorder rec(&http);
  const int id = http.setHost(QStringLiteral("localhost"), 80);
  EXPECT_TRUE(rec.events.isEmpty());
  EXPECT_EQ(http.currentId(), id);
  EXPECT_FALSE(http.hasPendingRequests());
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(rec.events, (QStringList{ev("started", id), fin(id, false), QStringLiteral("done 0")}));
}

// Requests that only set something still get their own started and finished pair, in the order of
// the calls, and one done closes the whole queue.
TEST(QHttpQueue, SettingRequestsPassThroughTheQueue) {
  QHttp http;
  Recorder rec(&http);
  QTcpSocket socket;
  const int h = http.setHost(QStringLiteral("localhost"), QHttp::ConnectionModeHttps);
  const int u = http.setUser(QStringLiteral("user"), QStringLiteral("pw"));
  const int p = http.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  const int s = http.setSocket(&socket);
  EXPECT_TRUE(http.hasPendingRequests());
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(rec.events, (QStringList{ev("started", h), fin(h, false), ev("started", u),
                                     fin(u, false), ev("started", p), fin(p, false),
                                     ev("started", s), fin(s, false), QStringLiteral("done 0")}));
  EXPECT_EQ(http.currentId(), 0);
}

// Setting the host does not connect, so it succeeds even with a dead port and the refusal falls on
// the first get(). The other two vanish without started or finished, and the single done carries
// the error.
TEST(QHttpQueue, FailureOfTheFirstOfThreeDropsTheOthersSilently) {
  QHttp http;
  Recorder rec(&http);
  const int h = http.setHost(QStringLiteral("127.0.0.1"), kit::freeLoopbackPort());
  const int g1 = http.get(QStringLiteral("/1"));
  const int g2 = http.get(QStringLiteral("/2"));
  const int g3 = http.get(QStringLiteral("/3"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(rec.signalsOnly(), (QStringList{ev("started", h), fin(h, false), ev("started", g1),
                                            fin(g1, true), QStringLiteral("done 1")}));
  EXPECT_EQ(http.error(), QHttp::ConnectionRefused);
  EXPECT_EQ(http.errorString(), QLatin1String("Connection refused (or timed out)"));
  EXPECT_FALSE(rec.finished.contains(g2));
  EXPECT_FALSE(rec.finished.contains(g3));
  // The next request starts clean.
  http.setHost(QStringLiteral("localhost"));
  // The Recorder goes on counting, so this waits for the second done in all. NoError still comes
  // with the text "Unknown error".
  ASSERT_TRUE(rec.waitDone(2));
  EXPECT_EQ(http.error(), QHttp::NoError);
  EXPECT_EQ(http.errorString(), QLatin1String("Unknown error"));
}

// get() without a host is accepted into the queue and fails only when its turn comes.
TEST(QHttpQueue, NoServerSet) {
  QHttp http;
  Recorder rec(&http);
  http.get(QStringLiteral("/"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(http.error(), QHttp::UnknownError);
  EXPECT_EQ(http.errorString(), QLatin1String("No server set to connect to"));
}

namespace tls {
// A Qt message handler is a plain function pointer and cannot carry state, so the list lives at
// namespace scope.
QStringList warnings;
// While this handler is installed, messages of other types are dropped, not passed on to the
// previous handler.
void capture(QtMsgType type, const QMessageLogContext &, const QString &m) {
  if (type == QtWarningMsg)
    warnings << m;
}
} // namespace tls

// HTTPS over a socket that cannot encrypt fails before a byte is written; the
// same lent socket still serves plain HTTP.
TEST(QHttpQueue, HttpsWithoutATlsSocketSendsNothing) {
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
  int connections = 0;
  QByteArray received;
  QObject::connect(&listener, &QTcpServer::newConnection, [&] {
    while (QTcpSocket *s = listener.nextPendingConnection()) {
      ++connections;
      QObject::connect(s, &QTcpSocket::readyRead, [&received, s] { received += s->readAll(); });
    }
  });
  // HTTPS has to come first: connections and received are not reset between the rounds, and the
  // first round claims that both are still empty.
  for (QHttp::ConnectionMode mode : {QHttp::ConnectionModeHttps, QHttp::ConnectionModeHttp}) {
    const bool https = mode == QHttp::ConnectionModeHttps;
    SCOPED_TRACE(https ? "https" : "http");
    QHttp http;
    Recorder rec(&http);
    // A plain QTcpSocket has no TLS, which is what makes the HTTPS round fail.
    QTcpSocket plain;
    tls::warnings.clear();
    QtMessageHandler before = qInstallMessageHandler(tls::capture);
    http.setHost(QStringLiteral("127.0.0.1"), mode, listener.serverPort());
    http.setSocket(&plain);
    http.setUser(QStringLiteral("download"), QStringLiteral("Tls-Secret-5"));
    const int g = http.get(QStringLiteral("/tolvar/macversion.txt"));
    if (https) {
      ASSERT_TRUE(rec.waitDone());
      qInstallMessageHandler(before);
      EXPECT_TRUE(rec.finished.contains(g));
      EXPECT_EQ(http.error(), QHttp::UnknownError);
      EXPECT_EQ(http.errorString(), QLatin1String("HTTP request failed"));
      EXPECT_TRUE(tls::warnings.join('|').contains("TLS is unavailable"))
          << tls::warnings.join('|').toStdString();
      // Gives a connection that was opened after all the chance to reach the listener before it is
      // counted.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
      EXPECT_EQ(connections, 0);
      EXPECT_TRUE(received.isEmpty()) << received.toStdString();
    } else {
      // The listener never answers: the request reaching it is enough.
      ASSERT_TRUE(kit::waitUntil([&] { return received.contains("\r\n\r\n"); }, 5000))
          << received.toStdString();
      qInstallMessageHandler(before);
      EXPECT_TRUE(received.startsWith("GET /tolvar/macversion.txt HTTP/1.1\r\n"))
          << received.toStdString();
      http.abort();
    }
  }
}

// With nothing open, close() finishes without any state change and without an error, so the queue
// goes on to the next request.
TEST(QHttpQueue, CloseWithoutConnectionFinishesAtOnce) {
  QHttp http;
  Recorder rec(&http);
  const int c = http.close();
  const int h = http.setHost(QStringLiteral("localhost"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(rec.events, (QStringList{ev("started", c), fin(c, false), ev("started", h),
                                     fin(h, false), QStringLiteral("done 0")}));
}

TEST(QHttpQueue, AbortOnAnEmptyQueueKeepsTheConnection) {
  ScriptPeer peer;
  ASSERT_TRUE(peer.start("conn\nexpect\n" + kOk + "silence\n"));
  QHttp http;
  Recorder rec(&http);
  http.setHost(QStringLiteral("127.0.0.1"), peer.port);
  http.get(QStringLiteral("/"));
  ASSERT_TRUE(rec.waitDone());
  // Lets events that trail the done signal run, so the state checked next is a settled one.
  qhttptest::spin(30);
  ASSERT_EQ(http.state(), QHttp::Connected);
  // Marks the end of the log so far; the checks below look only at what abort() and close() add.
  const int before = rec.events.size();
  http.abort();
  qhttptest::spin(50);
  EXPECT_EQ(rec.events.size(), before);
  EXPECT_EQ(http.state(), QHttp::Connected);

  // A close request closes it: Closing, then Unconnected.
  const int c = http.close();
  ASSERT_TRUE(rec.waitDone(2));
  EXPECT_EQ(rec.events.mid(before),
            (QStringList{ev("started", c), QStringLiteral("state 6"), QStringLiteral("state 0"),
                         fin(c, false), QStringLiteral("done 0")}));
}

// The first request has already reported success when the slot aborts, so its finished stays
// without error. The abort drops the second request silently, closes the connection and turns the
// one done into a failure.
TEST(QHttpQueue, AbortFromASuccessfulFinishStopsTheQueue) {
  ScriptPeer peer;
  ASSERT_TRUE(peer.start("conn\nexpect\n" + kOk + "expect\n" + kOk));
  QHttp http;
  Recorder rec(&http);
  http.setHost(QStringLiteral("127.0.0.1"), peer.port);
  const int g1 = http.get(QStringLiteral("/1"));
  const int g2 = http.get(QStringLiteral("/2"));
  QObject::connect(&http, &QHttp::requestFinished, [&](int id, bool) {
    if (id == g1)
      http.abort();
  });
  ASSERT_TRUE(rec.waitDone());
  qhttptest::spin(50);
  const QStringList s = rec.signalsOnly();
  // Cuts off the pair of the setHost() request, which comes before the part of interest.
  EXPECT_EQ(s.mid(s.indexOf(ev("started", g1))),
            (QStringList{ev("started", g1), QStringLiteral("header 200"), fin(g1, false),
                         QStringLiteral("done 1")}));
  EXPECT_FALSE(rec.events.contains(ev("started", g2)));
  EXPECT_EQ(rec.doneCount, 1);
  EXPECT_EQ(http.state(), QHttp::Unconnected);
  EXPECT_EQ(http.currentId(), 0);
}

// The slot runs before the failed queue is dropped, so the new request gets a valid id and is then
// discarded with the rest.
TEST(QHttpQueue, RequestQueuedFromAFailedFinishIsDropped) {
  QHttp http;
  Recorder rec(&http);
  http.setHost(QStringLiteral("127.0.0.1"), kit::freeLoopbackPort());
  const int g1 = http.get(QStringLiteral("/1"));
  int late = 0;
  QObject::connect(&http, &QHttp::requestFinished, [&](int id, bool err) {
    if (id == g1 && err)
      late = http.get(QStringLiteral("/late"));
  });
  ASSERT_TRUE(rec.waitDone());
  qhttptest::spin(50);
  EXPECT_NE(late, 0);
  EXPECT_FALSE(rec.events.contains(ev("started", late)));
  EXPECT_EQ(rec.doneCount, 1);
  EXPECT_EQ(http.currentId(), 0);
}

// The counterpart of the failed case: after a success the queue is still alive, so the request
// added in the slot starts before done, and one done covers both. The bodies add up to "okok".
TEST(QHttpQueue, RequestQueuedFromASuccessfulFinishStartsNext) {
  ScriptPeer peer;
  ASSERT_TRUE(peer.start("conn\nexpect\n" + kOk + "expect\n" + kOk));
  QHttp http;
  Recorder rec(&http);
  http.setHost(QStringLiteral("127.0.0.1"), peer.port);
  const int g1 = http.get(QStringLiteral("/1"));
  int next = 0;
  QObject::connect(&http, &QHttp::requestFinished, [&](int id, bool err) {
    if (id == g1 && !err)
      next = http.get(QStringLiteral("/2"));
  });
  ASSERT_TRUE(rec.waitDone());
  const QStringList s = rec.signalsOnly();
  const int at = s.indexOf(fin(g1, false));
  ASSERT_GE(at, 0);
  EXPECT_EQ(s.mid(at),
            (QStringList{fin(g1, false), ev("started", next), QStringLiteral("header 200"),
                         fin(next, false), QStringLiteral("done 0")}));
  EXPECT_EQ(rec.body, "okok");
}

// The first request is current as soon as it is queued, so clearing removes only the two behind
// it.
TEST(QHttpQueue, ClearPendingKeepsTheCurrentRequest) {
  QHttp http;
  Recorder rec(&http);
  const int h = http.setHost(QStringLiteral("localhost"));
  http.setUser(QStringLiteral("a"));
  http.setUser(QStringLiteral("b"));
  EXPECT_TRUE(http.hasPendingRequests());
  http.clearPendingRequests();
  EXPECT_FALSE(http.hasPendingRequests());
  EXPECT_EQ(http.currentId(), h);
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(rec.finished, QList<int>{h});
}

TEST(QHttpQueue, ReadWithANullBuffer) {
  QHttp http;
  // The handler lambda must not capture anything to become a function pointer, and a static can be
  // used without a capture. It outlives the test body, hence the clear() for repeated runs.
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler old = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext &, const QString &m) { warnings << m; });
  // Reading zero bytes into null is a legal request that returns 0 silently; only a null buffer
  // with a length above zero warns and returns -1.
  const qint64 zero = http.read(nullptr, 0);
  const QStringList afterZero = warnings;
  const qint64 bad = http.read(nullptr, 5);
  qInstallMessageHandler(old);
  EXPECT_EQ(zero, 0);
  EXPECT_TRUE(afterZero.isEmpty());
  EXPECT_EQ(bad, -1);
  EXPECT_EQ(warnings, QStringList{QStringLiteral("QHttp::read: Null pointer error")});
}

TEST(QHttpQueue, DestroyingTheEngineAbortsItsRequestQuietly) {
  // The server stays silent; the engine dies mid-request, sends no signal
  // from its destructor and hangs up on the server.
  ScriptPeer peer;
  ASSERT_TRUE(peer.start("conn\nexpect\ndrain 3000\n"));
  int signalsAfterDeath = 0;
  // The slots add this flag to the counter, so signals count as 0 while the engine lives and as 1
  // once its scope is about to end.
  bool dying = false;
  {
    QHttp http;
    Recorder rec(&http);
    QObject::connect(&http, &QHttp::requestFinished,
                     [&](int, bool) { signalsAfterDeath += dying; });
    QObject::connect(&http, &QHttp::done, [&](bool) { signalsAfterDeath += dying; });
    http.setHost(QStringLiteral("127.0.0.1"), peer.port);
    http.get(QStringLiteral("/"));
    QDeadlineTimer deadline(5000);
    // The engine has to die with a request under way, so the test waits until the state says
    // Sending.
    while (http.state() != QHttp::Sending && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    ASSERT_EQ(http.state(), QHttp::Sending);
    qhttptest::spin(100);
    dying = true;
  }
  QElapsedTimer sinceDeath;
  sinceDeath.start();
  EXPECT_EQ(signalsAfterDeath, 0);
  // The peer's 3-second read ends early with the hang-up and logs what it
  // got: nothing.
  while (peer.requests().size() < 2 && sinceDeath.elapsed() < 5000)
    qhttptest::spin(20);
  ASSERT_EQ(peer.requests().size(), 2);
  // Two seconds is well below the peer's read of three, so only the hang-up can have ended it, not
  // the timeout.
  EXPECT_LT(sinceDeath.elapsed(), 2000);
  EXPECT_TRUE(peer.requests()[1].isEmpty());
}

} // namespace
