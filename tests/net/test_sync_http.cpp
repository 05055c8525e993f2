/*
 * Drives the blocking HTTP client SyncHTTP against real peers: a scripted loopback server that
 * keeps the raw requests, an Apache site with Basic or Digest login, and Squid as a proxy. The
 * fixture sets the stored login, binds an archive as the current server and collects log lines, so
 * a test can check the result, the bytes sent, the boxes shown and the log together. Boxes have to
 * be announced to a ModalAnswerer before the call, since the call blocks until the download ends.
 * Login, proxy and cfg values are process globals, so tests set the ones they depend on. The last
 * part replays a failed or closed first call and checks that the same client still works.
 */
#include "net/sync_http.h"

#include "config/archiv_list.h"
#include "core/config_record.h"
#include "core/gui/login_dialog.h"
#include "core/gui/tolvar_core.h"
#include "core/loader_globals.h"
#include "core/settings.h"
#include "tests/kit/child_process.h"
#include "tests/kit/core/fakes.h"
#include "tests/kit/memory_probe.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/platform/secrets_out_of_log.h"
#include "tests/kit/real_peers.h"
#include "tests/kit/scratch_home.h"
#include "tests/kit/web_site.h"
#include "tests/net/http/test_qhttp_util.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMetaMethod>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Filled through secretsGuard_ while a fixture test runs. It keeps growing within a test, so a
// check that must see only new lines clears it first.
QStringList logged;

bool loggedContains(const QString &text) {
  for (const QString &l : qAsConst(logged))
    if (l.contains(text))
      return true;
  return false;
}

// A loopback HTTP server that records every request and answers each with
// the next canned reply (the last one repeats), or never answers at all.
class RawServer : public QObject {
public:
  // With closeAfter the connection ends once the bytes are out, because disconnectFromHost first
  // sends what is still pending.
  struct Reply {
    QByteArray bytes;
    bool closeAfter = false;
  };
  // Port 0 lets the system pick a free port, so several servers can run side by side. port() is
  // valid as soon as the object exists.
  RawServer() {
    server.listen(QHostAddress::LocalHost, 0);
    connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
  }
  quint16 port() const { return server.serverPort(); }

