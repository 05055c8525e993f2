#include "loader/core_wiring.h"

#include "config/archiv_list.h"
#include "core/core_links.h"
#include "net/fclient.h"
#include "net/http/qhttp.h"
#include "net/sync_http.h"

namespace {

bool current_archive_is_web() { return archivList.current && archivList.current->protocol != -1; }

bool current_archive_peer(QString *host, QString *backupHost, QString *address, int *port,
                          int *protocol) {
  ARCHIV *a = archivList.current;
  if (!a)
    return false;
  *host = a->dns_name;
  *backupHost = a->backup_dns_name;
  *address = a->address_private.isNull() ? QString() : a->address_private.toString();
  *port = a->port;
  *protocol = a->protocol;
  return true;
}

void append_remote_log(const QByteArray &server, const QByteArray &line) {
  FClient client(server.constData());
  client.connectTimeout = 1000;
  client.receiveTimeout = 1000;
  client.append_file_from_memory("/raid/tolvar", "log.txt", line.constData(), line.size());
}

void set_engine_proxy(QObject *engine, const QString &host, int port, const QString &user,
                      const QString &password) {
  if (auto *http = qobject_cast<QHttp *>(engine))
    http->setProxy(host, port, user, password);
}

bool is_http_engine(QObject *object) { return qobject_cast<QHttp *>(object) != nullptr; }

void change_own_password(const QByteArray &newPassword) {
  SyncHTTP client(archivList.current);
  client.change_own_password(newPassword);
}

} // namespace

void install_core_wiring() {
  core_links::Hooks h;
  h.current_archive_is_web = current_archive_is_web;
  h.current_archive_peer = current_archive_peer;
  h.append_remote_log = append_remote_log;
  h.set_engine_proxy = set_engine_proxy;
  h.is_http_engine = is_http_engine;
  h.change_own_password = change_own_password;
  core_links::install(h);
}
