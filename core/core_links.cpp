/*
 * Forwards calls from core to the code that does the work. Some go straight to functions in core,
 * while those that depend on higher layers go through one shared set of function pointers, filled
 * by install and tested for null before each use.
 */
#include "core/core_links.h"

#include "core/local_addresses.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/version.h"

namespace core_links {

namespace {
// A function-local static is constructed on first use, so install also works during static
// initialisation.
Hooks &hooks() {
  static Hooks h;
  return h;
}
} // namespace

// Replaces the whole set: a hook left null in h is switched off even if it was installed before.
void install(const Hooks &h) { hooks() = h; }

// The leading :: is needed, since the plain name would mean this function itself; the same holds
// for os_bits and host_number.
QString loader_version() { return QString::fromLatin1(::loader_version); }

QByteArray binlog_key_setting() {
  QVariant v = startupSetting(QStringLiteral("binlog_key"));
  // Without this test a missing key, which reads as the int -1, would become the text "-1".
  if (isAbsentSetting(v))
    return QByteArray();
  return v.toString().toLatin1();
}

bool current_archive_is_web() {
  return hooks().current_archive_is_web && hooks().current_archive_is_web();
}

// Without a hook this returns false and leaves the output arguments untouched.
bool current_archive_peer(QString *host, QString *backupHost, QString *address, int *port,
                          int *protocol) {
  return hooks().current_archive_peer &&
         hooks().current_archive_peer(host, backupHost, address, port, protocol);
}

int os_bits() { return ::os_bits(); }

QString user_name() { return UserIdentity::name(); }

void append_remote_log(const QByteArray &server, const QByteArray &line) {
  if (hooks().append_remote_log)
    hooks().append_remote_log(server, line);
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
  if (hooks().set_engine_proxy)
    hooks().set_engine_proxy(engine, host, port, user, password);
}

bool is_http_engine(QObject *object) {
  return hooks().is_http_engine && hooks().is_http_engine(object);
}

void change_own_password(const QByteArray &newPassword) {
  if (hooks().change_own_password)
    hooks().change_own_password(newPassword);
}

} // namespace core_links
