/*
 * Asks the user for the web login and, where needed, a proxy and a Yubikey code, and leaves the
 * answers in the https_ globals. run_login_dialog builds one form, fills it from the stored
 * settings and shows it through loginPass until a pass is complete or the user gives up. A pass
 * sets the login globals first, then tests the proxy, then takes the code. Only after a complete
 * pass does keepLoginInput store the login name and the proxy data, so giving up does not replace
 * them.
 */
#include "core/gui/login_dialog.h"

#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/local_addresses.h"
#include "core/log/logging.h"
#include "core/own_password_iface.h"
#include "core/settings.h"
#include "platform/credential_store.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHostInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTcpSocket>
#include <QTime>

namespace {

// One text with two uses: the account name in the credential store and the key of the clear-text
// value in the settings file.
const QString kProxyPasswordAccount = QStringLiteral("proxy_password");

// The stored proxy password. A clear-text value left in the settings file by
// an earlier version is moved into the credential store; it leaves the file
// only once a store that outlives the process has taken it, else the next
// start would find no proxy password at all.
QString storedProxyPassword() {
  QString password;
  // The settings file is asked first; the credential store is read only when the file has no such
  // value.
  QVariant legacy = startupSetting(kProxyPasswordAccount);
  if (!readsAsAbsent(legacy)) {
    password = legacy.toString();
    if (credstore::isLasting() &&
        credstore::store(proxy_password_service(), kProxyPasswordAccount, password)) {
      removeStartupSetting(kProxyPasswordAccount);
    } else {
      // Static, so the message is logged once per process although each new dialog comes through
      // here.
      static bool told = false;
      if (!told)
        log_message("The proxy password stays in the settings file: no keyring answers\n");
      told = true;
    }
    return password;
  }
  credstore::lookup(proxy_password_service(), kProxyPasswordAccount, &password);
  return password;
}

// The dialog with its input fields. The fields are children of the dialog, which deletes them, so
// the pointers are good only as long as the form lives. yubikey stays null when cfg::yubikey was
// off at construction; the other fields always exist.
struct LoginForm {
  QDialog dialog;
  QLineEdit *login = nullptr;
  QLineEdit *password = nullptr;
  QLineEdit *yubikey = nullptr;
  QLineEdit *newPassword = nullptr;
  QLineEdit *proxyHost = nullptr;
  QLineEdit *proxyPort = nullptr;
  QLineEdit *proxyUser = nullptr;
  QLineEdit *proxyPassword = nullptr;

