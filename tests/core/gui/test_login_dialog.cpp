/*
 * Drives the modal login dialog through run_login_dialog and checks what it leaves in the https_
 * globals, the startup settings and the credential store. The call blocks until the dialog is
 * closed, so tests queue their answers on a kit::ModalAnswerer first and read the results after it
 * returns. Tests with a proxy open a local QTcpServer, because the dialog tries to connect to the
 * proxy before it accepts the login. The tests for a clear-text password from an old settings file
 * start this same test binary again as a child process and read what it prints.
 */
#include "core/config_record.h"
#include "core/gui/login_dialog.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/settings.h"
#include "platform/credential_store.h"
#include "tests/kit/child_process.h"
#include "tests/kit/core/fakes.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/platform/secrets_out_of_log.h"
#include "tests/kit/scratch_home.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <gtest/gtest.h>

// gtest finds this by argument-dependent lookup. QString lives in the global namespace, so the
// function has to stay outside the anonymous one below.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// The log guard is handed the address of this list in SetUp, so the list has to outlive the
// fixture objects.
QStringList logged;

// Used with Match::Contains, this fragment fits both titles the dialog can have: "PACS-WWW
// Anmeldung Klinik" and "Anmeldung am Onlinearchiv".
const QString kDialog = QStringLiteral("Anmeldung");

// Members are built before SetUp runs, so the scratch home already exists when initSettingsNames
// is called.
class LoginDialog : public testing::Test {
protected:
  void SetUp() override {
    // The guard starts before the first call into the tested code, so that messages from the
    // set-up are covered as well.
    secretsGuard_.start(&logged);
    initSettingsNames();
  }
  void TearDown() override {
    // The dialog itself never logs what was typed into a secret field.
    secretsGuard_.finish(secrets);
  }
  // Reads the raw bytes of the file, not values through QSettings, so a secret is found under
  // whatever key it was written.
  QByteArray settingsText() const { return kit::ScratchHome::readFile(userSettingsFile); }
  QString stored() const {
    QString s;
    return credstore::lookup(proxy_password_service(), "proxy_password", &s) ? s
                                                                             : QString("<none>");
  }

  // Declared first and therefore destroyed last: the other members go away while the scratch
  // directories are still there.
  kit::ScratchHome home;
  // Tests add the secrets they use here; TearDown hands the list to the guard. A secret that is
  // not added is not looked for.
  QStringList secrets;
  kit::SecretsOutOfLog secretsGuard_;
};

// The login is trimmed and inner runs of spaces shrink to one, so "  anna   maria " becomes "anna
// maria". The password only loses its line breaks: "pw\r\nx" becomes "pwx".
TEST_F(LoginDialog, AcceptedLoginIsCleanedAndSaved) {
  cfg::netzwerk_title = "Klinik";
  QString title, tip;
  QMap<QString, bool> visible;
  // Starts as true so that the check below fails if the prepare callback never runs.
  bool yubikeyShown = true;
  kit::ExpectedBox e;
  e.text = "PACS-WWW Anmeldung Klinik";
  e.fill = {{"login", "  anna   maria "}, {"password", "pw\r\nx"}};
  e.buttonText = "OK";
  // Title, tooltip and visibility are copied while the dialog is open; after run_login_dialog
  // returns there is no widget left to ask.
  e.prepare = [&](QWidget *w) {
    title = w->windowTitle();
    tip = w->toolTip();
    for (QWidget *c : w->findChildren<QWidget *>())
      if (!c->objectName().isEmpty())
        visible[c->objectName()] = c->isVisible();
    // The label is recognised by its text, since the loop above records only widgets that have an
    // object name.
    yubikeyShown = false;
    for (QLabel *l : w->findChildren<QLabel *>())
      yubikeyShown = yubikeyShown || l->text() == "Yubikey:";
  };
  kit::ModalAnswerer answer;
  answer.expectBox(e);
  // Both the typed and the cleaned form are forbidden in the log.
  secrets << "pw\r\nx"
          << "pwx";
  EXPECT_TRUE(run_login_dialog(false));
  EXPECT_EQ(title, "PACS-WWW Anmeldung Klinik");
  EXPECT_TRUE(tip.isEmpty());
  EXPECT_TRUE(visible["login"] && visible["password"] && visible["proxySettings"]);
  // Reading a name that is not in the map gives false, so a widget that was not created at all
  // passes like a hidden one.
  EXPECT_FALSE(visible["changePassword"] || visible["newPassword"] || visible["proxyHost"] ||
               visible["proxyPassword"]);
  EXPECT_FALSE(yubikeyShown);
  EXPECT_EQ(https_login_user, "anna maria");
  EXPECT_EQ(https_login_password, "pwx");
  EXPECT_EQ(startupSetting("http_username").toString(), "anna maria");
  // A setting that was never written reads as -1, so the empty string shows that the empty proxy
  // field really was saved.
  EXPECT_EQ(startupSetting("proxy_hostname").toString(), "");
  EXPECT_FALSE(settingsText().contains("pwx"));
}

