// The engine against real servers on loopback: apache2 (keep-alive, chunked
// CGI, Basic and Digest with a real stale nonce, TLS with good and bad
// certificates), nginx (large files, many requests on one connection), squid
// (absolute URLs, CONNECT, Basic, Digest and NTLM checked by our helper),
// lighttpd (Digest with SHA-256 and MD5 offered) and `openssl s_server -WWW`
// (HTTP/1.0 delimited by the close, over TLS).

#include <gtest/gtest.h>

#include <QAuthenticator>
#include <QBuffer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkProxy>
#include <QSslError>
#include <QTimer>

#include "net/http/ntlm.h"
#include "net/http/qhttp.h"
#include "tests/kit/real_peers.h"
#include "tests/net/http/test_qhttp_util.h"

using qhttptest::Recorder;

namespace {

// Runs QHttp against server processes started on loopback and checks bodies, statuses, engine
// states and the proxy's logs. The fixtures start their servers once for a whole suite and give
// each test a fresh engine with a Recorder on it; a test is skipped when its server is not there.
// A test sets proxy, host and login, queues its requests and waits for done. The Connecting
// entries in rec.states tell how many connections were opened, which is how reuse is proved.
const QString kLoopback = QStringLiteral("127.0.0.1");
const QString kUser = QString::fromLatin1(kit::kPeerUser);
const QString kPassword = QString::fromLatin1(kit::kPeerPassword);

QString st(int s) { return QStringLiteral("state %1").arg(s); }
QString started(int id) { return QStringLiteral("started %1").arg(id); }
QString fin(int id, bool e = false) { return QStringLiteral("finished %1 %2").arg(id).arg(e); }

// Queues, right after the next answer's header, a conditional GET of the
// same path with that answer's ETag: the server then answers 304.
void askAgainWithEtagOn(QHttp *http, const QString &path) {
  // The lambda needs the handle of its own connection, which exists only once connect() has
  // returned, so the handle lives on the heap and the first call frees it.
  auto *conn = new QMetaObject::Connection;
  *conn = QObject::connect(
      http, &QHttp::responseHeaderReceived, [http, path, conn](const QHttpResponseHeader &resp) {
        // Makes the slot fire once. Left connected, it would run again for the next header, the
        // 304 included, and use the freed handle.
        QObject::disconnect(*conn);
        delete conn;
        QHttpRequestHeader cond(QStringLiteral("GET"), path);
        // This header is built by hand, so the test sets the host itself.
        cond.setValue(QStringLiteral("Host"), kLoopback);
        cond.setValue(QStringLiteral("If-None-Match"), resp.value(QStringLiteral("ETag")));
        // The request goes to the end of the queue, so requests queued before the header arrived
        // run first.
        http->request(cond);
      });
}

// The TLS errors the engine reported, by kind.
struct SslSpy {
  explicit SslSpy(QHttp *http, bool ignore) {
    QObject::connect(http, &QHttp::sslErrors, [this, http, ignore](const QList<QSslError> &e) {
      ++calls;
      // One signal can carry several errors, so kinds may hold more entries than calls counts.
      for (const QSslError &x : e)
        kinds << x.error();
      // The decision has to fall inside the slot, while the handshake waits for it.
      if (ignore)
        http->ignoreSslErrors();
    });
  }
  int calls = 0;
  QList<QSslError::SslError> kinds;
};

// ---- apache ------------------------------------------------------------------

class ApacheTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kit::TestCa::shared().ok()) << kit::TestCa::shared().error().toStdString();
    // Applies to the whole process, so TLS tests need no setup of their own, and the certificate
    // tests still fail for the reasons they name.
    kit::TestCa::shared().trustInThisProcess();
    apache = std::make_unique<kit::Apache>();
    kit::Apache::Options o;
    // One second keeps the wait in the stale nonce test short.
    o.digestNonceLifetimeSeconds = 1;
    ASSERT_TRUE(apache->start(o)) << apache->describe().toStdString();
  }
  static void TearDownTestSuite() { apache.reset(); }
  void SetUp() override {
    // A failed check in SetUpTestSuite() leaves the pointer null or the server stopped, and the
    // tests would otherwise use it.
    if (!apache || !apache->running())
      GTEST_SKIP() << "apache did not start";
  }

  void askAgainWithEtag(const QString &path) { askAgainWithEtagOn(&http, path); }
  static std::unique_ptr<kit::Apache> apache;
  QHttp http;
  // Declared after http because it is built from its address; members are built in this order and
  // destroyed in reverse.
  Recorder rec{&http};
};
std::unique_ptr<kit::Apache> ApacheTest::apache;

