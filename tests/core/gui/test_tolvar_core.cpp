/*
 * Checks the window title, the slot table of the TolvarCore singleton, its message boxes and its
 * handling of login requests, from the GUI thread and from worker threads. Boxes and dialogs are
 * answered by a kit::ModalAnswerer that has to be filled before the call. A worker that needs a
 * dialog waits for the GUI thread, so the main thread keeps its event loop running with
 * kit::waitUntil before it joins. The authentication tests place a current server in the shared
 * fakes; host and port of a request are compared with it before a login is handed out.
 */
#include "core/config_record.h"
#include "core/gui/tolvar_core.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "tests/kit/core/fakes.h"
#include "tests/kit/modal_answerer.h"

#include <QApplication>
#include <QAuthenticator>
#include <QMetaMethod>
#include <QTcpServer>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

// Has to be in the namespace of QString, the global one, for gtest to find it when it prints a
// failed comparison.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

// An object that asks the central object for the login the way an HTTP
// engine does: through a signal connected to the slot.
class AskingEngine : public QObject {
  Q_OBJECT
signals:
  // The parameter types have to fit the slot it is connected to. As the class is declared in a
  // .cpp file, the .moc include at the end supplies the body of this signal.
  void authenticationRequired(const QString &hostname, quint16 port, QAuthenticator *authenticator);
};

