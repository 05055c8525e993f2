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

QByteArray fclient_redact_secrets(const QByteArray &text) {
  QByteArray out = text;
  for (const QByteArray &s : login_secret_bytes())
    out.replace(s, "***");
  // Also the process log's own rules (authorization values, password queries).
  return redact_secrets(QString::fromUtf8(out)).toUtf8();
}

void fclient_mask_secret_bytes(QByteArray &bytes) { mask_secret_bytes(bytes); }