  LoginForm() {
    if (cfg::netzwerk_title == QLatin1String("internet")) {
      dialog.setWindowTitle(QObject::tr("Anmeldung am Onlinearchiv"));
      dialog.setToolTip(QObject::tr("Verwenden Sie den Loginnamen und das Passwort, die sie von "
                                    "Halcyra-PACS erhalten haben"));
    } else {
      dialog.setWindowTitle(QObject::tr("PACS-WWW Anmeldung") + QLatin1Char(' ') +
                            cfg::netzwerk_title);
    }
    auto *grid = new QGridLayout(&dialog);
    auto edit = [&](const char *name, bool secret) {
      auto *e = new QLineEdit(&dialog);
      e->setObjectName(QLatin1String(name));
      if (secret)
        e->setEchoMode(QLineEdit::Password);
      return e;
    };
    auto label = [&](const QString &text) { return new QLabel(text, &dialog); };

    login = edit("login", false);
    password = edit("password", true);
    grid->addWidget(label(QObject::tr("Loginname:")), 0, 0);
    grid->addWidget(login, 0, 1);
    grid->addWidget(label(QObject::tr("Passwort:")), 1, 0);
    grid->addWidget(password, 1, 1);
    // b is the first grid row after the fixed ones: 2, or 3 with the Yubikey row. The rows below
    // count from it: password change at b and b + 1, proxy box at b + 2, its four fields at b + 3
    // to b + 6, buttons at b + 7. A new row means shifting these offsets.
    int b = 2;
    if (cfg::yubikey) {
      yubikey = edit("yubikey", false);
      grid->addWidget(label(QStringLiteral("Yubikey:")), 2, 0);
      grid->addWidget(yubikey, 2, 1);
      b = 3;
    }

    auto *change = new QCheckBox(QObject::tr("Passwort ändern"), &dialog);
    change->setObjectName(QStringLiteral("changePassword"));
    newPassword = edit("newPassword", true);
    QLabel *newLabel = label(QObject::tr("Neues Passwort:"));
    grid->addWidget(change, b, 0);
    grid->addWidget(newLabel, b + 1, 0);
    grid->addWidget(newPassword, b + 1, 1);
    for (QWidget *w : {static_cast<QWidget *>(newLabel), static_cast<QWidget *>(newPassword)}) {
      w->hide();
      QObject::connect(change, &QCheckBox::toggled, w, &QWidget::setVisible);
    }
    change->hide();

    auto *proxy = new QCheckBox(QObject::tr("Proxy Einstellungen"), &dialog);
    proxy->setObjectName(QStringLiteral("proxySettings"));
    grid->addWidget(proxy, b + 2, 0);
    proxyHost = edit("proxyHost", false);
    proxyPort = edit("proxyPort", false);
    proxyUser = edit("proxyUser", false);
    proxyPassword = edit("proxyPassword", true);
    const QList<QPair<QString, QLineEdit *>> rows = {
        {QObject::tr("Proxy Servername:"), proxyHost},
        {QObject::tr("Proxy Port:"), proxyPort},
        {QObject::tr("Proxy User:"), proxyUser},
        {QObject::tr("Proxy Password:"), proxyPassword},
    };
    int row = b + 3;
    for (const auto &r : rows) {
      QLabel *l = label(r.first);
      grid->addWidget(l, row, 0);
      grid->addWidget(r.second, row, 1);
      // Label and field start hidden and follow the check box together. Hiding does not empty a
      // field: its text is read later whether it is visible or not.
      for (QWidget *w : {static_cast<QWidget *>(l), static_cast<QWidget *>(r.second)}) {
        w->hide();
        QObject::connect(proxy, &QCheckBox::toggled, w, &QWidget::setVisible);
      }
      ++row;
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         Qt::Horizontal, &dialog);
    grid->addWidget(buttons, b + 7, 0, 1, 2);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    dialog.resize(300, 100);
  }