  // Picked by the number of requests over all connections together, not per connection, so a
  // client that reconnects goes on in the list.
  QList<Reply> replies;
  // Requests are still read and recorded, only the answer is left out.
  bool silent = false;
  // Each entry is one whole request, header and body, with the body's length taken from
  // Content-Length.
  QList<QByteArray> requests;
  int connections = 0;

private:
  void accept() {
    while (QTcpSocket *s = server.nextPendingConnection()) {
      ++connections;
      // One buffer per connection, shared with the lambda and freed with it. It holds a request
      // that arrives in pieces until it is complete.
      auto buf = std::make_shared<QByteArray>();
      connect(s, &QTcpSocket::readyRead, this, [this, s, buf] {
        buf->append(s->readAll());
        // One read may bring half a request or several, so this goes on until the rest is
        // incomplete and then waits for the next readyRead.
        for (;;) {
          const int end = buf->indexOf("\r\n\r\n");
          if (end < 0)
            return;
          // A request without Content-Length counts as having no body. The name with its colon is
          // 15 characters long, which is what mid(15) skips.
          int length = 0;
          for (const QByteArray &line : buf->left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
              length = line.mid(15).trimmed().toInt();
          if (buf->size() < end + 4 + length)
            return;
          // Recorded before the answer is chosen, so requests.size() is already this request's
          // number, counted from 1, when the reply index is computed.
          requests << buf->left(end + 4 + length);
          buf->remove(0, end + 4 + length);
          if (silent || replies.isEmpty())
            continue;
          // With one reply, request 3 gives qMin(3, 1) - 1 = 0, the same reply again. With three
          // replies, request 2 gives index 1.
          const Reply &r = replies.at(qMin(requests.size(), replies.size()) - 1);
          s->write(r.bytes);
          if (r.closeAfter)
            s->disconnectFromHost();
        }
      });
      connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
  }
  QTcpServer server;
};

// Matches the name without regard to case and returns the first hit, trimmed of the carriage
// return that split leaves: "host: a\r" gives "a" for "Host". A missing header and an empty one
// both come back empty.
QByteArray headerLine(const QByteArray &request, const QByteArray &name) {
  for (const QByteArray &line : request.split('\n'))
    if (line.toLower().startsWith(name.toLower() + ':'))
      return line.mid(name.size() + 1).trimmed();
  return QByteArray();
}

// The fields a CGI echo script answered with.
struct Echo {
  QMap<QByteArray, QByteArray> fields;
  QByteArray body;
};
// Lines before the "body:" marker are name=value pairs, and what follows its line end is the body,
// unchanged. Only the first '=' splits, so a value may contain more of them. Without the marker
// everything is read as fields and the body stays empty.
Echo parseEcho(const QByteArray &answer) {
  Echo e;
  const int at = answer.indexOf("body:\n");
  e.body = at < 0 ? QByteArray() : answer.mid(at + 6);
  for (const QByteArray &line : answer.left(at < 0 ? answer.size() : at).split('\n')) {
    const int eq = line.indexOf('=');
    if (eq > 0)
      e.fields.insert(line.left(eq), line.mid(eq + 1));
  }
  return e;
}

// Contains '&' and '=', which would break a form field apart if the password were sent there
// without encoding.
const QByteArray kPassword = "dl-Pa55&=wort";
const QByteArray kVersionText = "4.12.90001\n";

// The peers are static and outlive the single test, because starting them is slow compared with a
// request. The login, the secrets list and the scratch home are set up anew for each test.
class SyncHttpTest : public testing::Test {
protected:
  // The two sites start on first use (once per process) and share one CA.
  static kit::WebSite *site(bool digest) {
    // A reference to the static slot, so the assignment at the end is what makes later calls reuse
    // the site.
    std::unique_ptr<kit::WebSite> &slot = digest ? digestSite : basicSite;
    if (slot)
      return slot.get();
    const kit::TestCa &ca = kit::TestCa::shared();
    if (!ca.ok()) {
      ADD_FAILURE() << ca.error().toStdString();
      return nullptr;
    }
    // Clients in this process must know the CA before they connect to tlsPort, otherwise tests
    // that expect no box would meet a certificate question.
    ca.trustInThisProcess();
    auto made = std::make_unique<kit::WebSite>();
    kit::SiteOptions o;
    o.digest = digest;
    o.password = kPassword;
    if (!made->start(o)) {
      ADD_FAILURE() << made->describe().toStdString();
      return nullptr;
    }
    made->addFile("tolvar/macversion.txt", kVersionText);
    // Stored only after the start succeeded and the file is in place. A failed start leaves the
    // slot empty, and the caller gets a null pointer that it has to check.
    slot = std::move(made);
    return slot.get();
  }
  static void TearDownTestSuite() {
    // Also runs at the end of suites derived from this fixture. Resetting an empty pointer does
    // nothing, so a suite that started no peer is fine.
    basicSite.reset();
    digestSite.reset();
    squid.reset();
  }

  void SetUp() override {
    // Started first, so that messages of the settings and archive code that follows are captured
    // as well.
    secretsGuard_.start(&logged);
    initSettingsNames();
    servername = "127.0.0.1";
    https_login_user = "download";
    https_login_password = QString::fromLatin1(kPassword);
    // Both forms are listed: the plain password, and the Base64 of user and password as a Basic
    // header carries it. A search for the plain text alone would miss the second.
    secrets << QString::fromLatin1(kPassword)
            << QString::fromLatin1(("download:" + kPassword).toBase64());
  }
  // The list is passed as it stands at the end, so a test may add its own passwords at any point
  // before it returns.
  void TearDown() override { secretsGuard_.finish(secrets); }

  // The archive the client is bound to is also the current one and core's
  // current server, as the loader makes it.
  ARCHIV *archive(int protocol, quint16 port, const QString &host = "127.0.0.1") {
    ARCHIV *a = archivList.add("Web", host, protocol);
    a->port = port;
    archivList.current = a;
    CurrentServer server;
    server.host = host;
    server.port = port;
    // Protocol 1 means TLS, 0 plain HTTP and -1 no web access at all.
    server.web = protocol != -1;
    server.tls = protocol == 1;
    kit::coreFakes().server.set(server);
    return a;
  }
  ARCHIV *siteArchive(quint16 port) { return archive(1, port); }

  // idleMs above 0 sets the request's idle bound.
  QByteArray fetch(ARCHIV *a, const char *path, bool *ok = nullptr, int idleMs = 0) {
    // A new client for each call, so nothing is carried over from an earlier fetch: no kept
    // connection and no remembered refusal.
    SyncHTTP http(a);
    if (idleMs > 0)
      http.setIdleLimit(idleMs);
    // A start value that fits no reply used here, so a client that succeeds without setting the
    // length is noticed.
    unsigned len = 12345;
    char *buf = http.https_get_file_in_memory(path, &len);
    if (ok)
      *ok = buf != nullptr;
    // A failed download and an empty body both return an empty array. Tests that must tell them
    // apart, such as the 304 case, pass ok.
    if (!buf)
      return QByteArray();
    // The client promises a terminator one byte past the length, so callers may use the buffer as
    // a C string.
    EXPECT_EQ(buf[len], '\0');
    QByteArray out(buf, int(len));
    // This buffer belongs to the caller and comes from malloc, unlike the answers of anfrage and
    // admincgi, which are released with delete[].
    std::free(buf);
    return out;
  }

  static std::unique_ptr<kit::WebSite> basicSite;
  static std::unique_ptr<kit::WebSite> digestSite;
  static std::unique_ptr<kit::Squid> squid;
  kit::ScratchHome home;
  QStringList secrets;
  kit::SecretsOutOfLog secretsGuard_;
};

std::unique_ptr<kit::WebSite> SyncHttpTest::basicSite;
std::unique_ptr<kit::WebSite> SyncHttpTest::digestSite;
std::unique_ptr<kit::Squid> SyncHttpTest::squid;

// An announced length reserves a modest first piece only; the download into
// memory grows with what arrives.
TEST_F(SyncHttpTest, AnnouncedLengthIsNotReservedBeforeTheBody) {
  kit::useThreadsafeDeathTests();
  // The download runs in a child process with a budget of 64 << 20 = 67108864 bytes, while the
  // reply announces 500000000. Reserving the announced length at once would break the budget. The
  // body stops after 3 bytes, so the fetch must also fail; a success ends the child with code 4
  // and fails the test.
  EXPECT_EXIT(
      kit::exitWithinBudget(
          64 << 20,
          [&] {
            RawServer raw;
            raw.replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 500000000\r\n\r\nabc", true}};
            bool ok = true;
            fetch(archive(0, raw.port()), "/tolvar/f", &ok);
            if (ok)
              std::_Exit(4);
          }),
      testing::ExitedWithCode(0), "");
}

TEST_F(SyncHttpTest, FirstRequestCarriesHostAndLoginOnlyInDirectMode) {
  // The umlaut shows which encoding goes into the Authorization header: the expected value is the
  // Base64 of the UTF-8 bytes.
  https_login_password = QStringLiteral("pä&ss");
  secrets << QStringLiteral("pä&ss");
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "proxy mode");
    RawServer raw;
    raw.replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}};
    // Differs from the address connected to, so a Host header with this name can only come from
    // servername.
    servername = "site.example";
    cfg::https_immer_mit_username = direct;
    bool ok = false;
    EXPECT_EQ(fetch(archive(0, raw.port()), "/tolvar/macversion.txt", &ok), "hello");
    EXPECT_TRUE(ok);
    // Exactly one request: in direct mode the login goes out unasked instead of after a 401, and
    // in proxy mode nothing is repeated.
    ASSERT_EQ(raw.requests.size(), 1);
    const QByteArray &req = raw.requests.first();
    EXPECT_TRUE(req.startsWith("GET /tolvar/macversion.txt HTTP/1.1\r\n")) << req.toStdString();
    if (direct) {
      EXPECT_EQ(headerLine(req, "Host"), "site.example");
      EXPECT_EQ(headerLine(req, "Authorization"),
                "Basic " + QByteArray("download:pä&ss").toBase64());
    } else {
      // The engine names its own host; credentials wait for a challenge.
      EXPECT_EQ(headerLine(req, "Host"), "127.0.0.1:" + QByteArray::number(raw.port()));
      EXPECT_TRUE(headerLine(req, "Authorization").isEmpty());
    }
  }
}