// A cancelled dialog and a login that is empty after cleaning end the same way: false is returned,
// the user name is emptied and nothing is saved.
TEST_F(LoginDialog, CancelEmptyAndBlankLoginsAreRefused) {
  struct Case {
    QString login;
    bool cancel;
  } cases[] = {{"anna", true}, {"", false}, {"   \t ", false}};
  for (const Case &c : cases) {
    // Each refusal sets this to 1, so it goes back to 0 for the next case; otherwise the later
    // checks would pass on the old value.
    cfg::work_offline = 0;
    https_login_user = "before";
    kit::ModalAnswerer answer;
    if (c.cancel)
      answer.expectDialog(kDialog, {{"login", c.login}}, "Cancel", kit::Match::Contains);
    else
      answer.expectDialog(kDialog, {{"login", c.login}, {"password", "x"}}, "OK",
                          kit::Match::Contains);
    EXPECT_FALSE(run_login_dialog(true)) << c.login.toStdString();
    EXPECT_EQ(cfg::work_offline, 1);
    EXPECT_TRUE(https_login_user.isEmpty());
    // QVariant(-1) is what startupSetting gives for a key that is not stored.
    EXPECT_EQ(startupSetting("http_username"), QVariant(-1));
  }
}

// The comparison is case-sensitive: "internet" gets the archive title and a tooltip, while
// "Internet" is treated like any other network name and is appended to the usual title.
TEST_F(LoginDialog, InternetTitleOnlyForExactName) {
  struct Case {
    QString net, title;
    bool tip;
  } cases[] = {{"internet", "Anmeldung am Onlinearchiv", true},
               {"Internet", "PACS-WWW Anmeldung Internet", false}};
  for (const Case &c : cases) {
    cfg::netzwerk_title = c.net;
    QString title, tip;
    kit::ExpectedBox e;
    e.text = c.title;
    // Escape is enough here, because title and tooltip are read before the dialog closes. It also
    // makes the call return false.
    e.escape = true;
    e.prepare = [&](QWidget *w) {
      title = w->windowTitle();
      tip = w->toolTip();
    };
    kit::ModalAnswerer answer;
    answer.expectBox(e);
    EXPECT_FALSE(run_login_dialog(false));
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(!tip.isEmpty(), c.tip) << tip.toStdString();
  }
}