// Pins the full sequence for two requests on one connection. The second goes from Connected
// straight to Sending, with no Connecting between, and the state is back at Connected before
// finished is sent.
TEST_F(ApacheTest, StateAndSignalOrderOnAKeptConnection) {
  const int h = http.setHost(kLoopback, apache->port);
  const int g1 = http.get(QStringLiteral("/index.html"));
  const int g2 = http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(rec.events,
            (QStringList{started(h), fin(h), started(g1), st(QHttp::Connecting), st(QHttp::Sending),
                         st(QHttp::Reading), QStringLiteral("header 200"), st(QHttp::Connected),
                         fin(g1), started(g2), st(QHttp::Sending), st(QHttp::Reading),
                         QStringLiteral("header 200"), st(QHttp::Connected), fin(g2),
                         QStringLiteral("done 0")}));
  EXPECT_EQ(rec.body, "<html>apache index</html>\n<html>apache index</html>\n");
  // "<html>", "apache index", "</html>" and the line end make 6 + 12 + 7 + 1 = 26 bytes.
  EXPECT_EQ(http.lastResponse().contentLength(), 26u);
}

// An answer that announces the close leads from Reading through Closing to Unconnected and never
// passes Connected, and it is still a success.
TEST_F(ApacheTest, ConnectionCloseAnswerEndsUnconnected) {
  http.setHost(kLoopback, apache->port);
  http.get(QStringLiteral("/cgi-bin/close.cgi"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "closed");
  EXPECT_EQ(rec.states, (QList<int>{QHttp::Connecting, QHttp::Sending, QHttp::Reading,
                                    QHttp::Closing, QHttp::Unconnected}));
}

TEST_F(ApacheTest, ChunkedCgiAnswer) {
  http.setHost(kLoopback, apache->port);
  // Handed over unopened. A closed QBuffer takes no writes, so the test also relies on the engine
  // to open it.
  QBuffer into;
  http.get(QStringLiteral("/cgi-bin/chunked.cgi"), &into);
  http.get(QStringLiteral("/index.html")); // the same connection after it
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  QByteArray expected;
  for (int i = 0; i < 100; ++i)
    expected += "first part line " + QByteArray::number(i) + '\n';
  for (int i = 0; i < 100; ++i)
    expected += "second part line " + QByteArray::number(i) + '\n';
  EXPECT_EQ(into.data(), expected);
  // The chunked body went into the device, so the Recorder sees only that of the second request.
  EXPECT_EQ(rec.body, "<html>apache index</html>\n");
  // One connection for both means the engine found the end of the chunked body by itself and did
  // not wait for a close.
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 1);
}

TEST_F(ApacheTest, PostHeadAndStatusCodesWithoutBody) {
  http.setHost(kLoopback, apache->port);
  QBuffer echo;
  http.head(QStringLiteral("/index.html"));
  // The slot runs when the header of the HEAD answer arrives. By then the POST and the GET are
  // queued, so the conditional request comes last and its 304 ends the list of statuses.
  askAgainWithEtag(QStringLiteral("/index.html"));
  http.post(QStringLiteral("/cgi-bin/echo.cgi?q=1"), QByteArray("a=1&b=2"), &echo);
  http.get(QStringLiteral("/missing.txt"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.statuses, (QList<int>{200, 200, 404, 304}));
  // "a=1&b=2" is 7 bytes long, and the Host header carries the port because it is not the default
  // one.
  EXPECT_TRUE(echo.data().contains("method=POST\nlength=7\nhost=127.0.0.1:" +
                                   QByteArray::number(apache->port)))
      << echo.data().constData();
  EXPECT_TRUE(echo.data().endsWith("body:\na=1&b=2"));
  EXPECT_TRUE(rec.body.contains("Not Found")); // only the 404 had a body
  // HEAD and 304 answers have no body. An engine that waited for the announced bytes would stall
  // or need a new connection.
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 1);
}