// Each case is downloaded twice, into memory and into a local file, and both ways must agree on
// success. A 304 counts as success with an empty body.
TEST_F(SyncHttpTest, StatusDecidesTheDownload) {
  struct Case {
    const char *name;
    QByteArray reply;
    bool close;
    bool ok;
    QByteArray body;
    // Null where no log line is checked.
    const char *warning;
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true, "ok", nullptr},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, true, "", nullptr},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, false, "",
       "http status code 404"},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /else\r\nContent-Length: 0\r\n\r\n", false,
       false, "", "http status code 302"},
      // A blank line is no answer: what follows it is a header cut by the close.
      {"no status line", "\r\nsome bytes", true, false, "",
       "Server closed connection unexpectedly"},
  };
  QTemporaryDir tmp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw;
    // One reply is enough for both downloads, because the last one repeats.
    raw.replies = {{c.reply, c.close}};
    logged.clear();
    bool ok = false;
    EXPECT_EQ(fetch(archive(0, raw.port()), "/tolvar/f", &ok), c.body);
    EXPECT_EQ(ok, c.ok);
    if (c.warning) {
      EXPECT_TRUE(loggedContains(c.warning)) << logged.join('|').toStdString();
    }

    // A file name of its own for each case, so a file left by one case cannot satisfy the
    // existence check of another.
    const QString local = tmp.filePath(QString::fromLatin1(c.name));
    SyncHTTP http(archivList.current);
    EXPECT_EQ(http.https_get_file("/tolvar", "f", local.toUtf8().constData()), c.ok ? 0 : -1);
    // A failed download must leave no local file behind, not even an empty one. A 304 does create
    // an empty file.
    EXPECT_EQ(QFile::exists(local), c.ok);
    if (c.ok) {
      QFile f(local);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly));
      EXPECT_EQ(f.readAll(), c.body);
    }
  }
}

TEST_F(SyncHttpTest, StoredLoginOpensBasicAndDigestWithoutAnyBox) {
  for (bool digest : {false, true}) {
    kit::WebSite *site = SyncHttpTest::site(digest);
    ASSERT_NE(site, nullptr);
    SCOPED_TRACE(digest ? "digest" : "basic");
    kit::ModalAnswerer none; // any box fails the test
    bool ok = false;
    EXPECT_EQ(fetch(siteArchive(site->tlsPort), "/tolvar/macversion.txt", &ok), kVersionText);
    EXPECT_TRUE(ok);
    // A login that worked must stay stored exactly as it was.
    EXPECT_EQ(https_login_password, QString::fromLatin1(kPassword));
  }
}

TEST_F(SyncHttpTest, WrongPasswordGivesTheBoxThenTheDialog) {
  for (bool digest : {false, true}) {
    kit::WebSite *site = SyncHttpTest::site(digest);
    ASSERT_NE(site, nullptr);
    SCOPED_TRACE(digest ? "digest" : "basic");
    // Set again in each round, because the dialog of the round before has replaced the wrong
    // password with the right one.
    https_login_user = "download";
    https_login_password = "wrong";
    kit::ModalAnswerer answer;
    // The order matters: first the message that the login is wrong, then the dialog. The login
    // typed there is used to repeat the request and is kept for later ones.
    answer.expect("Login/Passwort falsch", "OK")
        .expectDialog("Anmeldung",
                      {{"login", "download"}, {"password", QString::fromLatin1(kPassword)}}, "OK",
                      kit::Match::Contains);
    bool ok = false;
    EXPECT_EQ(fetch(siteArchive(site->tlsPort), "/tolvar/macversion.txt", &ok), kVersionText);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(answer.waitDone());
    EXPECT_EQ(https_login_password, QString::fromLatin1(kPassword));
  }
}

TEST_F(SyncHttpTest, MissingLoginAsksFirstAndCancelSendsNothing) {
  RawServer raw;
  raw.replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}};
  // An empty password is enough to bring up the dialog before anything is sent.
  https_login_password.clear();
  {
    kit::ModalAnswerer answer;
    answer.expectDialog("Anmeldung", {}, "Cancel", kit::Match::Contains);
    bool ok = true;
    fetch(archive(0, raw.port()), "/tolvar/macversion.txt", &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.waitDone());
  }
  // Counts connections rather than requests: after Cancel the client must not even have connected.
  EXPECT_EQ(raw.connections, 0);
  EXPECT_EQ(cfg::work_offline, 1);

  // Signature requests need no login and ask nobody.
  https_login_user.clear();
  bool ok = false;
  {
    kit::ModalAnswerer none;
    EXPECT_EQ(fetch(archivList.current, "/loadsig?id=7", &ok), "abc");
    EXPECT_TRUE(ok);
  }
  ASSERT_EQ(raw.requests.size(), 1);
  EXPECT_TRUE(raw.requests[0].startsWith("GET /loadsig?id=7 "));
  EXPECT_TRUE(headerLine(raw.requests[0], "Authorization").isEmpty());

  // The dialog's login is what the next request carries.
  kit::ModalAnswerer answer;
  // The login is typed with blanks around it, while the header expected below has
  // "download:typed-pw", so the name must be trimmed before it is used.
  answer.expectDialog("Anmeldung", {{"login", " download "}, {"password", "typed-pw"}}, "OK",
                      kit::Match::Contains);
  secrets << "typed-pw";
  EXPECT_EQ(fetch(archivList.current, "/tolvar/macversion.txt", &ok), "abc");
  EXPECT_TRUE(answer.waitDone());
  ASSERT_EQ(raw.requests.size(), 2);
  EXPECT_EQ(headerLine(raw.requests[1], "Authorization"),
            "Basic " + QByteArray("download:typed-pw").toBase64());
}

TEST_F(SyncHttpTest, RefusedConnectionMakesLaterDownloadsFailAtOnce) {
  // Nobody listens on this port yet, so the first connection is refused by the system at once.
  const quint16 port = kit::freeLoopbackPort();
  SyncHTTP http(archive(0, port));
  http.setIdleLimit(2000); // a get that did go out ends soon
  unsigned len = 0;
  EXPECT_EQ(http.https_get_file_in_memory("/tolvar/a", &len), nullptr);
  EXPECT_TRUE(http.wasRefusedBefore());

  // From here on a connection would succeed. A failure can therefore only come from the refusal
  // that the client remembers.
  QTcpServer late;
  ASSERT_TRUE(late.listen(QHostAddress::LocalHost, port));
  logged.clear();
  EXPECT_EQ(http.https_get_file_in_memory("/tolvar/a", &len), nullptr);
  EXPECT_TRUE(loggedContains("connection was previously refused"));
  QTemporaryDir tmp;
  EXPECT_EQ(http.https_get_file("/tolvar/a", tmp.filePath("a").toUtf8().constData()), -1);
  // The in-memory call's line is still in the list, but there the function name is followed by
  // "_in_memory", so this text matches only the message of the file form.
  EXPECT_TRUE(loggedContains("https_get_file: connection was previously refused"));
  EXPECT_FALSE(QFile::exists(tmp.filePath("a")));
  // The streaming form (the archive's) as the in-memory one.
  logged.clear();
  QBuffer device;
  device.open(QIODevice::WriteOnly);
  EXPECT_EQ(http.https_get_file("/tolvar", "a", &device), -1);
  EXPECT_TRUE(loggedContains("SyncHTTP:https_get_file_in_memory connection was previously refused"))
      << logged.join('|').toStdString();
  // Lets the server take in a connection that may be waiting. Without it the check below could
  // pass simply because no event was handled.
  QCoreApplication::processEvents();
  EXPECT_FALSE(late.hasPendingConnections());
}