TEST_F(LoginDialog, PrefilledProxyIsCheckedAndPasswordGoesToTheStore) {
  // A real listener is needed, as an unreachable proxy would bring up the error box. Port 0 lets
  // the system pick a free port.
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress(QHostAddress::LocalHost), 0));
  setStartupSetting("http_username", "bert");
  setStartupSetting("proxy_hostname", "127.0.0.1");
  setStartupSetting("proxy_port", proxy.serverPort());
  setStartupSetting("proxy_username", "pu");
  ASSERT_TRUE(credstore::store(proxy_password_service(), "proxy_password", "Prx-Secret-31"));
  // Set to true so that the check after the accepted login can see it switched off.
  cfg::https_immer_mit_username = true;
  QMap<QString, QString> prefilled;
  kit::ExpectedBox e;
  e.text = kDialog;
  e.match = kit::Match::Contains;
  // Only the login password is typed. The user name and the proxy values that are checked later
  // can come only from the prefilled fields.
  e.fill = {{"password", "Login-Pw-77"}};
  e.buttonText = "OK";
  e.prepare = [&](QWidget *w) {
    for (QLineEdit *l : w->findChildren<QLineEdit *>())
      prefilled[l->objectName()] = l->text();
  };
  kit::ModalAnswerer answer;
  answer.expectBox(e);
  secrets << "Prx-Secret-31"
          << "Login-Pw-77";
  EXPECT_TRUE(run_login_dialog(false));
  EXPECT_EQ(prefilled["login"], "bert");
  EXPECT_EQ(prefilled["proxyHost"], "127.0.0.1");
  EXPECT_EQ(prefilled["proxyPassword"], "Prx-Secret-31");
  EXPECT_EQ(https_proxy_host, "127.0.0.1");
  EXPECT_EQ(https_proxy_port, proxy.serverPort());
  EXPECT_EQ(https_proxy_user, "pu");
  EXPECT_EQ(https_proxy_password, "Prx-Secret-31");
  EXPECT_FALSE(cfg::https_immer_mit_username);
  EXPECT_EQ(stored(), "Prx-Secret-31");
  EXPECT_EQ(startupSetting("proxy_port").toInt(), proxy.serverPort());
  // Neither the proxy password nor its key may appear in the file; the credential store is the one
  // place that keeps it.
  EXPECT_FALSE(settingsText().contains("Prx-Secret-31"));
  EXPECT_FALSE(settingsText().contains("proxy_password"));
}

// A stored value whose integer reading is -1 counts as stored nowhere.
TEST_F(LoginDialog, StoredMinusOneIsNotPrefilled) {
  setStartupSetting("http_username", "-1");
  setStartupSetting("proxy_hostname", "-1");
  setStartupSetting("proxy_port", -1);
  // Here the integer reading fails and gives 0, not -1, so the text counts as a real value and is
  // prefilled. The three values above do read as -1 and leave their fields empty.
  setStartupSetting("proxy_username", "-1x");
  QMap<QString, QString> prefilled;
  kit::ExpectedBox e;
  e.text = kDialog;
  e.match = kit::Match::Contains;
  e.escape = true;
  e.prepare = [&](QWidget *w) {
    for (QLineEdit *l : w->findChildren<QLineEdit *>())
      prefilled[l->objectName()] = l->text();
  };
  kit::ModalAnswerer answer;
  answer.expectBox(e);
  EXPECT_FALSE(run_login_dialog(false));
  EXPECT_EQ(prefilled["login"], "");
  EXPECT_EQ(prefilled["proxyHost"], "");
  EXPECT_EQ(prefilled["proxyPort"], "");
  EXPECT_EQ(prefilled["proxyUser"], "-1x");
}

// The settings keep the name as typed, while the global used for connections gets the resolved
// address.
TEST_F(LoginDialog, ProxyNameIsKeptAndAddressIsUsed) {
  // localhost may resolve to an IPv4 or an IPv6 address first. The test looks it up itself and
  // listens on the first result, which is the address the dialog is expected to use.
  QHostInfo info = QHostInfo::fromName("localhost"); // /etc/hosts
  ASSERT_FALSE(info.addresses().isEmpty());
  const QHostAddress first = info.addresses().first();
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(first, 0));
  kit::ModalAnswerer answer;
  answer.expectDialog(kDialog,
                      {{"login", "c"},
                       {"password", "p"},
                       {"proxyHost", "localhost"},
                       {"proxyPort", QString::number(proxy.serverPort())},
                       {"proxyPassword", "Typed-Proxy-8"}},
                      "OK", kit::Match::Contains);
  secrets << "Typed-Proxy-8";
  EXPECT_TRUE(run_login_dialog(false));
  EXPECT_EQ(startupSetting("proxy_hostname").toString(), "localhost");
  EXPECT_EQ(https_proxy_host, first.toString());
  EXPECT_EQ(stored(), "Typed-Proxy-8");
}