  // Fills the form from the stored values. The login password is not among them, so the user types
  // it for each new form.
  void prefill() {
    QVariant user = startupSetting(QStringLiteral("http_username"));
    if (!readsAsAbsent(user) && !user.toString().isEmpty())
      login->setText(user.toString());
    QVariant v = startupSetting(QStringLiteral("proxy_hostname"));
    if (!readsAsAbsent(v))
      proxyHost->setText(v.toString());
    v = startupSetting(QStringLiteral("proxy_port"));
    if (!readsAsAbsent(v))
      proxyPort->setText(v.toString());
    v = startupSetting(QStringLiteral("proxy_username"));
    if (!readsAsAbsent(v))
      proxyUser->setText(v.toString());
    proxyPassword->setText(storedProxyPassword());
  }
};

// Outcome of the proxy check: give up the login, show the dialog again, or go on with this proxy.
enum class Answer { Abort, Repeat, Fine };

// Resolves the proxy and tries a TCP connection to it. On success the proxy
// globals take the input and `resolved` the address used.
Answer checkProxy(LoginForm &form, QString *resolved) {
  const QString host = form.proxyHost->text();
  // The lookup blocks the calling thread, and only the first address it returns is tried.
  QHostInfo info = QHostInfo::fromName(host);
  const QStringList buttons = {QObject::tr("&Abbruch"), QObject::tr("&Ok")};
  int answer;
  if (info.addresses().isEmpty()) {
    answer = titled_message_box(
        QMessageBox::Critical, window_title(),
        QStringLiteral("DNS Fehler: Proxy ") + host + QStringLiteral(" unbekannt"), buttons, 1, 0);
  } else {
    QHostAddress address = info.addresses().first();
    *resolved = address.toString();
    bool numeric = false;
    // toInt clears numeric for text that is no number. Without the range check 65616 would be cut
    // to 16 bits and become port 80.
    int port = form.proxyPort->text().toInt(&numeric);
    // A port outside the TCP range would wrap to another port.
    const bool valid = numeric && port >= 1 && port <= 65535;
    QTcpSocket socket;
    if (valid)
      socket.connectToHost(address, static_cast<quint16>(port));
    // Waits up to ten seconds. An invalid port skips the connection and goes straight to the
    // message below.
    if (valid && socket.waitForConnected(10000)) {
      // The globals change only after a successful connection. The host is kept as typed here;
      // keepLoginInput later swaps in the address.
      https_proxy_host = host;
      https_proxy_port = port;
      https_proxy_user = form.proxyUser->text();
      https_proxy_password = form.proxyPassword->text();
      socket.close();
      return Answer::Fine;
    }
    answer = titled_message_box(QMessageBox::Critical, window_title(),
                                QObject::tr("TCP Verbindung zu Proxy %1 Port %2 fehlgeschlagen")
                                    .arg(address.toString(), form.proxyPort->text()),
                                buttons, 1, 0);
  }
  // The answer is the index into buttons, so 1 is Ok and anything else ends the login.
  return answer == 1 ? Answer::Repeat : Answer::Abort;
}

// Outcome of one showing of the dialog: end without a login, show it again, or accept the input.
enum class Pass { GiveUp, Again, Done };

// Takes the Yubikey code with this host's number and the time behind it. An
// empty code asks whether to go on: Ok shows the dialog again.
Pass takeYubikeyCode(const LoginForm &form) {
  Pass pass = Pass::Done;
  https_yubikey_code = form.yubikey->text();
  if (https_yubikey_code.isEmpty()) {
    int a = titled_message_box(QMessageBox::Question, window_title(), QObject::tr("Kein Yubikey"),
                               {QObject::tr("&Abbruch"), QObject::tr("&Ok")}, 1, 0);
    if (a != 1)
      return Pass::GiveUp;
    pass = Pass::Again;
  }
  // The suffix is the host number, a "d", then seconds and milliseconds: host number 5 at 12.034
  // seconds gives "-5d12034". An empty code gets it too, but then the pass is Again and the next
  // showing overwrites the global.
  https_yubikey_code += QStringLiteral("-%1d%2")
                            .arg(host_number())
                            .arg(QTime::currentTime().toString(QStringLiteral("sszzz")));
  return pass;
}

// One showing of the dialog and the checks of its input; proxyInUse tells
// whether this pass's proxy field passed its check.
Pass loginPass(LoginForm &form, QString *resolvedProxy, bool *proxyInUse) {
  *proxyInUse = false;
  // Gives the dialog a plain arrow even while the caller shows another cursor, such as a wait
  // cursor.
  QApplication::setOverrideCursor(Qt::ArrowCursor);
  int result = form.dialog.exec();
  QApplication::restoreOverrideCursor();
  if (result != QDialog::Accepted) {
    // Once more: a cursor the caller set goes too.
    QApplication::restoreOverrideCursor();
    cfg::work_offline = 1;
    return Pass::GiveUp;
  }
  // A login of blanks only is no login.
  const QString login = form.login->text().simplified();
  if (login.isEmpty()) {
    cfg::work_offline = 1;
    return Pass::GiveUp;
  }
  // simplified() also folds inner runs of blanks, so " anna  b " becomes "anna b". The password
  // loses line breaks only; its blanks count.
  https_login_user = login;
  https_login_password = form.password->text().remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));

  Pass pass = Pass::Done;
  // The text decides, not the check box: a host filled in from the settings is tested even while
  // the proxy rows are hidden.
  if (!form.proxyHost->text().isEmpty()) {
    Answer a = checkProxy(form, resolvedProxy);
    if (a == Answer::Abort) {
      // The login globals were set before the proxy check, so they are emptied again here.
      https_proxy_host.clear();
      https_login_user.clear();
      https_login_password.clear();
      return Pass::GiveUp;
    }
    if (a == Answer::Repeat)
      pass = Pass::Again;
    else
      *proxyInUse = true;
  }
  if (cfg::yubikey && form.yubikey) {
    const Pass yubikey = takeYubikeyCode(form);
    // Done must not overwrite pass: after a failed proxy check it is already Again, and a good
    // code would otherwise end the loop without a working proxy.
    if (yubikey != Pass::Done)
      pass = yubikey;
  }
  return pass;
}

