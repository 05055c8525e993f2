/*
 * Supplies the objects behind four interfaces of the core and installs them, so that core code
 * reaches the archive list and the network clients without including them. The server source and
 * the password changer look at archivList.current on each call, so another current archive counts
 * from the next call on; the log takes its server from the caller. None of the objects keeps state
 * of its own.
 */
#include "loader/core_wiring.h"

#include "config/archiv_list.h"
#include "core/current_server_iface.h"
#include "core/engine_proxy_iface.h"
#include "core/gui/program_boxes.h"
#include "core/own_password_iface.h"
#include "core/remote_log_iface.h"
#include "net/fclient.h"
#include "net/http/qhttp.h"
#include "net/sync_http.h"

namespace {

// The current server is the current archive of the archive list.
class ArchiveListServer : public CurrentServerSource {
public:
  bool currentServer(CurrentServer *server) override {
    ARCHIV *a = archivList.current;
    // Without a current archive `server` stays untouched; only a true result means that it was
    // filled.
    if (!a)
      return false;
    server->host = a->dns_name;
    server->backupHost = a->backup_dns_name;
    // A null address is handed on as a null QString.
    server->address = a->address_private.isNull() ? QString() : a->address_private.toString();
    server->port = a->port;
    server->web = a->isWeb();
    server->tls = a->isHttps();
    return true;
  }
  bool currentServerSpeaksWeb() override {
    return archivList.current && archivList.current->isWeb();
  }
};

// Remote log lines go to "log.txt" in "/raid/tolvar" on the file server.
class FileServerLog : public RemoteLogSink {
public:
  void append(const QByteArray &server, const QByteArray &line) override {
    FClient client(server.constData());
    client.connectTimeout = 1000;
    client.receiveTimeout = 1000;
    client.append_file_from_memory("/raid/tolvar", "log.txt", line.constData(), line.size());
  }
};

// The current archive's web server changes the own password.
class WebPasswordChanger : public OwnPasswordChanger {
public:
  void changeOwnPassword(const QByteArray &newPassword) override {
    SyncHTTP client(archivList.current);
    client.change_own_password(newPassword);
  }
};

class HttpEngineProxy : public EngineProxySetter {
public:
  bool setEngineProxy(QObject *engine, const QString &host, int port, const QString &user,
                      const QString &password) override {
    // The cast gives null for a null engine and for an object of another class; false then tells
    // the caller that no proxy was set.
    auto *http = qobject_cast<QHttp *>(engine);
    if (!http)
      return false;
    http->setProxy(host, port, user, password);
    return true;
  }
};

} // namespace

void install_core_wiring() {
  // The setters get bare pointers, so the objects are static and outlive this function.
  static ArchiveListServer server;
  static FileServerLog log;
  static WebPasswordChanger password;
  static HttpEngineProxy proxy;
  setCurrentServerSource(&server);
  setRemoteLogSink(&log);
  setOwnPasswordChanger(&password);
  setEngineProxySetter(&proxy);
  install_program_boxes();
}