// The name contains a space, so it cannot be resolved. Abort then empties the login, the password
// and also a proxy host left from an earlier call.
TEST_F(LoginDialog, UnresolvableProxyAbortEmptiesLogin) {
  https_proxy_host = "earlier";
  kit::ModalAnswerer answer;
  answer
      .expectDialog(kDialog, {{"login", "d"}, {"password", "p"}, {"proxyHost", "bad host"}}, "OK",
                    kit::Match::Contains)
      .expect("DNS Fehler: Proxy bad host unbekannt", "&Abbruch");
  EXPECT_FALSE(run_login_dialog(false));
  EXPECT_TRUE(https_proxy_host.isEmpty());
  EXPECT_TRUE(https_login_user.isEmpty());
  EXPECT_TRUE(https_login_password.isEmpty());
  // An assertion, because the checks below index the second box, which is the error message that
  // followed the dialog.
  ASSERT_EQ(answer.seen().size(), 2);
  EXPECT_EQ(answer.seen()[1].title, window_title());
  EXPECT_EQ(answer.seen()[1].icon, QMessageBox::Critical);
  // The default button is the one that returns to the dialog; the test deliberately answers with
  // the other one.
  EXPECT_EQ(answer.seen()[1].defaultButton, "&Ok");
}

TEST_F(LoginDialog, FailedProxyConnectionAnsweredOkShowsDialogAgain) {
  // The system hands out a free port and the listener closes at the end of the block, so a
  // connection to that port is refused.
  quint16 closedPort;
  {
    QTcpServer s;
    ASSERT_TRUE(s.listen(QHostAddress(QHostAddress::LocalHost), 0));
    closedPort = s.serverPort();
  }
  const QString port = QString::number(closedPort);
  // A proxy of an earlier call in this process and a stored password: the
  // emptied field must remove both.
  https_proxy_host = "127.0.0.1";
  ASSERT_TRUE(credstore::store(proxy_password_service(), "proxy_password", "Old-Proxy-3"));
  secrets << "Old-Proxy-3";
  QString secondLogin;
  // The second dialog, shown after the error box is answered with Ok. Emptying the host skips the
  // proxy check, so this time the login is accepted.
  kit::ExpectedBox again;
  again.text = kDialog;
  again.match = kit::Match::Contains;
  again.fill = {{"proxyHost", ""}};
  again.buttonText = "OK";
  again.prepare = [&](QWidget *w) { secondLogin = w->findChild<QLineEdit *>("login")->text(); };
  kit::ModalAnswerer answer;
  answer
      .expectDialog(
          kDialog,
          {{"login", "e"}, {"password", "p"}, {"proxyHost", "127.0.0.1"}, {"proxyPort", port}},
          "OK", kit::Match::Contains)
      .expect("TCP Verbindung zu Proxy 127.0.0.1 Port " + port + " fehlgeschlagen", "&Ok")
      .expectBox(again);
  EXPECT_TRUE(run_login_dialog(false));
  EXPECT_EQ(secondLogin, "e"); // the edits as the user left them
  EXPECT_EQ(https_login_user, "e");
  EXPECT_TRUE(https_proxy_host.isEmpty());
  EXPECT_EQ(startupSetting("proxy_hostname").toString(), "");
  EXPECT_EQ(stored(), "<none>");
}

