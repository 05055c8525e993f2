/*
 * Connects lower layers with services that are supplied at run time. A setter puts an object into
 * its slot and returns the former one; the functions beside it forward to that object, or fall
 * back to a fixed answer or to doing nothing while the slot is null. Nothing here locks or
 * deletes: an installed object has to live as long as it stays in its slot.
 */
#include "core/current_server_iface.h"
#include "core/engine_proxy_iface.h"
#include "core/own_password_iface.h"
#include "core/program_boxes_iface.h"
#include "core/remote_log_iface.h"

namespace {
CurrentServerSource *g_currentServer = nullptr;
RemoteLogSink *g_remoteLog = nullptr;
OwnPasswordChanger *g_ownPassword = nullptr;
EngineProxySetter *g_engineProxy = nullptr;
ProgramBoxes *g_boxes = nullptr;

// slot refers to the global pointer itself. With the old value a caller can put the former object
// back later; a null next empties the slot.
template <typename T> T *exchange(T *&slot, T *next) {
  T *old = slot;
  slot = next;
  return old;
}
} // namespace

CurrentServerSource *setCurrentServerSource(CurrentServerSource *source) {
  return exchange(g_currentServer, source);
}

bool currentServer(CurrentServer *server) {
  // With no source installed the answer is false and *server is not touched; TolvarCore then
  // refuses the login request.
  return g_currentServer && g_currentServer->currentServer(server);
}

bool currentServerSpeaksWeb() {
  return g_currentServer && g_currentServer->currentServerSpeaksWeb();
}

RemoteLogSink *setRemoteLogSink(RemoteLogSink *sink) { return exchange(g_remoteLog, sink); }

void appendRemoteLog(const QByteArray &server, const QByteArray &line) {
  if (g_remoteLog)
    g_remoteLog->append(server, line);
}

OwnPasswordChanger *setOwnPasswordChanger(OwnPasswordChanger *changer) {
  return exchange(g_ownPassword, changer);
}

void changeOwnPassword(const QByteArray &newPassword) {
  if (g_ownPassword)
    g_ownPassword->changeOwnPassword(newPassword);
}

EngineProxySetter *setEngineProxySetter(EngineProxySetter *setter) {
  return exchange(g_engineProxy, setter);
}

bool setEngineProxy(QObject *engine, const QString &host, int port, const QString &user,
                    const QString &password) {
  return g_engineProxy && g_engineProxy->setEngineProxy(engine, host, port, user, password);
}

ProgramBoxes *setProgramBoxes(ProgramBoxes *boxes) { return exchange(g_boxes, boxes); }

int showTitledBox(QMessageBox::Icon icon, const QString &text, const QStringList &buttons,
                  int defaultButton, int escapeButton) {
  // The fallback is the same answer titled_message_box() gives for a box closed without a button.
  return g_boxes ? g_boxes->titledBox(icon, text, buttons, defaultButton, escapeButton)
                 : escapeButton;
}

QMessageBox::StandardButton showWarningBox(const QString &text,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) {
  // NoButton tells the caller that none of the offered buttons was chosen.
  return g_boxes ? g_boxes->warningBox(text, buttons, defaultButton) : QMessageBox::NoButton;
}

int showMessageBox(int type, const QString &text, int button1, int button2, int button3) {
  // -1 is also what message_box() returns when its call did not reach the box.
  return g_boxes ? g_boxes->messageBox(type, text, button1, button2, button3) : -1;
}

void showFatalBox(const QString &message) {
  if (g_boxes)
    g_boxes->fatalBox(message);
}