TEST_F(SyncHttpTest, LocalFileThatCannotBeOpenedFailsBeforeAnyRequest) {
  RawServer raw;
  raw.replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
  SyncHTTP http(archive(0, raw.port()));
  QTemporaryDir tmp;
  // The directory does not exist, so opening the file fails even for a user with full rights on
  // the temporary directory.
  const QByteArray local = tmp.filePath("no/such/dir/f").toUtf8();
  EXPECT_EQ(http.https_get_file("/tolvar", "f", local.constData()), -1);
  EXPECT_TRUE(loggedContains("SyncHTTP:https_get_file: Can't open " + QString::fromUtf8(local)));
  // The local file is opened first, so a path that cannot be written costs no connection.
  EXPECT_EQ(raw.connections, 0);
}

TEST_F(SyncHttpTest, CloseEndsAKeptConnection) {
  RawServer raw;
  raw.replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
  SyncHTTP http(archive(0, raw.port()));
  EXPECT_EQ(http.close(), 0); // nothing open yet: returns at once
  QBuffer to;
  ASSERT_TRUE(http.get("/tolvar/f", &to));
  EXPECT_EQ(to.data(), "ok");
  // The reply does not ask for a close, so HTTP/1.1 keeps the connection. Without this check the
  // close below might have nothing to end.
  ASSERT_EQ(http.state(), QHttp::Connected);
  EXPECT_EQ(http.close(), 0);
  EXPECT_EQ(http.state(), QHttp::Unconnected);
}

TEST_F(SyncHttpTest, StopFlagEndsAWaitingGetWithinAboutASecond) {
  // Starts the site before the clock runs, since a first start would otherwise count against the
  // time limit below.
  ASSERT_NE(site(false), nullptr);
  // The fetch blocks this function, so the timer can only fire inside the client's own event loop,
  // while the get is waiting.
  QTimer::singleShot(100, [] { stop_flag = true; });
  QElapsedTimer t;
  t.start();
  bool ok = true;
  fetch(archive(0, site(false)->port), "/stall", &ok);
  EXPECT_FALSE(ok);
  // 100 ms until the flag is set plus about one second until the client looks at it, with room for
  // a slow machine.
  EXPECT_LT(t.elapsed(), 2500);
}

TEST_F(SyncHttpTest, SilentServerFailsAfterTheIdleBound) {
  RawServer raw;
  raw.silent = true;
  QElapsedTimer t;
  t.start();
  bool ok = true;
  fetch(archive(0, raw.port()), "/tolvar/macversion.txt", &ok, 1200);
  EXPECT_FALSE(ok);
  // The bound is 1200 ms. The window is wider on both sides because the client checks its idle
  // time by a timer and not to the millisecond.
  EXPECT_GE(t.elapsed(), 1000);
  EXPECT_LT(t.elapsed(), 4000);
  EXPECT_TRUE(loggedContains("no answer from the server"));
  // Giving up must not send the request a second time.
  EXPECT_EQ(raw.requests.size(), 1);

  // A server that keeps sending, however slowly, is not silent.
  QTcpServer slow;
  ASSERT_TRUE(slow.listen(QHostAddress::LocalHost, 0));
  QObject::connect(&slow, &QTcpServer::newConnection, [&] {
    QTcpSocket *s = slow.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
      s->readAll();
      s->write("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
      // The bytes come at 700, 1400 and 2100 ms. Each gap is below the bound of 1200 ms but the
      // whole download is above it, so it succeeds only if arriving data restarts the idle time.
      for (int i = 1; i <= 3; ++i)
        QTimer::singleShot(700 * i, s, [s] { s->write("x"); });
    });
  });
  t.restart();
  EXPECT_EQ(fetch(archive(0, slow.serverPort()), "/tolvar/macversion.txt", &ok, 1200), "xxx");
  EXPECT_TRUE(ok);
  EXPECT_GT(t.elapsed(), 1500); // longer than the idle bound
}

TEST_F(SyncHttpTest, FinishedDownloadIsKeptWhenThePollMeetsTheClose) {
  RawServer raw;
  // The announced close takes the client through its Closing state after all 6 bytes have arrived,
  // which is the moment the test needs.
  raw.replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nwhole!", true}};
  SyncHTTP http(archive(0, raw.port()));
  int polls = 0;
  QObject::connect(&http, &QHttp::stateChanged, &http, [&](int s) {
    // Calls the poll by hand at the one moment where it could mistake a finished answer for a lost
    // connection. Waiting for the real timer to hit it would be left to chance.
    if (s == QHttp::Closing) {
      // The poll fires twice while the engine is closing a finished answer.
      http.timer_received();
      http.timer_received();
      polls += 2;
    }
  });
  unsigned len = 0;
  char *buf = http.https_get_file_in_memory("/tolvar/f", &len);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(QByteArray(buf, int(len)), "whole!");
  std::free(buf);
  // Shows that the hook really ran. Without a pass through Closing the test would prove nothing.
  EXPECT_GE(polls, 2);
}