// Emptying the host alone is enough to drop the whole proxy: port, user name and stored password
// go with it, although their fields are not touched.
TEST_F(LoginDialog, ProxyClearedInASecondDialogIsRemoved) {
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress(QHostAddress::LocalHost), 0));
  {
    kit::ModalAnswerer answer;
    answer.expectDialog(kDialog,
                        {{"login", "k"},
                         {"password", "p"},
                         {"proxyHost", "127.0.0.1"},
                         {"proxyPort", QString::number(proxy.serverPort())},
                         {"proxyUser", "pu"},
                         {"proxyPassword", "Second-Proxy-4"}},
                        "OK", kit::Match::Contains);
    secrets << "Second-Proxy-4";
    // Assertions, not expectations: the second half proves nothing unless the first dialog really
    // saved a proxy.
    ASSERT_TRUE(run_login_dialog(false));
    ASSERT_EQ(startupSetting("proxy_hostname").toString(), "127.0.0.1");
    ASSERT_EQ(stored(), "Second-Proxy-4");
  }
  // The second dialog comes prefilled with that proxy; the user empties it.
  kit::ModalAnswerer answer;
  answer.expectDialog(kDialog, {{"proxyHost", ""}}, "OK", kit::Match::Contains);
  EXPECT_TRUE(run_login_dialog(false));
  EXPECT_EQ(startupSetting("proxy_hostname").toString(), "");
  EXPECT_EQ(startupSetting("proxy_port").toString(), "");
  EXPECT_EQ(startupSetting("proxy_username").toString(), "");
  EXPECT_EQ(stored(), "<none>");
  EXPECT_TRUE(https_proxy_host.isEmpty());
  EXPECT_TRUE(https_proxy_password.isEmpty());
}

// A port outside 1..65535 fails the check instead of wrapping to another one.
TEST_F(LoginDialog, ProxyPortOutsideTheTcpRangeFailsTheCheck) {
  QTcpServer proxy;
  ASSERT_TRUE(proxy.listen(QHostAddress(QHostAddress::LocalHost), 0));
  // With a listener on port 40000 this gives "105536", which cut to 16 bits is 40000 again. A
  // wrapped port would therefore reach the listener and pass the check.
  const QString wrapped = QString::number(proxy.serverPort() + 65536);
  for (const QString &port :
       {wrapped, QString("0"), QString("-1"), QString("65536"), QString("x")}) {
    SCOPED_TRACE(port.toStdString());
    kit::ModalAnswerer answer;
    answer
        .expectDialog(
            kDialog,
            {{"login", "m"}, {"password", "p"}, {"proxyHost", "127.0.0.1"}, {"proxyPort", port}},
            "OK", kit::Match::Contains)
        .expect("TCP Verbindung zu Proxy 127.0.0.1 Port " + port + " fehlgeschlagen", "&Abbruch");
    EXPECT_FALSE(run_login_dialog(false));
    EXPECT_TRUE(answer.allAnswered());
    EXPECT_TRUE(https_proxy_host.isEmpty());
  }
  // No connection arrived, so the wrapped number was not used as a port.
  EXPECT_FALSE(proxy.hasPendingConnections());
  // None of the refused rounds saved a port.
  EXPECT_EQ(startupSetting("proxy_port"), QVariant(-1));
}

// Without a code a question box appears, and Ok leads back to the dialog. The second round types
// only the code, so login and password must have been kept from the first.
TEST_F(LoginDialog, YubikeyCodeGetsHostAndTimeSuffix) {
  cfg::yubikey = true;
  kit::ModalAnswerer answer;
  answer.expectDialog(kDialog, {{"login", "f"}, {"password", "p"}}, "OK", kit::Match::Contains)
      .expect("Kein Yubikey", "&Ok")
      .expectDialog(kDialog, {{"yubikey", "cccjgjgkhcbb"}}, "OK", kit::Match::Contains);
  EXPECT_TRUE(run_login_dialog(false));
  // The suffix is checked by form alone: a dash, one or more digits, the letter d and exactly five
  // digits, as in cccjgjgkhcbb-17d00042.
  EXPECT_TRUE(QRegularExpression("^cccjgjgkhcbb-\\d+d\\d{5}$").match(https_yubikey_code).hasMatch())
      << https_yubikey_code.toStdString();
  EXPECT_EQ(answer.seen()[1].icon, QMessageBox::Question);
}

