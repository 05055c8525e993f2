/*
 * Brings message boxes and the web login to the GUI thread and hands the answers back to the
 * caller. The message_box() functions and the login slots without the _gui_thread suffix look at
 * the current thread: on the GUI thread they call straight through, elsewhere they queue the call
 * and block until it has run, so pointers to the caller's locals stay valid meanwhile. A login
 * request is matched with the current server before the dialog opens; the result is then read from
 * the https_login_* and https_proxy_* globals and passed to the authenticator and the engine.
 */
#include "core/gui/tolvar_core.h"

#include "core/current_server_iface.h"
#include "core/engine_proxy_iface.h"
#include "core/gui/login_dialog.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"

#include <QApplication>
#include <QAuthenticator>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>

namespace {

// The one instance, built by static initialisation on the main thread.
TolvarCore theCore;

// A queued call copies its arguments by their registered type; without this entry the call that
// carries a QAuthenticator * from another thread would be refused.
const int registered = [] {
  qRegisterMetaType<QAuthenticator *>("QAuthenticator*");
  return 0;
}();

QMessageBox::Icon iconFor(int type) {
  switch (type) {
  case 2:
    return QMessageBox::Warning;
  case 3:
    return QMessageBox::Critical;
  case 4:
    return QMessageBox::Question;
  case 1:
    return QMessageBox::Information;
  default:
    log_message("MainWindow::messageBox: Unknown type %d\n", type);
    return QMessageBox::Information;
  }
}

// A blocking queued call to an object of the calling thread would wait for itself for ever, so the
// login slots test this first.
bool onObjectThread(const QObject *object) { return QThread::currentThread() == object->thread(); }

} // namespace

TolvarCore *TolvarCore::instance() {
  (void)registered;
  return &theCore;
}

void TolvarCore::https_request_succeeded() {}

void TolvarCore::messageBox(int type, QString text, void *result, int botton1, int botton2,
                            int botton3) {
  QMessageBox box(iconFor(type), program_title(), text, QMessageBox::NoButton, nullptr);
  box.setTextFormat(Qt::PlainText);
  // Integer-button form: a standard-button code with the Default and Escape
  // flags of the old message-box interface.
  for (int b : {botton1, botton2, botton3}) {
    if (b == 0)
      continue;
    // The mask removes the flag bits: 0x500 is Ok (0x400) with Default (0x100), so an Ok button is
    // added and becomes the default.
    auto standard = static_cast<QMessageBox::StandardButton>(b & QMessageBox::ButtonMask);
    QPushButton *button = box.addButton(standard);
    if (!button)
      continue;
    if (b & QMessageBox::Default)
      box.setDefaultButton(button);
    if (b & QMessageBox::Escape)
      box.setEscapeButton(button);
  }
  box.exec();
  // When no button was clicked the result is 0, which is also QMessageBox::NoButton.
  int pressed = box.clickedButton() ? box.standardButton(box.clickedButton()) : 0;
  if (result)
    *static_cast<int *>(result) = pressed;
}

void TolvarCore::messageBox(int type, QString text, QString button0Text, void *result,
                            QString button1Text, QString button2Text, int defaultButtonNumber,
                            int escapeButtonNumber) {
  QStringList buttons{button0Text.isEmpty() ? QMessageBox::tr("OK") : button0Text};
  // Empty texts are left out and later ones move up: with button1Text empty and button2Text
  // "Cancel", Cancel has index 1. The default and escape numbers and the result count in this
  // shortened list.
  for (const QString &b : {button1Text, button2Text})
    if (!b.isEmpty())
      buttons << b;
  const int index = titled_message_box(iconFor(type), program_title(), text, buttons,
                                       defaultButtonNumber, escapeButtonNumber);
  if (result)
    *static_cast<int *>(result) = index;
}

bool TolvarCore::https_authentication_data_required(QString hostname, quint16 port,
                                                    QAuthenticator *authenticator) {
  if (onObjectThread(this))
    return https_authentication_data_required_gui_thread(hostname, port, authenticator);
  bool ok = false;
  if (!QMetaObject::invokeMethod(this, "https_authentication_data_required_gui_thread",
                                 Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, ok),
                                 Q_ARG(QString, hostname), Q_ARG(quint16, port),
                                 Q_ARG(QAuthenticator *, authenticator)))
    return false;
  return ok;
}