TEST_F(ApacheTest, BasicAuthentication) {
  http.setHost(kLoopback, apache->port);
  http.setUser(kUser, kPassword);
  http.get(QStringLiteral("/basic/secret.txt"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // The server's first answer asks for a login, and the engine deals with that itself: only the
  // final 200 reaches the application.
  EXPECT_EQ(rec.statuses, QList<int>{200});
  EXPECT_EQ(rec.body, "basic secret\n");

  // A wrong password: asked once, nobody answers, the request fails.
  QHttp other;
  Recorder rec2(&other);
  int asked = 0;
  // The slot leaves the QAuthenticator untouched, which tells the engine that there are no other
  // credentials to try.
  QObject::connect(&other, &QHttp::authenticationRequired,
                   [&](const QString &, quint16, QAuthenticator *) { ++asked; });
  other.setHost(kLoopback, apache->port);
  other.setUser(kUser, QStringLiteral("wrong"));
  other.get(QStringLiteral("/basic/secret.txt"));
  ASSERT_TRUE(rec2.waitDone());
  EXPECT_EQ(other.error(), QHttp::AuthenticationRequired);
  EXPECT_EQ(asked, 1);
}

TEST_F(ApacheTest, DigestAuthenticationSurvivesAStaleNonce) {
  http.setHost(kLoopback, apache->port);
  http.setUser(kUser, kPassword);
  http.get(QStringLiteral("/digest/secret.txt"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "digest secret\n");

  // The nonce lives one second; the next request answers with the old one,
  // apache calls it stale and the engine answers the new challenge at once.
  qhttptest::spin(2200);
  int asked = 0;
  // Connected only now, so it counts questions about the second request alone. A stale nonce does
  // not mean a wrong password, so nobody may be asked.
  QObject::connect(&http, &QHttp::authenticationRequired,
                   [&](const QString &, quint16, QAuthenticator *) { ++asked; });
  // Remembers where the states of the second request begin.
  const int before = rec.states.size();
  http.get(QStringLiteral("/digest/secret.txt"));
  ASSERT_TRUE(rec.waitDone(2));
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(rec.body, "digest secret\ndigest secret\n");
  const QList<int> second = rec.states.mid(before);
  // One Sending for the request with the old nonce and at least one more for the repeat with the
  // new one.
  EXPECT_GE(second.count(QHttp::Sending), 2) << "no resend seen";
  EXPECT_EQ(rec.statuses, (QList<int>{200, 200}));
}

// ---- TLS ----------------------------------------------------------------------

TEST_F(ApacheTest, TlsWithAValidCertificate) {
  SslSpy spy(&http, false);
  http.setHost(kLoopback, QHttp::ConnectionModeHttps, apache->tlsPort);
  http.get(QStringLiteral("/index.html"));
  http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(spy.calls, 0);
  EXPECT_EQ(rec.body, "<html>apache index</html>\n<html>apache index</html>\n");
  // The second request reuses the encrypted connection, without another handshake.
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 1);
}

struct BadCert {
  const char *name;
  // A pointer to member, not a number: the ports are known only once apache runs, but the
  // parameters are made before that.
  quint16 kit::Apache::*port;
  QSslError::SslError expected;
};

// A suite of its own, so the inherited SetUpTestSuite() starts a fresh apache for it.
class ApacheBadCert : public ApacheTest, public testing::WithParamInterface<BadCert> {};

// First nobody ignores the error and the request must fail without a header reaching the
// application. Then a new engine ignores the same error and gets the page.
TEST_P(ApacheBadCert, RefusedUnlessIgnored) {
  const BadCert c = GetParam();
  {
    SslSpy spy(&http, false);
    // unique_ptr has no ->* operator, so the pointer is dereferenced first and the member picked
    // by the parameter is read from the result.
    http.setHost(kLoopback, QHttp::ConnectionModeHttps, (*apache).*c.port);
    http.get(QStringLiteral("/index.html"));
    ASSERT_TRUE(rec.waitDone());
    EXPECT_TRUE(rec.lastDoneError);
    EXPECT_EQ(http.error(), QHttp::UnknownError);
    EXPECT_EQ(spy.calls, 1);
    // Tests for membership only, since one bad certificate can raise further errors along with the
    // expected one.
    EXPECT_TRUE(spy.kinds.contains(c.expected)) << "kinds: " << spy.kinds.size();
    EXPECT_TRUE(rec.statuses.isEmpty());
  }
  QHttp again;
  Recorder rec2(&again);
  SslSpy spy(&again, true);
  again.setHost(kLoopback, QHttp::ConnectionModeHttps, (*apache).*c.port);
  again.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec2.waitDone());
  EXPECT_FALSE(rec2.lastDoneError) << again.errorString().toStdString();
  // One question covers the whole handshake, even when the answer is to go on.
  EXPECT_EQ(spy.calls, 1);
  EXPECT_EQ(rec2.body, "<html>apache index</html>\n");
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ApacheBadCert,
    testing::Values(BadCert{"unknown_ca", &kit::Apache::unknownCaPort,
                            QSslError::UnableToGetLocalIssuerCertificate},
                    BadCert{"expired", &kit::Apache::expiredPort, QSslError::CertificateExpired},
                    BadCert{"wrong_host", &kit::Apache::wrongHostPort,
                            QSslError::HostNameMismatch}),
    [](const testing::TestParamInfo<BadCert> &i) { return std::string(i.param.name); });

TEST_F(ApacheTest, TlsErrorsAreDecidedOutsideTheSocket) {
  // A slot that shows a "dialog" (a nested event loop) before it decides:
  // the handshake waits for it and nothing about the request happens meanwhile.
  bool inSlot = false;
  QStringList duringSlot;
  QObject::connect(&http, &QHttp::requestFinished, [&](int id, bool) {
    // Notes each request that finishes while the question is still open; the list has to stay
    // empty.
    if (inSlot)
      duringSlot << QString::number(id);
  });
  QObject::connect(&http, &QHttp::sslErrors, [&](const QList<QSslError> &) {
    inSlot = true;
    QEventLoop loop;
    // Stands in for a user who takes 400 ms to answer. Other events go on running in the nested
    // loop, which is where a request that did not wait would show.
    QTimer::singleShot(400, &loop, &QEventLoop::quit);
    loop.exec();
    inSlot = false;
    http.ignoreSslErrors();
  });
  http.setHost(kLoopback, QHttp::ConnectionModeHttps, apache->expiredPort);
  const int g = http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_TRUE(duringSlot.isEmpty());
  EXPECT_EQ(rec.finished.last(), g);
  EXPECT_EQ(rec.body, "<html>apache index</html>\n");

  // Aborting from inside the question ends the request cleanly.
  QHttp other;
  Recorder rec2(&other);
  QObject::connect(&other, &QHttp::sslErrors, [&](const QList<QSslError> &) {
    QEventLoop loop;
    QTimer::singleShot(100, &loop, &QEventLoop::quit);
    loop.exec();
    // The slot aborts the engine whose signal it is still handling, so the engine has to survive
    // the return from it.
    other.abort();
  });
  other.setHost(kLoopback, QHttp::ConnectionModeHttps, apache->expiredPort);
  other.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec2.waitDone());
  EXPECT_EQ(other.error(), QHttp::Aborted);
  // Gives late events from the dropped connection a chance to run before the final state is
  // checked.
  qhttptest::spin(50);
  EXPECT_EQ(other.state(), QHttp::Unconnected);
}