TEST_F(LoginDialog, MissingYubikeyAbortAndYubikeyOff) {
  cfg::yubikey = true;
  {
    kit::ModalAnswerer answer;
    answer.expectDialog(kDialog, {{"login", "g"}, {"password", "p"}}, "OK", kit::Match::Contains)
        .expect("Kein Yubikey", "&Abbruch");
    EXPECT_FALSE(run_login_dialog(false));
    // Unlike the abort after a proxy error, this abort leaves the user name in place.
    EXPECT_EQ(https_login_user, "g");
  }
  cfg::yubikey = false;
  // With the option off, the dialog neither asks for a code nor writes this global, so the old
  // value has to survive.
  https_yubikey_code = "untouched";
  kit::ModalAnswerer answer;
  answer.expectDialog(kDialog, {{"login", "g"}, {"password", "p"}}, "OK", kit::Match::Contains);
  EXPECT_TRUE(run_login_dialog(false));
  EXPECT_EQ(https_yubikey_code, "untouched");
}

// Runs one cancelled dialog over the settings of the parent's scratch home
// (given through the environment) and reports what it prefilled.
void runLegacyChildDialog() {
  // The process's own scratch settings give way to the parent's.
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                     qEnvironmentVariable("TOLVAR_LOGIN_CHILD_USER"));
  QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope,
                     qEnvironmentVariable("TOLVAR_LOGIN_CHILD_SYSTEM"));
  // The paths are set before the names are initialised, because QSettings::setPath affects only
  // QSettings objects created afterwards. The reset drops what the store already holds in this
  // process.
  credstore::reset();
  initSettingsNames();
  // Stays like this if the dialog never opens, and the parent then misses the PREFILL text it
  // searches for.
  QString prefilled = "<not shown>";
  kit::ExpectedBox e;
  e.text = kDialog;
  e.match = kit::Match::Contains;
  e.escape = true;
  e.prepare = [&](QWidget *w) { prefilled = w->findChild<QLineEdit *>("proxyPassword")->text(); };
  kit::ModalAnswerer answer;
  answer.expectBox(e);
  EXPECT_FALSE(run_login_dialog(false));
  // The parent test searches the output for this exact format, so both sides have to change
  // together.
  printf("PREFILL[%s] LASTING[%d]\n", qPrintable(prefilled), int(credstore::isLasting()));
  fflush(stdout);
}

// A plain TEST without the fixture, because it works on the parent's settings. In a normal run the
// variable is not set and the test skips itself.
TEST(LoginDialogChild, LegacyProxyPassword) {
  if (qEnvironmentVariableIsEmpty("TOLVAR_LOGIN_CHILD"))
    GTEST_SKIP() << "runs only as a child of the tests below";
  runLegacyChildDialog();
  if (credstore::isLasting()) {
    // The value must now come from the keyring, not from this process.
    credstore::reset();
    QString s;
    EXPECT_TRUE(credstore::lookup(proxy_password_service(), "proxy_password", &s));
    printf("KEYRING[%s]\n", qPrintable(s));
    fflush(stdout);
  }
}

kit::ChildOptions legacyChild(const kit::ScratchHome &home) {
  kit::ChildOptions o;
  o.env = home.childEnvironment();
  // The child must not inherit the bus of the desktop session. Under dbus-run-session it gets the
  // address of a private bus instead.
  o.env.remove("DBUS_SESSION_BUS_ADDRESS");
  // Lets the child test run instead of skipping itself.
  o.env.insert("TOLVAR_LOGIN_CHILD", "1");
  o.env.insert("TOLVAR_LOGIN_CHILD_USER", home.userConfigDir());
  o.env.insert("TOLVAR_LOGIN_CHILD_SYSTEM", home.systemConfigDir());
  o.env.insert("QT_QPA_PLATFORM", "offscreen");
  o.timeoutMs = 60000;
  return o;
}