// Keeps the login name and what this call's input says about the proxy, not
// a proxy left from an earlier call.
void keepLoginInput(bool proxyInUse, const QString &resolvedProxy) {
  if (!https_login_user.isEmpty())
    setStartupSetting(QStringLiteral("http_username"), https_login_user);
  if (proxyInUse) {
    // The host name as typed goes into the settings, so the next start resolves it afresh.
    setStartupSetting(QStringLiteral("proxy_hostname"), https_proxy_host);
    setStartupSetting(QStringLiteral("proxy_port"), https_proxy_port);
    setStartupSetting(QStringLiteral("proxy_username"), https_proxy_user);
    credstore::store(proxy_password_service(), kProxyPasswordAccount, https_proxy_password);
    cfg::https_immer_mit_username = false;
    // Has to come after the name is stored above: from here on the global holds the numeric
    // address that accepted the connection.
    https_proxy_host = resolvedProxy;
  } else {
    setStartupSetting(QStringLiteral("proxy_hostname"), QString());
    setStartupSetting(QStringLiteral("proxy_port"), QString());
    setStartupSetting(QStringLiteral("proxy_username"), QString());
    credstore::remove(proxy_password_service(), kProxyPasswordAccount);
    // storedProxyPassword reads this key before the credential store, so a value left here would
    // bring the removed password back.
    removeStartupSetting(kProxyPasswordAccount);
    https_proxy_host.clear();
    https_proxy_port = 0;
    https_proxy_user.clear();
    https_proxy_password.clear();
  }
}

} // namespace

// Service name of the proxy password in the credential store. Storing, looking up and removing all
// use it; a different name would miss the entry saved earlier. Without an application name a fixed
// one is used.
QString proxy_password_service() {
  QString name = settingsApplicationName;
  return name.isEmpty() ? QStringLiteral("TolvarViewer") : name;
}

// Returns true once a pass is complete, false when the user gives up. force empties the login
// globals beforehand, so giving up at the first showing leaves no earlier login in them; the name
// offered in the form still comes from the settings.
bool run_login_dialog(bool force) {
  if (force) {
    https_login_user.clear();
    https_login_password.clear();
  }
  // One form serves all passes, so what the user typed is still there when the dialog is shown
  // again.
  LoginForm form;
  form.prefill();
  QString resolvedProxy;
  bool proxyInUse = false;
  Pass pass;
  do {
    pass = loginPass(form, &resolvedProxy, &proxyInUse);
    if (pass == Pass::GiveUp)
      return false;
  } while (pass == Pass::Again);

  // Both flag and address come from the last pass, since loginPass resets the flag each time. A
  // proxy that passed earlier but was then emptied by the user is therefore removed from the
  // settings.
  keepLoginInput(proxyInUse, resolvedProxy);
  note_login_secrets();
  const QString newPassword = form.newPassword->text();
  if (!newPassword.isEmpty())
    changeOwnPassword(newPassword.toUtf8());
  return true;
}
