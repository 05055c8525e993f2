#pragma once

// The few calls that logging, TolvarCore and the login dialog make into other
// parts of the system, gathered in one place. Those that need the archive
// list or the clients go through hooks that the loader installs at start;
// before that they answer "no archive" and do nothing.

#include <QByteArray>
#include <QString>
#include <QVariant>

class QObject;

namespace core_links {

QString loader_version();
// StartupSettings value "binlog_key"; empty when unset.
QByteArray binlog_key_setting();
// The current archive of the archive list is a web archive (protocol 0 or 1).
bool current_archive_is_web();
// The current archive's host names and port; false when there is none.
bool current_archive_peer(QString *host, QString *backupHost, QString *address, int *port,
                          int *protocol);
int os_bits();
QString user_name();
// Appends one line to "log.txt" in "/raid/tolvar" on the file server `server`.
void append_remote_log(const QByteArray &server, const QByteArray &line);
quint32 host_number();
// StartupSettings access (a missing key reads as the int -1).
QVariant startup_setting(const QString &key);
void set_startup_setting(const QString &key, const QVariant &value);
// Name of the settings application ("TolvarViewer..."); empty before the
// settings names are set.
QString settings_application_name();
// Removes the key from the user's StartupSettings.
void remove_startup_setting(const QString &key);
// Sets the proxy of an HTTP engine that asked for authentication.
void set_engine_proxy(QObject *engine, const QString &host, int port, const QString &user,
                      const QString &password);
bool is_http_engine(QObject *object);
// Asks the current archive's web server to change the own password.
void change_own_password(const QByteArray &newPassword);

// What core asks of the layers above it.
struct Hooks {
  bool (*current_archive_is_web)() = nullptr;
  bool (*current_archive_peer)(QString *host, QString *backupHost, QString *address, int *port,
                               int *protocol) = nullptr;
  void (*append_remote_log)(const QByteArray &server, const QByteArray &line) = nullptr;
  void (*set_engine_proxy)(QObject *engine, const QString &host, int port, const QString &user,
                           const QString &password) = nullptr;
  bool (*is_http_engine)(QObject *object) = nullptr;
  void (*change_own_password)(const QByteArray &newPassword) = nullptr;
};
void install(const Hooks &hooks);

} // namespace core_links
