#include "loader/tolvar_core_links.h"

#include "config/archiv_list.h"

#include <QSysInfo>

namespace core_links {

QString loader_version() { return QStringLiteral("5.2.124422"); }

QByteArray binlog_key_setting() { return QByteArray(); }

bool current_archive_is_web() {
  return archivList.current && archivList.current->protocol != -1;
}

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

int os_bits() { return QSysInfo::WordSize; }

QString user_name() { return QString(); }

void append_remote_log(const QByteArray &, const QByteArray &) {}

quint32 host_number() { return 0; }

QVariant startup_setting(const QString &) { return QVariant(-1); }

void set_startup_setting(const QString &, const QVariant &) {}

void remove_startup_setting(const QString &) {}

QString settings_application_name() { return QString(); }

void set_engine_proxy(QObject *, const QString &, int, const QString &, const QString &) {}

bool is_http_engine(QObject *) { return false; }

void change_own_password(const QByteArray &) {}

} // namespace core_links
