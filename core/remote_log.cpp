// Lines for the log server, handed to the loader's writer.

#include "core/logging.h"

#include "core/config_record.h"
#include "core/core_links.h"

#include <QDateTime>
#include <QHostInfo>

// Puts time, viewer bits, loader version, host and user ahead of the formatted message. Nothing is
// sent without a format, for a web archive or when no log server is set.
void remote_log(const char *format, ...) {
  if (!format || core_links::current_archive_is_web() || cfg::logserver.isEmpty())
    return;
  QByteArray line =
      QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")).toUtf8();
  line += " Viewer" + QByteArray::number(core_links::os_bits()) + '-' +
          core_links::loader_version().toLatin1() + ' ' + QHostInfo::localHostName().toUtf8() +
          ' ' + core_links::user_name().toLatin1() + ' ';
  va_list args;
  va_start(args, format);
  line += format_log_text(format, args);
  va_end(args);
  // Runs on the joined line, so prefix and message are both covered.
  line = redacted_cut(line, 4999);
  core_links::append_remote_log(cfg::logserver.toUtf8(), line);
}