namespace {

QStringList captured;
// Collects messages without passing them on, so it should be installed only around the call under
// test.
void captureHandler(QtMsgType, const QMessageLogContext &, const QString &msg) { captured << msg; }

// A null extra text adds no " - " separator.
TEST(WindowTitle, VersionAndExtra) {
  EXPECT_EQ(window_title(), "TOLVAR Loader 5.2.124422");
  EXPECT_EQ(window_title(QString()), "TOLVAR Loader 5.2.124422");
  EXPECT_EQ(window_title("x"), "TOLVAR Loader 5.2.124422 - x");
  EXPECT_EQ(main_widget(), nullptr);
}

// moc lists a slot with default arguments once for each shorter form. The two messageBox overloads
// give 5 and 6 entries, the remaining slots 1, 2, 1 and 1, which makes 16. Moving a slot or
// changing a default argument shifts the indexes used below.
TEST(TolvarCore, MetaObjectListsTheSlotsInDeclaredOrder) {
  const QMetaObject *mo = TolvarCore::instance()->metaObject();
  EXPECT_STREQ(mo->className(), "TolvarCore");
  EXPECT_EQ(mo->superClass(), &QObject::staticMetaObject);
  const QStringList want = {
      "messageBox(int,QString,void*,int,int,int)",
      "messageBox(int,QString,void*,int,int)",
      "messageBox(int,QString,void*,int)",
      "messageBox(int,QString,void*)",
      "messageBox(int,QString)",
      "messageBox(int,QString,QString,void*,QString,QString,int,int)",
      "messageBox(int,QString,QString,void*,QString,QString,int)",
      "messageBox(int,QString,QString,void*,QString,QString)",
      "messageBox(int,QString,QString,void*,QString)",
      "messageBox(int,QString,QString,void*)",
      "messageBox(int,QString,QString)",
      "https_authentication_data_required(QString,ushort,QAuthenticator*)",
      "update_https_authentication_data(bool)",
      "update_https_authentication_data()",
      "https_authentication_data_required_gui_thread(QString,ushort,QAuthenticator*)",
      "update_https_authentication_data_gui_thread(bool)",
  };
  // methodOffset skips the methods inherited from QObject. This is an assertion because the loop
  // would otherwise index past the end of a shorter table.
  ASSERT_EQ(mo->methodCount() - mo->methodOffset(), 16);
  for (int i = 0; i < 16; ++i) {
    QMetaMethod m = mo->method(mo->methodOffset() + i);
    EXPECT_EQ(QString::fromLatin1(m.methodSignature()), want[i]) << i;
    EXPECT_EQ(m.methodType(), QMetaMethod::Slot) << i;
    EXPECT_EQ(m.access(), QMetaMethod::Public) << i;
  }
  QMetaMethod first = mo->method(mo->methodOffset());
  // Parameter names are part of the comparison, including the spelling "botton", so renaming one
  // in the header fails here.
  EXPECT_EQ(first.parameterNames(),
            (QList<QByteArray>{"type", "text", "result", "botton1", "botton2", "botton3"}));
  // Index 5 is the full form of the second overload, right after the five entries of the first.
  QMetaMethod second = mo->method(mo->methodOffset() + 5);
  EXPECT_EQ(second.parameterNames(),
            (QList<QByteArray>{"type", "text", "button0Text", "result", "button1Text",
                               "button2Text", "defaultButtonNumber", "escapeButtonNumber"}));
  // Index 11 is the first slot after both messageBox groups, and it returns a value.
  EXPECT_STREQ(mo->method(mo->methodOffset() + 11).typeName(), "bool");
  EXPECT_STREQ(first.typeName(), "void");
}

// invokeMethod returns false for a name that the meta-object does not list; neither call may bring
// up a box.
TEST(TolvarCore, UnknownMethodsFailQuietly) {
  kit::ModalAnswerer answer; // any box fails the test
  EXPECT_FALSE(QMetaObject::invokeMethod(TolvarCore::instance(), "fatalMessageBox",
                                         Qt::QueuedConnection, Q_ARG(QString, "x")));
  EXPECT_FALSE(QMetaObject::invokeMethod(TolvarCore::instance(), "permissionsChanged"));
  EXPECT_TRUE(answer.allAnswered());
}

// With the format set to plain text, the tags in the message are shown as typed and not rendered
// as bold.
TEST(MessageBox, TextOnlyWarningHasOneOkButton) {
  kit::ModalAnswerer answer;
  answer.expect("Achtung <b>x</b>", QMessageBox::Ok);
  EXPECT_EQ(message_box(2, "Achtung <b>x</b>"), int(QMessageBox::Ok));
  ASSERT_EQ(answer.seen().size(), 1);
  const kit::SeenBox &box = answer.seen()[0];
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_EQ(box.title, "TOLVAR Loader");
  EXPECT_EQ(box.buttons.size(), 1);
  EXPECT_EQ(box.textFormat, Qt::PlainText);
  // Fits main_widget() being null in this test program.
  EXPECT_FALSE(box.hadParent);
}

TEST(MessageBox, TypesAndStandardButtons) {
  struct Case {
    int type;
    QMessageBox::Icon icon;
  } cases[] = {{1, QMessageBox::Information},
               {2, QMessageBox::Warning},
               {3, QMessageBox::Critical},
               {4, QMessageBox::Question}};
  for (const Case &c : cases) {
    kit::ModalAnswerer answer;
    answer.expect("t", QMessageBox::No);
    // QMessageBox::Escape is a flag added to the button value. The returned number no longer
    // contains it: No is 0x10000, No with the flag is 0x10200, and the result is 0x10000.
    EXPECT_EQ(message_box(c.type, "t", QMessageBox::Yes, QMessageBox::No | QMessageBox::Escape),
              int(QMessageBox::No));
    ASSERT_EQ(answer.seen().size(), 1);
    EXPECT_EQ(answer.seen()[0].icon, c.icon) << c.type;
    EXPECT_EQ(answer.seen()[0].buttons.size(), 2);
  }
  kit::ModalAnswerer answer;
  // Pressing Escape gives the button that carries the flag, here No.
  answer.expectEscape("esc");
  EXPECT_EQ(message_box(4, "esc", QMessageBox::Yes, QMessageBox::No | QMessageBox::Escape),
            int(QMessageBox::No));
}

TEST(MessageBox, UnknownTypeLogsAndShowsInformation) {
  // The earlier handler is put back before the checks, so that messages from later code do not end
  // up in the list.
  QtMessageHandler before = qInstallMessageHandler(captureHandler);
  captured.clear();
  kit::ModalAnswerer answer;
  answer.expect("seven", QMessageBox::Ok);
  TolvarCore::instance()->messageBox(7, "seven"); // result null: nothing stored
  qInstallMessageHandler(before);
  // The recorded text includes the line break at its end, and contains() on the list compares
  // whole entries.
  EXPECT_TRUE(captured.contains("MainWindow::messageBox: Unknown type 7\n"))
      << captured.join("|").toStdString();
  ASSERT_EQ(answer.seen().size(), 1);
  EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Information);
}

