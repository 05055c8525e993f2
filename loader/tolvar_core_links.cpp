/*
 * Forwards calls in namespace core_links to the loader's settings, archive list, system
 * information and network clients, so that callers deal in Qt and plain types alone. It keeps no
 * state of its own: the archive functions look at archivList.current anew on each call, so two
 * calls may answer for different archives.
 */
#include "loader/tolvar_core_links.h"

#include "config/archiv_list.h"
#include "config/settings.h"
#include "loader/network_detect.h"
#include "loader/options.h"
#include "loader/system_info.h"
#include "net/fclient.h"
#include "net/http/qhttp.h"
#include "net/sync_http.h"

namespace core_links {

QString loader_version() { return QString::fromLatin1(::loader_version); }

QByteArray binlog_key_setting() {
  QVariant v = startupSetting(QStringLiteral("binlog_key"));
  // Only an integer -1 counts as no key; a string "-1" passes through as text.
  if (v.type() == QVariant::Int && v.toInt() == -1)
    return QByteArray();
  return v.toString().toLatin1();
}

bool current_archive_is_web() { return archivList.current && archivList.current->protocol != -1; }

// The outputs are written only when an archive is current; on false they keep what the caller put
// there. A null private address comes back as an empty string.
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

// The leading :: matters: without it the function would call itself without end.
int os_bits() { return ::os_bits(); }

QString user_name() { return UserIdentity::name(); }

void append_remote_log(const QByteArray &server, const QByteArray &line) {
  FClient client(server.constData());
  client.connectTimeout = 1000;
  client.receiveTimeout = 1000;
  client.append_file_from_memory("/raid/tolvar", "log.txt", line.constData(), line.size());
}

quint32 host_number() { return ::host_number(); }

QVariant startup_setting(const QString &key) { return startupSetting(key); }

void set_startup_setting(const QString &key, const QVariant &value) {
  setStartupSetting(key, value);
}

void remove_startup_setting(const QString &key) { removeStartupSetting(key); }

QString settings_application_name() { return settingsApplicationName; }

void set_engine_proxy(QObject *engine, const QString &host, int port, const QString &user,
                      const QString &password) {
  // An engine of another type, or null, is left alone without a word.
  if (auto *http = qobject_cast<QHttp *>(engine))
    http->setProxy(host, port, user, password);
}

bool is_http_engine(QObject *object) { return qobject_cast<QHttp *>(object) != nullptr; }

void change_own_password(const QByteArray &newPassword) {
  SyncHTTP client(archivList.current);
  client.change_own_password(newPassword);
}

} // namespace core_links