bool TolvarCore::update_https_authentication_data(bool force) {
  // Without force a complete login is accepted as it stands and no dialog opens; a user name
  // without a password is not complete.
  if (!https_login_user.isEmpty() && !https_login_password.isEmpty() && !force)
    return true;
  if (onObjectThread(this))
    return update_https_authentication_data_gui_thread(force);
  bool ok = false;
  if (!QMetaObject::invokeMethod(this, "update_https_authentication_data_gui_thread",
                                 Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, ok),
                                 Q_ARG(bool, force)))
    return false;
  return ok;
}

bool TolvarCore::https_authentication_data_required_gui_thread(QString hostname, quint16 port,
                                                               QAuthenticator *authenticator) {
  // The login belongs to the current archive's server: another host or port
  // (a redirect, a foreign server) never receives it.
  CurrentServer server;
  if (!currentServer(&server))
    return false;
  int defaultPort = server.tls ? 443 : 80;
  // An unset port means the usual one of the scheme: with tls and port 0, wanted is 443 and a
  // request for 8443 is turned down.
  int wanted = server.port > 0 ? server.port : defaultPort;
  // The test for empty keeps an unset backup host or address from matching an empty hostname.
  auto same = [&](const QString &a) {
    return !a.isEmpty() && a.compare(hostname, Qt::CaseInsensitive) == 0;
  };
  if (!(same(server.host) || same(server.backupHost) || same(server.address)) || port != wanted)
    return false;

  // A request that comes although a login is stored is taken as its refusal; both halves are
  // cleared before the user is asked again.
  if (!https_login_user.isEmpty() || !https_login_password.isEmpty()) {
    https_login_user.clear();
    https_login_password.clear();
    titled_message_box(QMessageBox::Warning, window_title(), QObject::tr("Login/Passwort falsch"),
                       {QMessageBox::tr("OK")}, -1, 0);
  }
  if (!update_https_authentication_data(true))
    return false;
  if (authenticator) {
    authenticator->setUser(https_login_user);
    authenticator->setPassword(https_login_password);
  }
  // sender() is null when no signal led here; then no proxy is set, and the login still counts as
  // given.
  QObject *engine = sender();
  if (!https_proxy_host.isEmpty() && engine)
    setEngineProxy(engine, https_proxy_host, https_proxy_port, https_proxy_user,
                   https_proxy_password);
  return true;
}

bool TolvarCore::update_https_authentication_data_gui_thread(bool force) {
  return run_login_dialog(force);
}

namespace {
// Needs an existing application, which both message_box() functions check first. The direct form
// avoids the deadlock of a thread waiting for itself.
Qt::ConnectionType connectionForCaller() {
  QCoreApplication *app = QCoreApplication::instance();
  return QThread::currentThread() == app->thread() ? Qt::DirectConnection
                                                   : Qt::BlockingQueuedConnection;
}
} // namespace

int message_box(int type, const QString &text, int botton1, int botton2, int botton3) {
  if (!QCoreApplication::instance())
    return -1;
  int result = -1;
  void *resultPtr = &result;
  // The slot is looked up by name and argument types, so the Q_ARG types have to match its
  // signature; they also select this form rather than the one with button texts.
  if (!QMetaObject::invokeMethod(TolvarCore::instance(), "messageBox", connectionForCaller(),
                                 Q_ARG(int, type), Q_ARG(QString, text), Q_ARG(void *, resultPtr),
                                 Q_ARG(int, botton1), Q_ARG(int, botton2), Q_ARG(int, botton3)))
    return -1;
  return result;
}

int message_box(int type, const QString &text, const QString &button0Text,
                const QString &button1Text, const QString &button2Text, int defaultButtonNumber,
                int escapeButtonNumber) {
  if (!QCoreApplication::instance())
    return -1;
  int result = -1;
  void *resultPtr = &result;
  if (!QMetaObject::invokeMethod(TolvarCore::instance(), "messageBox", connectionForCaller(),
                                 Q_ARG(int, type), Q_ARG(QString, text),
                                 Q_ARG(QString, button0Text), Q_ARG(void *, resultPtr),
                                 Q_ARG(QString, button1Text), Q_ARG(QString, button2Text),
                                 Q_ARG(int, defaultButtonNumber), Q_ARG(int, escapeButtonNumber)))
    return -1;
  return result;
}