// This overload returns the position of the button, not a QMessageBox constant: "&Abbruch" is 0
// and "&Ok" is 1. The last two arguments are the default button, 1, and the one Escape stands for,
// 0.
TEST(MessageBox, TextFormReturnsIndexAndEscape) {
  kit::ModalAnswerer answer;
  // The three answers are used up in this order, one for each message_box call below.
  answer.expect("frage", "&Ok").expectEscape("frage").expect("eins", "OK");
  EXPECT_EQ(message_box(3, "frage", "&Abbruch", "&Ok", QString(), 1, 0), 1);
  ASSERT_EQ(answer.seen().size(), 1);
  EXPECT_EQ(answer.seen()[0].defaultButton, "&Ok");
  EXPECT_EQ(message_box(3, "frage", "&Abbruch", "&Ok", QString(), 1, 0), 0);
  // An empty first text becomes "OK".
  EXPECT_EQ(message_box(1, "eins", QString()), 0);
  EXPECT_TRUE(answer.allAnswered());
}

TEST(MessageBox, WorkerThreadBlocksUntilGuiThreadAnswered) {
  // -2 means that the worker has no answer yet. It is atomic because the worker writes it while
  // the main thread polls it.
  std::atomic<int> result{-2};
  std::atomic<bool> onGuiThread{false};
  kit::ModalAnswerer answer;
  kit::ExpectedBox e;
  e.text = "from worker";
  e.button = QMessageBox::Yes;
  e.prepare = [&](QWidget *w) { onGuiThread = w->thread() == qApp->thread(); };
  answer.expectBox(e);
  std::thread worker(
      [&] { result = message_box(4, "from worker", QMessageBox::Yes, QMessageBox::No); });
  // The main thread runs a nested loop meanwhile; the box comes through it.
  EXPECT_TRUE(kit::waitUntil([&] { return result != -2; }));
  // Joining is possible only now. Joining before the wait would stop the event loop that the
  // worker needs for its box, and both threads would hang.
  worker.join();
  EXPECT_EQ(result, int(QMessageBox::Yes));
  EXPECT_TRUE(onGuiThread);
}

// With user name and password both known, the call returns true without a dialog.
TEST(Authentication, KnownLoginNeedsNoDialog) {
  kit::ModalAnswerer answer;
  https_login_user = "anna";
  https_login_password = "pw";
  EXPECT_TRUE(TolvarCore::instance()->update_https_authentication_data(false));
  bool fromWorker = false;
  std::thread t([&] { fromWorker = TolvarCore::instance()->update_https_authentication_data(); });
  // Joined at once, with no event loop running. That works only because a known login is answered
  // without the GUI thread; if the call had to switch threads, it would hang here.
  t.join();
  EXPECT_TRUE(fromWorker);
  EXPECT_TRUE(answer.allAnswered());
}

// Only the user name is set here, and the dialog is still expected. What is typed replaces the old
// name.
TEST(Authentication, WorkerThreadGetsTheDialogOnTheGuiThread) {
  https_login_user = "anna";
  kit::ModalAnswerer answer;
  answer.expectDialog("PACS-WWW Anmeldung", {{"login", "berta"}, {"password", "pw2"}}, "OK",
                      kit::Match::Contains);
  // -1 stands for a call that has not returned; the worker then writes 1 or 0.
  std::atomic<int> ok{-1};
  std::thread t(
      [&] { ok = TolvarCore::instance()->update_https_authentication_data(false) ? 1 : 0; });
  EXPECT_TRUE(kit::waitUntil([&] { return ok != -1; }));
  t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(https_login_user, "berta");
  EXPECT_EQ(https_login_password, "pw2");
}

class AuthRequired : public testing::Test {
protected:
  // Sets an archive that uses TLS on port 8443. A test that needs other values changes the member
  // and passes it to the fake again.
  void SetUp() override {
    server.host = "pacs.example.test";
    server.port = 8443;
    server.web = true;
    server.tls = true;
    kit::coreFakes().server.set(server);
  }
  CurrentServer server;
};

