// What the loader installs into core at start, against the real parts: the
// archive list as the current server, the file server's log, the HTTP
// engine that takes the proxy entered with the login, and the central
// object's boxes for core's own. Core's own side of each runs against
// stand-ins in tests/core/.

#include "config/archiv_list.h"
#include "core/config_record.h"
#include "core/current_server_iface.h"
#include "core/engine_proxy_iface.h"
#include "core/file_utils.h"
#include "core/gui/tolvar_core.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/program_boxes_iface.h"
#include "core/settings.h"
#include "net/fclient.h"
#include "net/http/qhttp.h"
#include "platform/credential_store.h"
#include "tests/kit/child_process.h"
#include "tests/kit/file_text.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/remote_log_line.h"
#include "tests/kit/scratch_home.h"

#include <QAuthenticator>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the global
// namespace, where QString lives; moved into the anonymous namespace below it would not be picked
// up, and failed comparisons would no longer show the text as a quoted string.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kit::readFile;

// Has to run while no archive is current: the first two checks expect a refusal, with a null-free
// target passed in. The loop then makes one archive per protocol current and reads it back.
TEST(CoreWiring, CurrentServerIsTheCurrentArchive) {
  CurrentServer none;
  EXPECT_FALSE(currentServer(&none));
  EXPECT_FALSE(currentServerSpeaksWeb());
  // Protocol -1 is neither web nor TLS, 0 is web without TLS, 1 is web with TLS.
  const struct {
    int protocol;
    bool web, tls;
  } cases[] = {{-1, false, false}, {0, true, false}, {1, true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.protocol);
    ARCHIV *a = archivList.add("A", "pacs.example.test", c.protocol);
    a->backup_dns_name = "backup.example.test";
    a->port = 8443;
    a->address_private = QHostAddress("192.0.2.9");
    archivList.current = a;
    CurrentServer s;
    ASSERT_TRUE(currentServer(&s));
    EXPECT_EQ(s.host, "pacs.example.test");
    EXPECT_EQ(s.backupHost, "backup.example.test");
    EXPECT_EQ(s.address, "192.0.2.9");
    EXPECT_EQ(s.port, 8443);
    EXPECT_EQ(s.web, c.web);
    EXPECT_EQ(s.tls, c.tls);
    EXPECT_EQ(currentServerSpeaksWeb(), c.web);
    a->address_private = QHostAddress();
    ASSERT_TRUE(currentServer(&s));
    EXPECT_TRUE(s.address.isEmpty());
  }
}

// The HTTP engine that asked for the login takes the proxy entered with it:
// its next request goes to the proxy, not to the server.
// Boxes that core/ and core/log/ show are the central object's real boxes,
// each kind under its title, and the answer comes back.
TEST(CoreWiring, CoreBoxesAreTheCentralObjectsBoxes) {
  // The path lies in the scratch home and is never created, which is what makes the third box
  // appear.
  kit::ScratchHome home;
  const QString missing = home.root() + QStringLiteral("/gone.txt");
  kit::ModalAnswerer answer;
  answer.expect(QStringLiteral("Frage"), QStringLiteral("&Nein"))
      .expect(QStringLiteral("Warnung"), QMessageBox::Yes)
      .expect(QStringLiteral("Die Datei '%1' existiert nicht.\n\nWollen Sie diese Meldung "
                             "weiterhin bekommen?")
                  .arg(missing),
              QMessageBox::Yes);
  // The 1 is the index of "&Nein" in the button list. It differs from both zeros passed last, so
  // the result has to come from the answer and not from those arguments.
  EXPECT_EQ(showTitledBox(QMessageBox::Question, QStringLiteral("Frage"),
                          {QStringLiteral("&Ja"), QStringLiteral("&Nein")}, 0, 0),
            1);
  // Yes is clicked although No is passed last, so a result that merely echoed that argument would
  // fail.
  EXPECT_EQ(showWarningBox(QStringLiteral("Warnung"), QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::No),
            QMessageBox::Yes);
  EXPECT_TRUE(find_file_alternative(missing).isEmpty());
  ASSERT_TRUE(answer.allAnswered()) << answer.failures().join(QLatin1Char('\n')).toStdString();
  // Fatal on purpose: the lines below index three entries.
  ASSERT_EQ(answer.seen().size(), 3);
  EXPECT_EQ(answer.seen()[0].title, window_title());
  EXPECT_EQ(answer.seen()[1].title, window_title());
  EXPECT_EQ(answer.seen()[2].title, program_title());
}