// ---- squid ---------------------------------------------------------------------

class SquidTest : public ApacheTest {
protected:
  static void SetUpTestSuite() {
    // A static function of the same name hides the inherited one, so apache has to be started by
    // an explicit call.
    ApacheTest::SetUpTestSuite();
    // The list order has to match the enum's values, since the position in squids is later
    // computed from the enum with size_t(a).
    for (auto a : {kit::Squid::Auth::None, kit::Squid::Auth::Basic, kit::Squid::Auth::Digest,
                   kit::Squid::Auth::Ntlm}) {
      auto s = std::make_unique<kit::Squid>();
      ASSERT_TRUE(s->start(a)) << s->describe().toStdString();
      squids.push_back(std::move(s));
    }
  }
  static void TearDownTestSuite() {
    // The proxies stop before the server behind them.
    squids.clear();
    ApacheTest::TearDownTestSuite();
  }
  void SetUp() override {
    ApacheTest::SetUp();
    // One proxy for each scheme. A start that failed leaves the list short, and an index into it
    // could then be out of range.
    if (squids.size() != 4)
      GTEST_SKIP() << "squid did not start";
  }
  static quint16 proxyPort(kit::Squid::Auth a) { return squids.at(size_t(a))->port; }
  // Returns an empty array when the file cannot be opened, so a missing log makes contains() false
  // and the check fails in the normal way.
  static QByteArray squidFile(kit::Squid::Auth a, const char *name) {
    QFile f(squids.at(size_t(a))->dir() + QLatin1Char('/') + QLatin1String(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static std::vector<std::unique_ptr<kit::Squid>> squids;
};
std::vector<std::unique_ptr<kit::Squid>> SquidTest::squids;

// Covers both ways through a proxy in one queue: absolute URLs for plain HTTP, then a CONNECT
// tunnel for HTTPS.
TEST_F(SquidTest, AbsoluteUrlsAndConnectWithoutAuthentication) {
  http.setProxy(kLoopback, proxyPort(kit::Squid::Auth::None));
  http.setHost(kLoopback, apache->port);
  http.get(QStringLiteral("/index.html"));
  http.get(QStringLiteral("/cgi-bin/chunked.cgi"));
  // Changes the target in the middle of the queue while the proxy setting stays in force.
  http.setHost(kLoopback, QHttp::ConnectionModeHttps, apache->tlsPort);
  http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // Three statuses for three get() calls: the proxy's own answer to CONNECT is not reported.
  EXPECT_EQ(rec.statuses, (QList<int>{200, 200, 200}));
  EXPECT_TRUE(rec.body.startsWith("<html>apache index</html>\nfirst part line 0\n"));
  EXPECT_TRUE(rec.body.endsWith("second part line 99\n<html>apache index</html>\n"));
}

// Two requests in a row, because the second has to get through with the login already known. A
// failed ASSERT leaves only this function, so the caller still goes on to the next scheme.
void proxySchemeRoundTrip(kit::Squid::Auth a, quint16 proxy, quint16 server) {
  QHttp engine;
  Recorder r(&engine);
  engine.setProxy(kLoopback, proxy, kUser, kPassword);
  engine.setHost(kLoopback, server);
  engine.get(QStringLiteral("/index.html"));
  engine.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(r.waitDone());
  // Puts the scheme's number into the message, since both schemes fail at this same line.
  EXPECT_FALSE(r.lastDoneError) << int(a) << ": " << engine.errorString().toStdString();
  EXPECT_EQ(r.statuses, (QList<int>{200, 200}));
  EXPECT_EQ(r.body, "<html>apache index</html>\n<html>apache index</html>\n");
}

TEST_F(SquidTest, ProxyBasicAndDigest) {
  proxySchemeRoundTrip(kit::Squid::Auth::Basic, proxyPort(kit::Squid::Auth::Basic), apache->port);
  proxySchemeRoundTrip(kit::Squid::Auth::Digest, proxyPort(kit::Squid::Auth::Digest), apache->port);
}

// The proxy is set without a login, so the engine has to ask. The slot fills in the
// QAuthenticator, and the engine repeats the request with it.
TEST_F(SquidTest, ProxyCredentialsFromTheSignal) {
  QNetworkProxy askedFor;
  int asked = 0;
  QObject::connect(&http, &QHttp::proxyAuthenticationRequired,
                   [&](const QNetworkProxy &p, QAuthenticator *a) {
                     ++asked;
                     askedFor = p;
                     a->setUser(kUser);
                     a->setPassword(kPassword);
                   });
  http.setProxy(kLoopback, proxyPort(kit::Squid::Auth::Basic));
  http.setHost(kLoopback, apache->port);
  http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(askedFor.port(), proxyPort(kit::Squid::Auth::Basic));
  EXPECT_EQ(rec.body, "<html>apache index</html>\n");
}

// Nobody is connected to the signal that asks for credentials, so the refusal becomes the error of
// the request.
TEST_F(SquidTest, WrongProxyPasswordFails) {
  http.setProxy(kLoopback, proxyPort(kit::Squid::Auth::Basic), kUser, QStringLiteral("wrong"));
  http.setHost(kLoopback, apache->port);
  http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(http.error(), QHttp::ProxyAuthenticationRequired);
  EXPECT_EQ(http.errorString(), QLatin1String("Proxy authentication required"));
}

// Counts the engine's questions for proxy credentials (nobody answers).
struct ProxyQuestions {
  explicit ProxyQuestions(QHttp *http) {
    QObject::connect(http, &QHttp::proxyAuthenticationRequired,
                     [this](const QNetworkProxy &, QAuthenticator *) { ++count; });
  }
  int count = 0;
};

// NTLM authenticates a connection, not a request, so each of its steps has to stay on the same
// one. The login came with setProxy(), hence no question.
TEST_F(SquidTest, ProxyNtlmOnOneConnection) {
  ProxyQuestions asked(&http);
  http.setProxy(kLoopback, proxyPort(kit::Squid::Auth::Ntlm), kUser, kPassword);
  http.setHost(kLoopback, apache->port);
  http.get(QStringLiteral("/index.html"));
  http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.statuses, (QList<int>{200, 200}));
  EXPECT_EQ(rec.body, "<html>apache index</html>\n<html>apache index</html>\n");
  EXPECT_EQ(asked.count, 0);
  // Negotiate, challenge and proof all ran on the one connection.
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 1);
  // The helper checked the NTLMv2 proof, and squid let the user through.
  EXPECT_TRUE(squidFile(kit::Squid::Auth::Ntlm, "cache.log")
                  .contains("accepted " + QByteArray(kit::kPeerUser)));
  // The blanks around the name match it as a whole field of the log line.
  EXPECT_TRUE(squidFile(kit::Squid::Auth::Ntlm, "access.log")
                  .contains(" " + QByteArray(kit::kPeerUser) + " "));
}

TEST_F(SquidTest, WrongNtlmPasswordIsRefused) {
  ProxyQuestions asked(&http);
  http.setProxy(kLoopback, proxyPort(kit::Squid::Auth::Ntlm), kUser, QStringLiteral("wrong"));
  http.setHost(kLoopback, apache->port);
  http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_EQ(http.error(), QHttp::ProxyAuthenticationRequired);
  // The proxy's refusal is not passed on as a response header; the application learns of it
  // through the error.
  EXPECT_TRUE(rec.statuses.isEmpty());
  EXPECT_EQ(asked.count, 1); // once, after the proof was refused
  EXPECT_TRUE(squidFile(kit::Squid::Auth::Ntlm, "cache.log").contains("refused: wrong proof"));
}

// Uses a squid of its own, so the short idle timeout does not disturb the shared one.
TEST_F(SquidTest, NtlmStartsOverOnANewConnection) {
  kit::Squid squid;
  ASSERT_TRUE(squid.start(kit::Squid::Auth::Ntlm, "client_idle_pconn_timeout 1 seconds\n"))
      << squid.describe().toStdString();
  ProxyQuestions asked(&http);
  http.setProxy(kLoopback, squid.port, kUser, kPassword);
  http.setHost(kLoopback, apache->port);
  http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  // squid closes the idle connection; the next request needs a new one,
  // and NTLM on it starts with a negotiate message again.
  qhttptest::spin(2500);
  http.get(QStringLiteral("/index.html"));
  ASSERT_TRUE(rec.waitDone(2));
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.statuses, (QList<int>{200, 200}));
  EXPECT_EQ(rec.body, "<html>apache index</html>\n<html>apache index</html>\n");
  EXPECT_EQ(asked.count, 0);
  // One connection from before the pause and one after it. A third would mean that a step of the
  // handshake had lost its connection.
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 2);
}