// Without a current server there is nothing to compare the host with, so even a known login is
// withheld and no dialog appears.
TEST_F(AuthRequired, NoCurrentServerNeverGetsTheLogin) {
  kit::coreFakes().server.clear();
  https_login_user = "anna";
  https_login_password = "secret";
  kit::ModalAnswerer answer; // no dialog may come
  QAuthenticator auth;
  EXPECT_FALSE(
      TolvarCore::instance()->https_authentication_data_required("pacs.example.test", 8443, &auth));
  EXPECT_TRUE(auth.user().isEmpty());
  EXPECT_TRUE(answer.allAnswered());
}

// A request that arrives while a login is already known means the server refused that login. So
// the warning comes first, then the dialog, and the authenticator gets the new values, not the old
// ones.
TEST_F(AuthRequired, RefusedLoginWarnsThenAsksAgain) {
  https_login_user = "old";
  https_login_password = "oldpw";
  kit::ModalAnswerer answer;
  answer.expect("Login/Passwort falsch", "OK")
      .expectDialog("PACS-WWW Anmeldung", {{"login", "neu"}, {"password", "neupw"}}, "OK",
                    kit::Match::Contains);
  QAuthenticator auth;
  EXPECT_TRUE(
      TolvarCore::instance()->https_authentication_data_required("pacs.example.test", 8443, &auth));
  EXPECT_EQ(auth.user(), "neu");
  EXPECT_EQ(auth.password(), "neupw");
  // An assertion, because the checks after it read the first box, the warning.
  ASSERT_EQ(answer.seen().size(), 2);
  EXPECT_EQ(answer.seen()[0].title, "TOLVAR Loader 5.2.124422");
  EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Warning);
}

// No login is set here, so the dialog comes without the warning before it.
TEST_F(AuthRequired, WorkerThreadCallRunsOnGuiThread) {
  kit::ModalAnswerer answer;
  answer.expectDialog("PACS-WWW Anmeldung", {{"login", "w"}, {"password", "wp"}}, "OK",
                      kit::Match::Contains);
  QAuthenticator auth;
  std::atomic<int> ok{-1};
  std::thread t([&] {
    ok = TolvarCore::instance()->https_authentication_data_required("pacs.example.test", 8443,
                                                                    &auth);
  });
  EXPECT_TRUE(kit::waitUntil([&] { return ok != -1; }));
  // The worker fills auth through a pointer to this stack frame, so it is read only after the
  // join.
  t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(auth.user(), "w");
  EXPECT_EQ(auth.password(), "wp");
}

TEST_F(AuthRequired, OtherHostOrPortNeverGetsTheLogin) {
  https_login_user = "anna";
  https_login_password = "secret";
  kit::ModalAnswerer answer; // no dialog may come
  // One case for a wrong host, one for a wrong port and one for an empty host name. Host and port
  // both have to fit.
  struct Case {
    QString host;
    quint16 port;
  } cases[] = {{"evil.example.test", 8443}, {"pacs.example.test", 443}, {"", 8443}};
  for (const Case &c : cases) {
    QAuthenticator auth;
    EXPECT_FALSE(TolvarCore::instance()->https_authentication_data_required(c.host, c.port, &auth))
        << c.host.toStdString() << c.port;
    EXPECT_TRUE(auth.user().isEmpty());
    EXPECT_TRUE(auth.password().isEmpty());
  }
  // A refused request leaves the known login as it was.
  EXPECT_EQ(https_login_password, "secret");
  EXPECT_TRUE(answer.allAnswered());
}

// Port 0 stands for the default port, which is 443 with TLS. The backup host counts as the archive
// too, and upper and lower case make no difference: "BACKUP.example.test" fits
// "backup.example.test".
TEST_F(AuthRequired, BackupHostAndDefaultPortAreTheArchives) {
  server.backupHost = "backup.example.test";
  server.port = 0;
  kit::coreFakes().server.set(server);
  kit::ModalAnswerer answer;
  answer.expectDialog("PACS-WWW Anmeldung", {{"login", "u"}, {"password", "p"}}, "OK",
                      kit::Match::Contains);
  QAuthenticator auth;
  EXPECT_TRUE(TolvarCore::instance()->https_authentication_data_required("BACKUP.example.test", 443,
                                                                         &auth));
  EXPECT_EQ(auth.user(), "u");
}