TEST(CoreWiring, HttpEngineThatAskedTakesTheProxyEnteredWithTheLogin) {
  // A null value means the variable was not set at all, which differs from set but empty; the end
  // of the test puts it back only if it existed.
  const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS"); // the proxy password stays in memory
  // Two listeners on free ports: whichever one gets a connection tells the route the request took.
  QTcpServer proxy, origin;
  ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
  ASSERT_TRUE(origin.listen(QHostAddress::LocalHost, 0));
  ARCHIV *a = archivList.add("Web", "127.0.0.1", 0);
  a->port = origin.serverPort();
  archivList.current = a;

  QHttp http;
  // Sender and receiver share a thread, so the slot runs directly and the whole dialog is over
  // when the emit below returns. That is why the authenticator can be checked right after it.
  QObject::connect(&http, &QHttp::authenticationRequired, TolvarCore::instance(),
                   &TolvarCore::https_authentication_data_required);
  kit::ModalAnswerer answer;
  answer.expectDialog("PACS-WWW Anmeldung",
                      {{"login", "u"},
                       {"password", "p"},
                       {"proxyHost", "127.0.0.1"},
                       {"proxyPort", QString::number(proxy.serverPort())},
                       {"proxyUser", "pu"},
                       {"proxyPassword", "ppw"}},
                      "OK", kit::Match::Contains);
  QAuthenticator auth;
  emit http.authenticationRequired("127.0.0.1", origin.serverPort(), &auth);
  EXPECT_TRUE(answer.allAnswered());
  EXPECT_EQ(auth.user(), "u");
  // The dialog's own check of the proxy came first.
  ASSERT_TRUE(proxy.waitForNewConnection(5000));
  // The connection from the dialog's check is taken off the queue here; otherwise the wait below
  // would pick it up as the connection of the real request.
  delete proxy.nextPendingConnection();

  http.setHost("127.0.0.1", origin.serverPort());
  http.get("/tolvar/x");
  QByteArray request;
  QTcpSocket *peer = nullptr;
  // A connection at the origin also ends the wait, so a request that bypasses the proxy fails at
  // once and not by timeout.
  EXPECT_TRUE(kit::waitUntil([&] {
    if (!peer && proxy.hasPendingConnections())
      peer = proxy.nextPendingConnection();
    // The header may arrive in pieces, so it is collected until the blank line shows up.
    if (peer)
      request += peer->readAll();
    return request.contains("\r\n\r\n") || origin.hasPendingConnections();
  }));
  EXPECT_FALSE(origin.hasPendingConnections()) << "the request went past the proxy";
  EXPECT_TRUE(request.startsWith("GET http://127.0.0.1:" + QByteArray::number(origin.serverPort()) +
                                 "/tolvar/x HTTP/1.1\r\n"))
      << request.toStdString();
  delete peer;
  http.abort();

  QObject other;
  // A plain QObject is no HTTP engine, so the proxy is refused.
  EXPECT_FALSE(setEngineProxy(&other, "127.0.0.1", proxy.serverPort(), "pu", "ppw"));
  if (!bus.isNull())
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

// A new password typed into the login dialog goes to the current archive's
// web server.
TEST(SyncHttpTest, LoginDialogPasswordChangeGoesToTheServer) {
  const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  credstore::reset();
  initSettingsNames();
  kit::ScratchHome home;
  servername = "127.0.0.1";
  https_login_user = "download";
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QByteArray request;
  // The server lives on the test's own thread, so these handlers run only while events are
  // processed there. The inner one copies the socket pointer because that local is gone when data
  // arrives.
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    QTcpSocket *s = server.nextPendingConnection();
    QObject::connect(s, &QTcpSocket::readyRead, [&request, s] {
      request += s->readAll();
      const int end = request.indexOf("\r\n\r\n");
      // The leading line break ties the match to the start of a header line, and header names may
      // come in any case.
      const QRegularExpression length("\r\ncontent-length: *(\\d+)",
                                      QRegularExpression::CaseInsensitiveOption);
      const auto m = length.match(QString::fromLatin1(request));
      // Answers only once the body is complete. The body starts 4 bytes after the index of the
      // blank line: with that index at 200 and a length of 43, 247 bytes are needed.
      if (end >= 0 && m.hasMatch() && request.size() >= end + 4 + m.captured(1).toInt())
        s->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
  });
  ARCHIV *a = archivList.add("Web", "127.0.0.1", 0);
  a->port = server.serverPort();
  archivList.current = a;
  kit::ModalAnswerer answer;
  answer.expectDialog("Anmeldung",
                      {{"login", "download"}, {"password", "old-pw"}, {"newPassword", "new-pw"}},
                      "OK", kit::Match::Contains);
  EXPECT_TRUE(TolvarCore::instance()->update_https_authentication_data(false));
  EXPECT_TRUE(answer.waitDone());
  EXPECT_TRUE(request.startsWith("POST /pacs ")) << request.toStdString();
  // Form encoding writes the spaces in the field names as "+".
  EXPECT_TRUE(request.endsWith("Altes+Passwort=old-pw&Neues+Passwort=new-pw"))
      << request.toStdString();
  EXPECT_EQ(https_login_password, "new-pw");
  if (!bus.isNull())
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

// Remote log lines are appended to "log.txt" in "/raid/tolvar" on the log
// server, a file server.
class RemoteLog : public testing::Test {
protected:
  // Port 0 lets the peer choose a free port, which it prints as its first line. Text that is no
  // number converts to 0 and stops the setup; GoogleTest then skips the test body but still runs
  // TearDown.
  void SetUp() override {
    ASSERT_TRUE(QDir().mkpath(root.filePath("raid/tolvar")));
    peer.setProgram(kit::buildDir() + "/tests/peers/fssrv_peer");
    peer.setArguments({"--root", root.path(), "--port", "0"});
    peer.start();
    ASSERT_TRUE(peer.waitForStarted(5000));
    ASSERT_TRUE(kit::waitUntil([&] { return peer.canReadLine(); }, 5000));
    fssrv_port = QByteArray(peer.readLine()).trimmed().toInt();
    ASSERT_GT(fssrv_port, 0);
    cfg::logserver = "127.0.0.1";
  }
  void TearDown() override {
    peer.kill();
    peer.waitForFinished(5000);
    reset_fssrv_settings();
  }
  QByteArray logText() { return readFile(root.filePath("raid/tolvar/log.txt")); }
  // Declared before the process so that it is destroyed after it: the directory outlives the peer
  // serving it.
  QTemporaryDir root;
  QProcess peer;
};

TEST_F(RemoteLog, AppendsOneLineToTheFileServerLog) {
  https_login_password = "Remote-Pw-3";
  // The first call must leave no trace. The final check looks at the whole log text, so a line
  // written for the web archive would make it fail.
  archivList.current = archivList.add("Web", "127.0.0.1", 0);
  remote_log("skipped for a web archive\n");
  archivList.clear();
  // The "%d" arrives as an argument and must stay as it is, not be expanded as a format again. The
  // second argument equals the login password and has to be logged as three asterisks.
  remote_log("hello %s with %s\n", "%d", "Remote-Pw-3");
  const QByteArray text = logText();
  EXPECT_TRUE(kit::isRemoteLogLine(text, "hello %d with \\*\\*\\*")) << text.data();
}

} // namespace
