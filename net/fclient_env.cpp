#include "net/fclient_env.h"

#include "config/permissions.h"
#include "core/loader_globals.h"
#include "core/logging.h"

#include <QList>

bool fclient_only_https_allowed() { return Permissions::onlyHttpsAllowed(); }

void fclient_log_debug(const QByteArray &text) { log_message("%s", text.constData()); }

QByteArray fclient_time_stamp() {
  // Only the stop-watch's wall-clock stamp is used.
  static StopWatch watch;
  return QByteArray(watch.time_stamp());
}

namespace {
QList<QByteArray> secrets() {
  QList<QByteArray> out;
  for (const QString *s : {&https_login_password, &https_proxy_password, &https_yubikey_code}) {
    if (s->isEmpty())
      continue;
    out << s->toUtf8();
    QByteArray l1 = s->toLatin1();
    if (l1 != out.last())
      out << l1;
  }
  return out;
}
} // namespace

QByteArray fclient_redact_secrets(const QByteArray &text) {
  QByteArray out = text;
  for (const QByteArray &s : secrets())
    out.replace(s, "***");
  // Also the process log's own rules (authorization values, password queries).
  return redact_secrets(QString::fromUtf8(out)).toUtf8();
}

void fclient_mask_secret_bytes(QByteArray &bytes) {
  for (const QByteArray &s : secrets()) {
    for (int i = bytes.indexOf(s); i >= 0; i = bytes.indexOf(s, i + s.size()))
      memset(bytes.data() + i, '*', size_t(s.size()));
  }
}