// The server's numeric address is accepted in place of its name. With port 0 and no TLS the
// default is 80, so the request for 443 is refused.
TEST_F(AuthRequired, AddressAndPlainWebDefaultPort) {
  server.address = "192.0.2.7";
  server.port = 0;
  server.tls = false;
  kit::coreFakes().server.set(server);
  kit::ModalAnswerer answer;
  answer.expectDialog("PACS-WWW Anmeldung", {{"login", "u"}, {"password", "p"}}, "OK",
                      kit::Match::Contains);
  QAuthenticator auth;
  EXPECT_FALSE(TolvarCore::instance()->https_authentication_data_required("192.0.2.7", 443, &auth));
  // The one queued dialog is used up here, which shows that the refused call before it did not
  // open one.
  EXPECT_TRUE(TolvarCore::instance()->https_authentication_data_required("192.0.2.7", 80, &auth));
  EXPECT_EQ(auth.user(), "u");
}

// The proxy entered with the login goes to the engine that asked, and only to
// an engine: a direct call has none, and without a proxy nothing is set.
TEST_F(AuthRequired, EngineThatAskedGetsTheProxyEnteredWithTheLogin) {
  const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS"); // the proxy password stays in memory
  // The dialog checks that the proxy answers.
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
  const QString proxyPort = QString::number(proxy.serverPort());
  AskingEngine engine;
  QObject::connect(&engine, &AskingEngine::authenticationRequired, TolvarCore::instance(),
                   &TolvarCore::https_authentication_data_required);
  // A reference into the shared fake, so it has to be emptied between the rounds below.
  auto &calls = kit::coreFakes().engineProxy.calls;
  // Types the same full set of proxy values for the first two rounds, so those differ only in who
  // asks.
  const auto withProxy = [&](kit::ModalAnswerer &answer) {
    answer.expectDialog("PACS-WWW Anmeldung",
                        {{"login", "u"},
                         {"password", "p"},
                         {"proxyHost", "127.0.0.1"},
                         {"proxyPort", proxyPort},
                         {"proxyUser", "pu"},
                         {"proxyPassword", "ppw"}},
                        "OK", kit::Match::Contains);
  };
  {
    kit::ModalAnswerer answer;
    withProxy(answer);
    QAuthenticator auth;
    // Sender and receiver live in the same thread, so the slot runs inside emit and auth is
    // already filled when the next line executes.
    emit engine.authenticationRequired("pacs.example.test", 8443, &auth);
    EXPECT_TRUE(answer.allAnswered());
    EXPECT_EQ(auth.user(), "u");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].engine, &engine);
    EXPECT_EQ(calls[0].host, "127.0.0.1");
    EXPECT_EQ(calls[0].port, int(proxy.serverPort()));
    EXPECT_EQ(calls[0].user, "pu");
    EXPECT_EQ(calls[0].password, "ppw");
  }
  calls.clear();
  https_login_user.clear(); // no warning about a refused login first
  https_login_password.clear();
  {
    kit::ModalAnswerer answer;
    withProxy(answer);
    QAuthenticator auth;
    // Called as a plain function, the slot has no sending object. The login succeeds all the same,
    // but there is no engine to give the proxy to.
    EXPECT_TRUE(TolvarCore::instance()->https_authentication_data_required("pacs.example.test",
                                                                           8443, &auth));
    EXPECT_TRUE(calls.isEmpty());
  }
  https_login_user.clear();
  https_login_password.clear();
  {
    kit::ModalAnswerer answer;
    answer.expectDialog("PACS-WWW Anmeldung", {{"login", "u"}, {"password", "p"}}, "OK",
                        kit::Match::Contains);
    QAuthenticator auth;
    // An engine asks again, but this time no proxy is typed, so the engine gets the login and no
    // proxy call is recorded.
    emit engine.authenticationRequired("pacs.example.test", 8443, &auth);
    EXPECT_TRUE(answer.allAnswered());
    EXPECT_TRUE(calls.isEmpty());
  }
  // Put back only if it was set before, so a variable that was missing does not return as an empty
  // one.
  if (!bus.isNull())
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus);
}

} // namespace

#include "test_tolvar_core.moc"