TEST_F(SyncHttpTest, SslErrorsAskOrFail) {
  ASSERT_NE(site(false), nullptr);
  // How the box is answered: a button clicked, or a key pressed where the
  // box has its focus; none: no box expected.
  struct Answer {
    QMessageBox::StandardButton click;
    // 0 when the box is answered by a click. When it is set, the click is ignored.
    int key;
  };
  const Answer none{QMessageBox::NoButton, 0};
  struct Case {
    const char *name;
    // A pointer to member, because the port numbers are known only once the site has started,
    // while the table has to name them beforehand.
    quint16 kit::WebSite::*port;
    // Goes into cfg::check_ssl_errors. When it is false no box may appear and the download goes
    // on, but the errors are still logged.
    bool check;
    Answer answer;
    // Compared without regard to order. An error that may be ignored offers Ignore and Abort, one
    // that may not offers only OK, and the download fails.
    QStringList buttons;
    bool ok;
  } cases[] = {
      {"unknown CA", &kit::WebSite::unknownCaPort, true, {QMessageBox::Ok, 0}, {"OK"}, false},
      {"unknown CA, Return",
       &kit::WebSite::unknownCaPort,
       true,
       {{}, Qt::Key_Return},
       {"OK"},
       false},
      {"host-name mismatch",
       &kit::WebSite::wrongHostPort,
       true,
       {QMessageBox::Ok, 0},
       {"OK"},
       false},
      {"expired, ignored",
       &kit::WebSite::expiredPort,
       true,
       {QMessageBox::Ignore, 0},
       {"Ignore", "Abort"},
       true},
      {"expired, aborted",
       &kit::WebSite::expiredPort,
       true,
       {QMessageBox::Abort, 0},
       {"Ignore", "Abort"},
       false},
      // Only a deliberate Ignore goes on: Return and Escape refuse.
      {"expired, Return",
       &kit::WebSite::expiredPort,
       true,
       {{}, Qt::Key_Return},
       {"Ignore", "Abort"},
       false},
      {"expired, Escape",
       &kit::WebSite::expiredPort,
       true,
       {{}, Qt::Key_Escape},
       {"Ignore", "Abort"},
       false},
      {"unknown CA, checks off", &kit::WebSite::unknownCaPort, false, none, {}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cfg::check_ssl_errors = c.check;
    logged.clear();
    // The site is shared by the cases and its log keeps growing, so only lines after this point
    // belong to the current case.
    const int logBefore = site(false)->accessLog().size();
    kit::ModalAnswerer answer;
    const QString question = "One or more SSL errors has occurred:\n\n";
    const bool asked = c.answer.click != QMessageBox::NoButton || c.answer.key != 0;
    if (c.answer.key != 0)
      answer.expectKey(question, c.answer.key, kit::Match::Contains);
    else if (asked)
      answer.expect(question, c.answer.click, kit::Match::Contains);
    bool ok = !c.ok;
    const QByteArray got =
        fetch(siteArchive((*site(false)).*(c.port)), "/tolvar/macversion.txt", &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(got, c.ok ? kVersionText : QByteArray());
    EXPECT_TRUE(answer.waitDone());
    // first() needs a box to exist. If none came up, the checks above already report it.
    if (asked && !answer.seen().isEmpty()) {
      const kit::SeenBox &box = answer.seen().first();
      EXPECT_EQ(box.title, "HTTP");
      // The text includes details of the certificate, which must be shown as they are and not be
      // rendered as markup.
      EXPECT_EQ(box.textFormat, Qt::PlainText);
      QStringList buttons = box.buttons, want = c.buttons;
      // Qt may put an '&' for the shortcut key into a button's text, and the order of the buttons
      // depends on the desktop style. Removing the one and sorting both lists makes them
      // comparable.
      for (QString &b : buttons)
        b.remove('&');
      buttons.sort();
      want.sort();
      EXPECT_EQ(buttons, want);
    }
    // A refused server never saw the request (and so no login). apache
    // writes its access log after the answer: wait for the line of a served
    // request, and give a refused one the same time to show up wrongly.
    QStringList served;
    QElapsedTimer waited;
    waited.start();
    do {
      served = site(false)->accessLog().mid(logBefore);
      if (c.ok && !served.isEmpty())
        break;
      QThread::msleep(50);
    } while (waited.elapsed() < (c.ok ? 5000 : 500));
    EXPECT_EQ(served.size(), c.ok ? 1 : 0) << served.join('\n').toStdString();
    // Whether asked or not, the errors are in the log.
    EXPECT_TRUE(loggedContains("SSL error:")) << logged.join('|').toStdString();
  }
}

TEST_F(SyncHttpTest, CgiRequestsSendWhatTheServerExpects) {
  ASSERT_NE(site(false), nullptr);
  ARCHIV *a = siteArchive(site(false)->tlsPort);
  const QString code = QStringLiteral("cccjgjgkhcbb-1234d07042");
  secrets << code;
  struct Case {
    bool yubikey;
    QString code;
    QByteArray body;
    bool warning;
  } cases[] = {
      {true, code, "yubikey=" + code.toLatin1() + "&query=1&x=2&version=5.2.124422", false},
      {true, QString(), "query=1&x=2&version=5.2.124422", true},
      {false, code, "query=1&x=2&version=5.2.124422", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body.toStdString());
    cfg::yubikey = c.yubikey;
    https_yubikey_code = c.code;
    logged.clear();
    SyncHTTP http(a);
    int len = -1;
    // The query is passed without code and version, which anfrage adds. The answer is a terminated
    // array that the caller releases with delete[].
    char *answer = http.anfrage("query=1&x=2", &len);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(int(std::strlen(answer)), len);
    const Echo e = parseEcho(QByteArray(answer, len));
    delete[] answer;
    EXPECT_EQ(e.fields["method"], "POST");
    EXPECT_EQ(e.fields["uri"], "/cgi-bin/cgidbsrv");
    EXPECT_EQ(e.fields["user"], "download");
    EXPECT_EQ(e.fields["host"], "127.0.0.1");
    EXPECT_EQ(e.body, c.body);
    EXPECT_EQ(loggedContains("SyncHTTP:anfrage Anfrage ohne Yubikey"), c.warning);
  }

  SyncHTTP http(a);
  int len = -1;
  char *answer = http.admincgi("cmd=list", &len);
  ASSERT_NE(answer, nullptr);
  Echo e = parseEcho(QByteArray(answer, len));
  delete[] answer;
  EXPECT_EQ(e.fields["uri"], "/cgi-bin/admincgi");
  // Unlike anfrage, admincgi sends the query as it is, with no version appended.
  EXPECT_EQ(e.body, "cmd=list");

  // The flag chooses between the two parameter names. The path goes out unencoded, so the blank in
  // it arrives as a blank.
  e = parseEcho(http.dcmdump_query("/data/f 1.dcm", true));
  EXPECT_EQ(e.body, "query=3002&dcmdumpXml=/data/f 1.dcm");
  e = parseEcho(http.dcmdump_query("/data/f.dcm", false));
  EXPECT_EQ(e.body, "query=3002&dcmdump=/data/f.dcm");
  EXPECT_TRUE(http.dcmdump_query("", false).isEmpty());

  // A refused one-time code drops the password, so the next call asks again.
  cfg::yubikey = true;
  https_yubikey_code = "bad";
  // A value the call must overwrite: a refused request reports length 0 together with the null
  // pointer.
  len = -1;
  EXPECT_EQ(http.anfrage(QStringLiteral("query=1"), &len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(https_login_password.isEmpty());
  EXPECT_TRUE(http.dcmdump_query("/data/f.dcm", false).isEmpty());
}

TEST_F(SyncHttpTest, PasswordChangeIsFormEncoded) {
  ASSERT_NE(site(false), nullptr);
  // Holds '&', '=', '+', a blank and an umlaut, which all change or split a form value unless they
  // are encoded.
  const QString oldPw = QStringLiteral("a&b=c+d ä");
  const QByteArray newPw = "x=y&z%+ ";
  secrets << oldPw << QString::fromLatin1(newPw);
  https_login_password = oldPw;
  ARCHIV *a = siteArchive(site(false)->tlsPort);
  {
    // The server must accept the old login, so that account has this password.
    kit::WebSite site;
    kit::SiteOptions o;
    o.password = oldPw.toUtf8();
    ASSERT_TRUE(site.start(o)) << site.describe().toStdString();
    // The archive now leads to the site started in this block, not to the shared one, whose
    // account keeps its own password.
    a->port = site.tlsPort;
    SyncHTTP http(a);
    EXPECT_EQ(http.change_own_password(newPw), 0);
    // The stored password follows the server: it is replaced after a change that succeeded and
    // left alone after one that was refused.
    EXPECT_EQ(https_login_password, QString::fromLatin1(newPw));

    // The site's account still expects the old password, so it has to be put back before the next
    // login.
    https_login_password = oldPw;
    EXPECT_EQ(http.change_own_password("reject"), -1);
    EXPECT_EQ(https_login_password, oldPw);
  }
  https_login_password.clear();
  // With no stored password there is no old one to send, and the change fails.
  SyncHTTP http(a);
  EXPECT_EQ(http.change_own_password(newPw), -1);
}

TEST_F(SyncHttpTest, PasswordChangeBodyKeepsEveryCharacter) {
  // A raw server is used here so that the test sees the exact bytes of the body, not what a CGI
  // script made of them.
  RawServer raw;
  raw.replies = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
  const QString oldPw = QStringLiteral("a&b=c+d ä");
  const QByteArray newPw = "x=y&z%+ ";
  secrets << oldPw;
  https_login_password = oldPw;
  SyncHTTP http(archive(0, raw.port()));
  ASSERT_EQ(http.change_own_password(newPw), 0);
  ASSERT_EQ(raw.requests.size(), 1);
  const QByteArray req = raw.requests[0];
  EXPECT_TRUE(req.startsWith("POST /pacs HTTP/1.1\r\n"));
  const QByteArray body = req.mid(req.indexOf("\r\n\r\n") + 4);
  EXPECT_TRUE(body.startsWith("change_own_password=nix&Altes+Passwort=")) << body.toStdString();
  QMap<QByteArray, QByteArray> form;
  // Splitting at '&' works only if the values are encoded. The old password sent raw would add a
  // part starting with "b=", and the count of 3 fields below would fail.
  for (const QByteArray &pair : body.split('&')) {
    const int eq = pair.indexOf('=');
    ASSERT_GT(eq, 0) << body.toStdString();
    // Only the value is decoded, so the keys are looked up with their '+'. The decoder leaves a
    // '+' in a value as it is, so a blank has to be sent as %20 to come back as a blank.
    form.insert(pair.left(eq), QByteArray::fromPercentEncoding(pair.mid(eq + 1)));
  }
  EXPECT_EQ(form.size(), 3);
  EXPECT_EQ(form["change_own_password"], "nix");
  EXPECT_EQ(form["Altes+Passwort"], oldPw.toUtf8());
  EXPECT_EQ(form["Neues+Passwort"], newPw);
  EXPECT_EQ(https_login_password, QString::fromLatin1(newPw));
}

// The login dialog's new password reaching the server goes through the
// loader's wiring: tests/loader/test_core_wiring.cpp.

TEST_F(SyncHttpTest, HeadGivesTheFileSizeOrNothing) {
  ASSERT_NE(site(false), nullptr);
  ARCHIV *a = siteArchive(site(false)->tlsPort);
  SyncHTTP http(a);
  // Directory and file name may be given separately or as one path, as in the next call. The
  // expected size is the 11 bytes of the version text.
  EXPECT_EQ(http.head(QStringLiteral("/tolvar"), QStringLiteral("macversion.txt")),
            unsigned(kVersionText.size()));
  // 0 alone does not tell a missing file from an empty one. The status code kept from the call
  // does.
  EXPECT_EQ(http.head(QStringLiteral("/tolvar/missing.txt")), 0u);
  EXPECT_EQ(http.lastStatusCode(), 404);
}

TEST_F(SyncHttpTest, ProxyModeThroughSquidWithProxyLogin) {
  // The site asks for a Digest login and the proxy for a Basic one, so a single download has to
  // pass both, each with its own user and password.
  ASSERT_NE(site(true), nullptr);
  if (!squid) {
    squid = std::make_unique<kit::Squid>();
    ASSERT_TRUE(squid->start(kit::Squid::Auth::Basic)) << squid->describe().toStdString();
  }
  cfg::https_immer_mit_username = false;
  https_proxy_host = "127.0.0.1";
  https_proxy_port = squid->port;
  https_proxy_user = kit::kPeerUser;
  for (bool right : {true, false}) {
    SCOPED_TRACE(right ? "right proxy password" : "wrong proxy password");
    https_proxy_password = right ? kit::kPeerPassword : "not-it";
    // No box is expected in either round: a wrong proxy password makes the download fail without
    // asking the user.
    kit::ModalAnswerer none;
    bool ok = !right;
    EXPECT_EQ(fetch(siteArchive(site(true)->tlsPort), "/tolvar/macversion.txt", &ok),
              right ? kVersionText : QByteArray());
    EXPECT_EQ(ok, right);
  }
}

TEST_F(SyncHttpTest, RequestFreedWhileTheLoginDialogRunsIsNotResent) {
  RawServer raw;
  raw.replies = {{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                  "Content-Length: 0\r\n\r\n"}};
  https_login_password = "refused";
  SyncHTTP http(archive(0, raw.port()));
  kit::ModalAnswerer answer;
  kit::ExpectedBox falsch;
  falsch.text = "Login/Passwort falsch";
  falsch.buttonText = "OK";
  // Runs while the message box is open, inside the client's handling of the 401. The wait keeps
  // events going until the poll has seen the flag and aborted the request, so the request is gone
  // when the dialog is answered.
  falsch.prepare = [&](QWidget *) {
    // The poll runs while the box is open and frees the request.
    stop_flag = true;
    kit::waitUntil([&] { return http.state() == QHttp::Unconnected; }, 3000);
  };
  answer.expectBox(falsch).expectDialog(
      "Anmeldung", {{"login", "download"}, {"password", "new-one"}}, "OK", kit::Match::Contains);
  secrets << "new-one";
  unsigned len = 0;
  EXPECT_EQ(http.https_get_file_in_memory("/tolvar/f", &len), nullptr);
  EXPECT_TRUE(answer.waitDone());
  EXPECT_EQ(http.error(), QHttp::Aborted);
  EXPECT_EQ(raw.requests.size(), 1); // the refused login is never sent again
  // The login from the dialog is still kept for later requests, although this one is no longer
  // repeated.
  EXPECT_EQ(https_login_password, "new-one");
}

// A refused login must reach the server or proxy at most once per scheme
// before the user is asked (every send counts against the account there).
TEST_F(SyncHttpTest, RefusedLoginIsSentOnceBeforeTheUserIsAsked) {
  const QByteArray basic401 = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
                              "Content-Length: 0\r\n\r\n";
  const QByteArray digest401 = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\", "
                               "nonce=\"n0nce\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
  const QByteArray basic407 = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";
  const QByteArray digest407 = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                               "Proxy-Authenticate: Digest realm=\"p\", nonce=\"pn\", "
                               "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n";
  // The same reply comes for every request, so a client that tried the login again would show up
  // as a higher count.
  struct Case {
    const char *name;
    QByteArray reply;
    bool proxy;
    const char *header; // the line that carries the refused login
    // A refused server login shows the message and the dialog. A refused proxy login asks nobody,
    // hence 0.
    int boxes;          // "Login/Passwort falsch" and the dialog
  } cases[] = {
      {"basic server", basic401, false, "Authorization", 2},
      {"digest server", digest401, false, "Authorization", 2},
      {"basic proxy", basic407, true, "Proxy-Authorization", 0},
      {"digest proxy", digest407, true, "Proxy-Authorization", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw;
    raw.replies = {{c.reply}};
    https_login_user = "download";
    https_login_password = "refused-pw";
    secrets << "refused-pw";
    // In direct mode the server login goes out with the first request. The proxy cases need the
    // other mode, in which the configured proxy is used.
    cfg::https_immer_mit_username = !c.proxy;
    if (c.proxy) {
      https_proxy_host = "127.0.0.1";
      https_proxy_port = raw.port();
      https_proxy_user = "pu";
      https_proxy_password = "refused-proxy-pw";
      secrets << "refused-proxy-pw";
    } else {
      // A proxy host left in the globals would otherwise take the request away from the server
      // under test.
      https_proxy_host.clear();
    }
    kit::ModalAnswerer answer;
    if (c.boxes)
      answer.expect("Login/Passwort falsch", "OK")
          .expectDialog("Anmeldung", {}, "Cancel", kit::Match::Contains);
    bool ok = true;
    // In the proxy cases the client connects to the proxy and not to the archive's port, so that
    // port only has to differ from the proxy's.
    EXPECT_EQ(fetch(archive(0, c.proxy ? 9 : raw.port()), "/tolvar/f", &ok), QByteArray());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(answer.waitDone());
    EXPECT_EQ(answer.seen().size(), c.boxes);
    // Counted per scheme, because a Digest server may first get the Basic login sent unasked and
    // then one Digest answer: basic 1 and digest 1 is allowed, basic 2 is not. The scheme is the
    // part before the first blank, in lower case.
    QMap<QByteArray, int> perScheme;
    for (const QByteArray &req : qAsConst(raw.requests)) {
      const QByteArray value = headerLine(req, c.header);
      if (!value.isEmpty())
        ++perScheme[value.left(value.indexOf(' ')).toLower()];
    }
    // A client that sent no login at all would pass the loop below without a single check.
    EXPECT_FALSE(perScheme.isEmpty()) << raw.requests.size();
    for (auto it = perScheme.cbegin(); it != perScheme.cend(); ++it)
      EXPECT_EQ(it.value(), 1) << it.key().toStdString() << " of " << raw.requests.size();
  }
}

TEST_F(SyncHttpTest, NoSignalReachesAHalfDestroyedClient) {
  RawServer raw;
  raw.silent = true;
  // On the heap, so that the test decides when the destructor runs.
  auto *http = new SyncHTTP(archive(0, raw.port()));
  int delivered = 0;
  QObject observer;
  // The observer outlives the client, so these connections are still in place during the delete,
  // and a signal emitted there would be counted.
  QObject::connect(http, &QHttp::requestFinished, &observer, [&](int, bool) { ++delivered; });
  QObject::connect(http, &QHttp::done, &observer, [&](bool) { ++delivered; });
  // Calls the base class on purpose: it only queues the request and returns, while SyncHTTP's own
  // get would wait for the silent server.
  http->QHttp::get("/tolvar/f"); // queued behind the host setting, never waited for
  kit::waitUntil([&] { return raw.requests.size() == 1; }, 3000);
  ASSERT_EQ(raw.requests.size(), 1);
  delivered = 0; // the host setting has finished normally
  delete http;   // the engine's destructor aborts the request
  EXPECT_EQ(delivered, 0);
}

TEST(SyncHttpShape, SlotsInTheirOrder) {
  const QMetaObject &mo = SyncHTTP::staticMetaObject;
  EXPECT_STREQ(mo.className(), "SyncHTTP");
  EXPECT_EQ(mo.superClass(), &QHttp::staticMetaObject);
  QStringList own;
  // Starts at methodOffset, so inherited methods are left out. A signal or invokable method added
  // to the class fails the type check, and a slot that is added, renamed or moved changes the list
  // below.
  for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
    EXPECT_EQ(mo.method(i).methodType(), QMetaMethod::Slot);
    own << QString::fromLatin1(mo.method(i).methodSignature());
  }
  EXPECT_EQ(own,
            QStringList({"done_received(bool)", "timer_received()", "finished(int,bool)",
                         "fill_authenticator(QAuthenticator*)", "errorhandler(QList<QSslError>)",
                         "update_authentication_data(QString,ushort,QAuthenticator*)", "abort()"}));
  EXPECT_FALSE(is_citrix_session());
}

TEST(SyncHttpShape, NullArchiveIsLoggedAndEveryRequestFails) {
  QStringList seen;
  // A lambda used as a message handler must not capture anything, so it reaches the local list
  // through this static pointer.
  static QStringList *sink = nullptr;
  sink = &seen;
  QtMessageHandler prev = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext &, const QString &m) { *sink << m; });
  // A login has to be present, because a request without one would open the dialog, and nobody
  // answers it here.
  https_login_user = "download";
  https_login_password = "x";
  {
    SyncHTTP http(nullptr);
    unsigned len = 0;
    EXPECT_EQ(http.https_get_file_in_memory("/tolvar/a", &len), nullptr);
  }
  // The old handler must be back before the function returns, since sink points to a local list.
  qInstallMessageHandler(prev);
  EXPECT_TRUE(seen.join('|').contains("SyncHTTP::SyncHTTP archiv is a null pointer!"));
}

TEST(SyncHttpShapeDeathTest, FillAuthenticatorEndsTheProgram) {
  kit::useThreadsafeDeathTests();
  // The statement runs in a child process and only ends that one. The second argument is matched
  // against what the child writes to stderr.
  EXPECT_DEATH(
      {
        SyncHTTP http(nullptr);
        http.fill_authenticator(nullptr);
      },
      "fill_authenticator gestartet");
}

} // namespace

// ---- one client used again ---------------------------------------------------

namespace {

// The script is read line by line, so the line ends inside an answer are written as backslash
// sequences: "ok\r\n" becomes one line, send ok\r\n, with a real line end only after it. Other
// characters go through unchanged.
QByteArray scriptSend(const QByteArray &raw) {
  QByteArray out = "send ";
  for (char c : raw)
    out += c == '\r' ? QByteArray("\\r") : c == '\n' ? QByteArray("\\n") : QByteArray(1, c);
  return out + "\n";
}

struct FirstCall {
  const char *name;
  // Ends with silence, where the peer keeps the connection open, or with close, where it ends it.
  // The client has to get free of both.
  QByteArray script; // the first connection after its request
  bool succeeds;
  // 0 when no status line arrived at all.
  int status; // logged or kept for the first call
};

// The test parameter is an index into cases(), not the case itself.
class SyncHttpReuse : public SyncHttpTest, public testing::WithParamInterface<int> {
public:
  // Static, because the size and the names are needed when the tests are registered, before any
  // fixture object exists.
  static std::vector<FirstCall> cases() {
    return {
        {"unknown auth scheme",
         scriptSend("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer x\r\nContent-Length: "
                    "0\r\n\r\n") +
             "silence\n",
         false, 401},
        {"unknown proxy auth scheme",
         scriptSend("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Bearer x\r\n"
                    "Content-Length: 0\r\n\r\n") +
             "silence\n",
         false, 407},
        {"broken chunk",
         scriptSend("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcdeXY") +
             "silence\n",
         false, 200},
        {"early close", scriptSend("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc") + "close\n",
         false, 200},
        {"time-out", "silence\n", false, 0},
        {"close after content length",
         scriptSend("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc") + "close\n", true, 200},
        {"close after chunked",
         scriptSend("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n") +
             "close\n",
         true, 200},
        {"close after 304",
         scriptSend("HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n") + "close\n", true, 304},
    };
  }
};

TEST_P(SyncHttpReuse, NextCallsAreSentAndReportTheirOwnResult) {
  // A copy, because the vector returned by cases() is gone at the end of this line.
  const FirstCall c = cases().at(GetParam());
  qhttptest::ScriptPeer peer;
  // The second conn makes the peer wait for a new connection, so the client must have given up the
  // first one, even where the peer left it open. The two later requests then share that second
  // connection.
  ASSERT_TRUE(peer.start("conn\nexpect\n" + c.script + "conn\nexpect\n" +
                         scriptSend("HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\nsecond") +
                         "expect\n" +
                         scriptSend("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n")));
  SyncHTTP http(archive(0, peer.port));
  // Ends the cases in which the peer stays silent. The time-out case finishes by nothing else.
  http.setIdleLimit(1000);
  QBuffer first;
  first.open(QIODevice::WriteOnly);
  EXPECT_EQ(http.get(QStringLiteral("/first"), &first), c.succeeds);
  EXPECT_EQ(http.lastCallSucceeded(), c.succeeds);
  EXPECT_EQ(http.lastStatusCode(), c.status);
  if (c.status >= 400) {
    EXPECT_TRUE(loggedContains(QStringLiteral("http status code %1").arg(c.status)));
  }

  QBuffer second;
  second.open(QIODevice::WriteOnly);
  EXPECT_TRUE(http.get(QStringLiteral("/second"), &second)) << http.errorString().toStdString();
  // 201 occurs in none of the first calls, so a status left over from them cannot pass here.
  EXPECT_EQ(http.lastStatusCode(), 201);
  EXPECT_EQ(second.data(), "second");
  // The peer announces 1234 bytes and sends none, as is right for HEAD. A client that waited for a
  // body would run into the idle limit.
  EXPECT_EQ(http.head(QStringLiteral("/third")), 1234u);
  EXPECT_TRUE(http.lastCallSucceeded());
  const QList<QByteArray> reqs = peer.requests();
  // Exactly three: a first call that failed must not be sent again on the new connection.
  ASSERT_EQ(reqs.size(), 3);
  EXPECT_TRUE(reqs[1].startsWith("GET /second "));
  EXPECT_TRUE(reqs[2].startsWith("HEAD /third "));
}

// The upper end of Range is excluded, so the 8 cases give the indexes 0 to 7, and a new case is
// picked up without a change here.
INSTANTIATE_TEST_SUITE_P(FirstCalls, SyncHttpReuse,
                         testing::Range(0, int(SyncHttpReuse::cases().size())),
                         [](const testing::TestParamInfo<int> &info) {
                           std::string s = SyncHttpReuse::cases().at(info.param).name;
                           // Test names may hold only letters, digits and underscores, so
                           // "time-out" becomes "time_out". Case names must stay distinct after
                           // this replacement.
                           for (char &ch : s)
                             if (ch == ' ' || ch == '-')
                               ch = '_';
                           return s;
                         });

} // namespace
