#include "core/current_server_iface.h"
#include "core/engine_proxy_iface.h"
#include "core/own_password_iface.h"
#include "core/remote_log_iface.h"

namespace {
CurrentServerSource *g_currentServer = nullptr;
RemoteLogSink *g_remoteLog = nullptr;
OwnPasswordChanger *g_ownPassword = nullptr;
EngineProxySetter *g_engineProxy = nullptr;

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
