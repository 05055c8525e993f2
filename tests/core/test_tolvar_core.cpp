/*
 * Checks the QObject TolvarCore, both by direct slot calls and through free functions such as
 * message_box, against real modal boxes that a kit::ModalAnswerer answers. The expected answers
 * are registered before the call that opens a box, because that call comes back with the answer
 * already in its result. Tests with a worker thread keep the main thread in an event loop until an
 * atomic leaves its start value, and join afterwards. The login tests share the globals
 * https_login_user and https_login_password, which the tested slots read and overwrite.
 */
#include "config/archiv_list.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/logging.h"
#include "core/tolvar_core.h"
#include "tests/kit/modal_answerer.h"

#include <QApplication>
#include <QAuthenticator>
#include <QMetaMethod>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

// Googletest finds this by argument-dependent lookup, so it has to stay in the global namespace
// where QString lives. Inside the unnamed namespace below it would not be found, and failures
// would not show the text in this form.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// A Qt message handler is a plain function pointer and cannot carry state, so the captured lines
// go to this shared list. A test that installs the handler clears the list first.
QStringList captured;
void captureHandler(QtMsgType, const QMessageLogContext &, const QString &msg) { captured << msg; }

TEST(WindowTitle, VersionAndExtra) {
  EXPECT_EQ(window_title(), "TOLVAR Loader 5.2.124422");
  EXPECT_EQ(window_title(QString()), "TOLVAR Loader 5.2.124422");
  EXPECT_EQ(window_title("x"), "TOLVAR Loader 5.2.124422 - x");
  EXPECT_EQ(main_widget(), nullptr);
}

TEST(TolvarCore, MetaObjectListsTheSlotsInDeclaredOrder) {
  const QMetaObject *mo = TolvarCore::instance()->metaObject();
  EXPECT_STREQ(mo->className(), "TolvarCore");
  EXPECT_EQ(mo->superClass(), &QObject::staticMetaObject);
  // moc lists a slot once in full and once more for each default argument left out. The first form
  // shrinks from 6 parameters to 2, which gives 5 entries, and the second from 8 to 3, which gives
  // 6. With the 5 login entries that makes 16. Callers that go by index or by signature text
  // depend on this order.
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
  // methodOffset() skips what QObject itself declares, so the indices below count from
  // TolvarCore's own first slot. The ASSERT keeps the loop from reading past the list.
  ASSERT_EQ(mo->methodCount() - mo->methodOffset(), 16);
  for (int i = 0; i < 16; ++i) {
    QMetaMethod m = mo->method(mo->methodOffset() + i);
    EXPECT_EQ(QString::fromLatin1(m.methodSignature()), want[i]) << i;
    EXPECT_EQ(m.methodType(), QMetaMethod::Slot) << i;
    EXPECT_EQ(m.access(), QMetaMethod::Public) << i;
  }
  QMetaMethod first = mo->method(mo->methodOffset());
  EXPECT_EQ(first.parameterNames(),
            (QList<QByteArray>{"type", "text", "result", "botton1", "botton2", "botton3"}));
  // Offset 5 is the full second form, right after the 5 entries of the first. Offset 11, used
  // below, is the first login slot, after 5 + 6 entries.
  QMetaMethod second = mo->method(mo->methodOffset() + 5);
  EXPECT_EQ(second.parameterNames(),
            (QList<QByteArray>{"type", "text", "button0Text", "result", "button1Text",
                               "button2Text", "defaultButtonNumber", "escapeButtonNumber"}));
  EXPECT_STREQ(mo->method(mo->methodOffset() + 11).typeName(), "bool");
  EXPECT_STREQ(first.typeName(), "void");
}

TEST(TolvarCore, UnknownMethodsFailQuietly) {
  kit::ModalAnswerer answer; // any box fails the test
  EXPECT_FALSE(QMetaObject::invokeMethod(TolvarCore::instance(), "fatalMessageBox",
                                         Qt::QueuedConnection, Q_ARG(QString, "x")));
  EXPECT_FALSE(QMetaObject::invokeMethod(TolvarCore::instance(), "permissionsChanged"));
  EXPECT_TRUE(answer.allAnswered());
}

TEST(MessageBox, TextOnlyWarningHasOneOkButton) {
  kit::ModalAnswerer answer;
  // The markup must appear literally: the box is set to plain text, so a message with tags in it
  // is not rendered as rich text.
  answer.expect("Achtung <b>x</b>", QMessageBox::Ok);
  EXPECT_EQ(message_box(2, "Achtung <b>x</b>"), int(QMessageBox::Ok));
  ASSERT_EQ(answer.seen().size(), 1);
  const kit::SeenBox &box = answer.seen()[0];
  EXPECT_EQ(box.icon, QMessageBox::Warning);
  EXPECT_EQ(box.title, "TOLVAR Loader");
  EXPECT_EQ(box.buttons.size(), 1);
  EXPECT_EQ(box.textFormat, Qt::PlainText);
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
    // A new answerer for each round keeps seen() at one entry, so index 0 is the box of the
    // current type.
    kit::ModalAnswerer answer;
    answer.expect("t", QMessageBox::No);
    EXPECT_EQ(message_box(c.type, "t", QMessageBox::Yes, QMessageBox::No | QMessageBox::Escape),
              int(QMessageBox::No));
    ASSERT_EQ(answer.seen().size(), 1);
    EXPECT_EQ(answer.seen()[0].icon, c.icon) << c.type;
    EXPECT_EQ(answer.seen()[0].buttons.size(), 2);
  }
  kit::ModalAnswerer answer;
  // The Escape flag joined to the No button marks it as the one the Esc key stands for. Closing
  // the box by Esc therefore returns No, without the flag bit in the result.
  answer.expectEscape("esc");
  EXPECT_EQ(message_box(4, "esc", QMessageBox::Yes, QMessageBox::No | QMessageBox::Escape),
            int(QMessageBox::No));
}

