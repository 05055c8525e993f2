/*
 * Thin adapters that pass the socket log's text, bytes and rights query on to the process-wide
 * permission and logging code.
 */
#include "net/fclient_env.h"

#include "config/permissions.h"
#include "core/loader_globals.h"
#include "core/logging.h"

#include <QList>

bool fclient_only_https_allowed() { return Permissions::onlyHttpsAllowed(); }

// Passed as an argument, so a percent sign in the text is not read as a format.
void fclient_log_debug(const QByteArray &text) { log_message("%s", text.constData()); }

QByteArray fclient_time_stamp() {
  // Only the stop-watch's wall-clock stamp is used.
  static StopWatch watch;
  return QByteArray(watch.time_stamp());
}

QByteArray fclient_format_log(const char *format, va_list args) {
  return format_log_text(format, args);
}

QByteArray fclient_redact_secret_forms(const QByteArray &text) {
  // Invalid UTF-8 comes back as replacement characters, so the length can change even where
  // nothing is hidden.
  return redact_secret_forms(QString::fromUtf8(text)).toUtf8();
}

void fclient_mask_secret_bytes(QByteArray &bytes) { mask_secret_bytes(bytes); }