// The user name is there as a control: it has to stay in the file when the password next to it is
// moved out.
const char kLegacy[] = "[StartupSettings]\nproxy_password=Legacy-Pw-12\nhttp_username=h\n";

// With a keyring the clear-text value moves there and leaves the file.
TEST_F(LoginDialog, ClearTextProxyPasswordMovesIntoTheStore) {
  const QString session = QStandardPaths::findExecutable("dbus-run-session");
  const QString keyring = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (session.isEmpty() || keyring.isEmpty())
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  ASSERT_TRUE(kit::ScratchHome::writeFile(userSettingsFile, kLegacy));
  kit::ChildOptions o = legacyChild(home);
  // After sh -c the first extra argument becomes $0, here this test binary, and the second becomes
  // $1, the keyring daemon. The daemon reads its unlock password from standard input. With exec
  // the test binary replaces the shell, so its exit code is the one reported.
  o.args =
      QStringList{"--",
                  "sh",
                  "-c",
                  "printf testpw | \"$1\" --unlock --components=secrets --daemonize >/dev/null "
                  "&& exec \"$0\" --gtest_filter=LoginDialogChild.LegacyProxyPassword",
                  QCoreApplication::applicationFilePath(),
                  keyring};
  kit::ChildResult r = kit::runChild(session, o);
  // Exit code 0 also covers the expectations inside the child, since gtest returns non-zero when
  // one fails.
  ASSERT_TRUE(r.exitedWith(0)) << r.describe().toStdString() << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("PREFILL[Legacy-Pw-12] LASTING[1]")) << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("KEYRING[Legacy-Pw-12]")) << r.out.toStdString();
  EXPECT_FALSE(settingsText().contains("Legacy-Pw-12"));
  EXPECT_TRUE(settingsText().contains("http_username=h"));
}

// Without a keyring the file keeps the only lasting copy: the next start
// still finds it, and the reason is logged.
TEST_F(LoginDialog, ClearTextProxyPasswordStaysWithoutAKeyring) {
  ASSERT_TRUE(kit::ScratchHome::writeFile(userSettingsFile, kLegacy));
  // The second run shows that the first one left the password in the file and that it can still be
  // prefilled from there.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    kit::ChildOptions o = legacyChild(home);
    o.args = QStringList{"--gtest_filter=LoginDialogChild.LegacyProxyPassword"};
    kit::ChildResult r = kit::runChild(QCoreApplication::applicationFilePath(), o);
    ASSERT_TRUE(r.exitedWith(0)) << r.describe().toStdString() << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("PREFILL[Legacy-Pw-12] LASTING[0]")) << r.out.toStdString();
    // Exactly one message for each start, in the error output of that child.
    EXPECT_EQ(r.err.count("stays in the settings file: no keyring answers"), 1)
        << r.err.toStdString();
    EXPECT_TRUE(settingsText().contains("proxy_password=Legacy-Pw-12"));
  }
}

// A new password goes to whoever changes it on the server (in the loader the
// web client); none typed, none goes.
TEST_F(LoginDialog, NewPasswordGoesToThePasswordChanger) {
  secrets << "old-pw"
          << "new-pw";
  // A reference to the list inside the fake, so it shows passwords added while the dialogs run.
  const auto &changed = kit::coreFakes().password.passwords;
  for (const QString typed : {"new-pw", ""}) {
    kit::ModalAnswerer answer;
    answer.expectDialog(kDialog,
                        {{"login", "download"}, {"password", "old-pw"}, {"newPassword", typed}},
                        "OK", kit::Match::Contains);
    EXPECT_TRUE(run_login_dialog(false));
    // The expected list is the same in both rounds: the first adds "new-pw", the second, with an
    // empty field, adds nothing.
    EXPECT_EQ(changed, QList<QByteArray>{"new-pw"}) << typed.toStdString();
  }
}

} // namespace