TEST(MessageBox, UnknownTypeLogsAndShowsInformation) {
  QtMessageHandler before = qInstallMessageHandler(captureHandler);
  captured.clear();
  kit::ModalAnswerer answer;
  answer.expect("seven", QMessageBox::Ok);
  TolvarCore::instance()->messageBox(7, "seven"); // result null: nothing stored
  // The previous handler goes back before any expectation is checked, so later Qt messages are not
  // swallowed by the list.
  qInstallMessageHandler(before);
  EXPECT_TRUE(captured.contains("MainWindow::messageBox: Unknown type 7\n"))
      << captured.join("|").toStdString();
  ASSERT_EQ(answer.seen().size(), 1);
  EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Information);
}

TEST(MessageBox, TextFormReturnsIndexAndEscape) {
  kit::ModalAnswerer answer;
  // The answers are used up in this order. Clicking "&Ok" gives index 1, Esc gives the escape
  // index 0 passed as the last argument, and the single "OK" button gives 0.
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
  // -2 means that no answer has arrived yet. It differs from the expected button value, so the
  // wait below can tell a finished call from a running one.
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
  worker.join();
  EXPECT_EQ(result, int(QMessageBox::Yes));
  EXPECT_TRUE(onGuiThread);
}

TEST(Authentication, KnownLoginNeedsNoDialog) {
  kit::ModalAnswerer answer;
  https_login_user = "anna";
  https_login_password = "pw";
  EXPECT_TRUE(TolvarCore::instance()->update_https_authentication_data(false));
  // A plain bool is enough here because join() orders the write before the read. The main thread
  // runs no event loop during the join, so this call must get by without the GUI thread.
  bool fromWorker = false;
  std::thread t([&] { fromWorker = TolvarCore::instance()->update_https_authentication_data(); });
  t.join();
  EXPECT_TRUE(fromWorker);
  EXPECT_TRUE(answer.allAnswered());
}

TEST(Authentication, WorkerThreadGetsTheDialogOnTheGuiThread) {
  https_login_user = "anna";
  kit::ModalAnswerer answer;
  answer.expectDialog("PACS-WWW Anmeldung", {{"login", "berta"}, {"password", "pw2"}}, "OK",
                      kit::Match::Contains);
  std::atomic<int> ok{-1};
  // The bool is turned into 1 or 0 so that -1 can keep meaning "still running" for the wait loop.
  std::thread t(
      [&] { ok = TolvarCore::instance()->update_https_authentication_data(false) ? 1 : 0; });
  EXPECT_TRUE(kit::waitUntil([&] { return ok != -1; }));
  t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(https_login_user, "berta");
  EXPECT_EQ(https_login_password, "pw2");
}

// Makes one archive current, with host and port set, since the login may be handed out just for
// that server. TearDown empties the list so that the next test does not start with this archive.
class AuthRequired : public testing::Test {
protected:
  void SetUp() override {
    archive = archivList.add("Web", "pacs.example.test", 1);
    archive->port = 8443;
    archivList.current = archive;
  }
  void TearDown() override { archivList.clear(); }
  ARCHIV *archive = nullptr;
};

TEST_F(AuthRequired, RefusedLoginWarnsThenAsksAgain) {
  // A login is already known when the server asks again, which counts as a refusal. That is why a
  // warning comes before the dialog here, while the worker test below expects the dialog alone.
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
  ASSERT_EQ(answer.seen().size(), 2);
  EXPECT_EQ(answer.seen()[0].title, "TOLVAR Loader 5.2.124422");
  EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Warning);
}

TEST_F(AuthRequired, WorkerThreadCallRunsOnGuiThread) {
  kit::ModalAnswerer answer;
  answer.expectDialog("PACS-WWW Anmeldung", {{"login", "w"}, {"password", "wp"}}, "OK",
                      kit::Match::Contains);
  // The authenticator belongs to this test's stack and is filled through a pointer from another
  // thread. It is read after join(), when the worker's call has returned.
  QAuthenticator auth;
  std::atomic<int> ok{-1};
  std::thread t([&] {
    ok = TolvarCore::instance()->https_authentication_data_required("pacs.example.test", 8443,
                                                                    &auth);
  });
  EXPECT_TRUE(kit::waitUntil([&] { return ok != -1; }));
  t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(auth.user(), "w");
  EXPECT_EQ(auth.password(), "wp");
}

TEST_F(AuthRequired, OtherHostOrPortNeverGetsTheLogin) {
  https_login_user = "anna";
  https_login_password = "secret";
  kit::ModalAnswerer answer; // no dialog may come
  // Each row breaks one condition: a foreign host, the right host on 443 instead of 8443, and an
  // empty host name. The stored login must neither reach the authenticator nor be changed.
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
  EXPECT_EQ(https_login_password, "secret");
  EXPECT_TRUE(answer.allAnswered());
}

TEST_F(AuthRequired, BackupHostAndDefaultPortAreTheArchives) {
  // The backup name counts as the archive's own host, compared without regard to case. Port 0
  // stands for the https default, so a request on 443 matches.
  archive->backup_dns_name = "backup.example.test";
  archive->port = 0;
  kit::ModalAnswerer answer;
  answer.expectDialog("PACS-WWW Anmeldung", {{"login", "u"}, {"password", "p"}}, "OK",
                      kit::Match::Contains);
  QAuthenticator auth;
  EXPECT_TRUE(TolvarCore::instance()->https_authentication_data_required("BACKUP.example.test", 443,
                                                                         &auth));
  EXPECT_EQ(auth.user(), "u");
}

} // namespace