// Two logins are in play: the proxy's for opening the tunnel and the site's for the request that
// travels inside it.
TEST_F(SquidTest, TlsTunnelThroughAnAuthenticatingProxy) {
  http.setProxy(kLoopback, proxyPort(kit::Squid::Auth::Basic), kUser, kPassword);
  http.setHost(kLoopback, QHttp::ConnectionModeHttps, apache->tlsPort);
  http.setUser(kUser, kPassword);
  http.get(QStringLiteral("/basic/secret.txt"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "basic secret\n");
}

// ---- nginx ---------------------------------------------------------------------

class NginxTest : public testing::Test {
protected:
  // 8388625 bytes. The odd 17 keep the file from being a multiple of a power of two, so the last
  // read is a partial one.
  static constexpr qint64 kBig = 8 * 1024 * 1024 + 17;
  static void SetUpTestSuite() {
    nginx = std::make_unique<kit::Nginx>();
    ASSERT_TRUE(nginx->start()) << nginx->describe().toStdString();
    ASSERT_TRUE(nginx->addPatternFile(QStringLiteral("big.bin"), kBig));
    // Each file holds its own number, so an answer that is lost or out of order changes the joined
    // body.
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(
          nginx->addFile(QStringLiteral("small/%1.txt").arg(i), QByteArray::number(i) + '\n'));
  }
  static void TearDownTestSuite() { nginx.reset(); }
  void SetUp() override {
    if (!nginx || !nginx->running())
      GTEST_SKIP() << "nginx did not start";
  }
  // Compares each byte with the value expected at its position, so gaps, repeats and swapped
  // blocks show. An empty array also passes, which is why the size is checked separately.
  static bool isPattern(const QByteArray &b) {
    for (qint64 i = 0; i < b.size(); ++i)
      if (b.at(int(i)) != kit::Nginx::patternByte(i))
        return false;
    return true;
  }
  void askAgainWithEtag(const QString &path) { askAgainWithEtagOn(&http, path); }
  static std::unique_ptr<kit::Nginx> nginx;
  QHttp http;
  Recorder rec{&http};
};
std::unique_ptr<kit::Nginx> NginxTest::nginx;

// The same file goes once into a device and once through the engine's own queue, and both have to
// be complete and in order.
TEST_F(NginxTest, LargeFileIntoMemoryAndIntoADevice) {
  http.setHost(kLoopback, nginx->port);
  QBuffer into;
  http.get(QStringLiteral("/big.bin"), &into);
  http.get(QStringLiteral("/big.bin"));
  ASSERT_TRUE(rec.waitDone(1, 30000));
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(into.data().size(), kBig);
  EXPECT_TRUE(isPattern(into.data()));
  EXPECT_EQ(rec.body.size(), kBig);
  EXPECT_TRUE(isPattern(rec.body));
}

TEST_F(NginxTest, ManyRequestsOnOneConnection) {
  http.setHost(kLoopback, nginx->port);
  for (int i = 0; i < 50; ++i)
    http.get(QStringLiteral("/small/%1.txt").arg(i));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  QByteArray expected;
  for (int i = 0; i < 50; ++i)
    expected += QByteArray::number(i) + '\n';
  EXPECT_EQ(rec.body, expected);
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 1);
  // The state returns to Connected after each of the 50 answers, while Connecting appears just
  // once.
  EXPECT_EQ(rec.states.count(QHttp::Connected), 50);
}

