#pragma once

// Stand-ins for what the loader installs into core, so that the tests of
// core (and of the layers up to net) run against core alone. Each starts as
// core sees it before anything is installed: no current server, nothing
// recorded. resetCoreState() empties them again after every test.

#include "core/current_server_iface.h"
#include "core/engine_proxy_iface.h"
#include "core/own_password_iface.h"
#include "core/remote_log_iface.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class QObject;

namespace kit {

class FakeCurrentServer : public CurrentServerSource {
public:
  void set(const CurrentServer &s) {
    server = s;
    present = true;
  }
  void clear() { *this = FakeCurrentServer(); }
  bool currentServer(CurrentServer *out) override {
    if (!present)
      return false;
    *out = server;
    return true;
  }
  bool currentServerSpeaksWeb() override { return present && server.web; }
  bool present = false;
  CurrentServer server;
};

class RecordingRemoteLog : public RemoteLogSink {
public:
  void append(const QByteArray &server, const QByteArray &line) override {
    lines << qMakePair(server, line);
  }
  QList<QPair<QByteArray, QByteArray>> lines; // (server, line)
};

class RecordingPasswordChanger : public OwnPasswordChanger {
public:
  void changeOwnPassword(const QByteArray &newPassword) override { passwords << newPassword; }
  QList<QByteArray> passwords;
};

class RecordingEngineProxy : public EngineProxySetter {
public:
  struct Call {
    QObject *engine;
    QString host;
    int port;
    QString user, password;
  };
  bool setEngineProxy(QObject *engine, const QString &host, int port, const QString &user,
                      const QString &password) override {
    calls << Call{engine, host, port, user, password};
    return true;
  }
  QList<Call> calls;
};

struct CoreFakes {
  FakeCurrentServer server;
  RecordingRemoteLog remoteLog;
  RecordingPasswordChanger password;
  RecordingEngineProxy engineProxy;
};

// The one set the core test main installs.
CoreFakes &coreFakes();
void installCoreFakes();

} // namespace kit