TEST_F(NginxTest, HeadAndNotModified) {
  http.setHost(kLoopback, nginx->port);
  http.head(QStringLiteral("/big.bin"));
  // Queued from the slot for the HEAD answer, so it runs after the small file: 200 for HEAD, 200
  // for the file, then 304.
  askAgainWithEtag(QStringLiteral("/big.bin"));
  http.get(QStringLiteral("/small/7.txt"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.statuses, (QList<int>{200, 200, 304}));
  // The HEAD answer belongs to a file of over 8 MB and the 304 has no body either, so the two
  // bytes of the small file are all that arrives.
  EXPECT_EQ(rec.body, "7\n");
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 1);
}

// ---- lighttpd -------------------------------------------------------------------

struct DigestOffer {
  const char *name;
  const char *algorithms; // lighttpd's setting; with both it offers SHA-256 first
  bool usable;            // the client computes one of the offered algorithms
};

// Without it the test framework would print the struct as raw bytes, pointers included.
void PrintTo(const DigestOffer &o, std::ostream *os) { *os << o.name; }

class LighttpdDigest : public testing::TestWithParam<DigestOffer> {};

// Two rounds for each offer. Success needs both a usable algorithm and a login. A usable algorithm
// without a login asks once and then fails; with SHA-256 alone no login could help, so the engine
// does not ask in either round.
TEST_P(LighttpdDigest, OnlyAnAlgorithmTheClientComputesIsAnswered) {
  const DigestOffer c = GetParam();
  kit::Lighttpd server;
  ASSERT_TRUE(server.start(c.algorithms)) << server.describe().toStdString();
  // With credentials, and without (the application would be asked).
  for (bool withLogin : {true, false}) {
    SCOPED_TRACE(withLogin ? "with login" : "without login");
    QHttp http;
    Recorder rec(&http);
    int asked = 0;
    QObject::connect(&http, &QHttp::authenticationRequired,
                     [&](const QString &, quint16, QAuthenticator *) { ++asked; });
    http.setHost(kLoopback, server.port);
    if (withLogin)
      http.setUser(kUser, kPassword);
    http.get(QStringLiteral("/digest/secret.txt"));
    ASSERT_TRUE(rec.waitDone());
    if (c.usable && withLogin) {
      EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
      EXPECT_EQ(rec.statuses, QList<int>{200});
      EXPECT_EQ(rec.body, "lighttpd secret\n");
    } else {
      EXPECT_TRUE(rec.lastDoneError);
      EXPECT_EQ(http.error(), QHttp::AuthenticationRequired);
      // The failure ends in the engine's error, and the server's demand for a login is not passed
      // on as a response.
      EXPECT_TRUE(rec.statuses.isEmpty()); // no answer the server calls malformed
    }
    // Asked only when there is something usable to answer with.
    EXPECT_EQ(asked, c.usable && !withLogin ? 1 : 0);
    // Holds in both rounds: the text names the unknown method even when a login was given.
    if (!c.usable) {
      EXPECT_EQ(http.errorString(), QLatin1String("Unknown authentication method"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, LighttpdDigest,
                         testing::Values(DigestOffer{"md5", "MD5", true},
                                         DigestOffer{"sha256_first_then_md5", "MD5|SHA-256", true},
                                         DigestOffer{"sha256_only", "SHA-256", false}),
                         [](const testing::TestParamInfo<DigestOffer> &i) {
                           return std::string(i.param.name);
                         });

// ---- openssl s_server -WWW -------------------------------------------------------

TEST(OpenSslServerTest, CloseDelimitedAnswerOverTls) {
  ASSERT_TRUE(kit::TestCa::shared().ok());
  // Needed here again, because this test belongs to no fixture that would have done it.
  kit::TestCa::shared().trustInThisProcess();
  kit::OpenSslServer server;
  ASSERT_TRUE(server.addFile(QStringLiteral("file.txt"), "served by s_server\nto the close\n"));
  ASSERT_TRUE(server.start(kit::TestCa::shared().valid)) << server.describe().toStdString();
  QHttp http;
  Recorder rec(&http);
  http.setHost(kLoopback, QHttp::ConnectionModeHttps, server.port);
  http.get(QStringLiteral("/file.txt"));
  http.get(QStringLiteral("/file.txt"));
  ASSERT_TRUE(rec.waitDone());
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  EXPECT_EQ(rec.body, "served by s_server\nto the close\nserved by s_server\nto the close\n");
  // The version has to come from the answer: 1.0, although the engine itself speaks 1.1.
  EXPECT_EQ(http.lastResponse().majorVersion(), 1);
  EXPECT_EQ(http.lastResponse().minorVersion(), 0);
  // Each answer ends with the close, so each request opens its own connection.
  EXPECT_EQ(rec.states.count(QHttp::Connecting), 2);
  // Reading leads directly to Closing, so the engine never reports an idle open connection.
  EXPECT_EQ(rec.states.count(QHttp::Connected), 0);
  EXPECT_EQ(rec.states.mid(rec.states.size() - 2),
            (QList<int>{QHttp::Closing, QHttp::Unconnected}));
}

} // namespace
