// Lines for the log server, handed to the loader's writer.

#include "core/log/logging.h"

#include "core/config_record.h"
#include "core/current_server_iface.h"
#include "core/remote_log_iface.h"
#include "core/system_info.h"
#include "core/version.h"

#include <QDateTime>
#include <QHostInfo>

// Does nothing when the current server speaks web or no log server is set, so callers need no test
// of their own.
void remote_log(const char *format, ...) {
  if (!format || currentServerSpeaksWeb() || cfg::logserver.isEmpty())
    return;
  QByteArray line =
      QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")).toUtf8();
  line += " Viewer" + QByteArray::number(os_bits()) + '-' + QByteArray(loader_version) + ' ' +
          QHostInfo::localHostName().toUtf8() + ' ' + UserIdentity::name().toLatin1() + ' ';
  va_list args;
  va_start(args, format);
  line += format_log_text(format, args);
  va_end(args);
  // Runs over the finished line, so time, host and user name count towards the 4999 bytes.
  line = redacted_cut(line, 4999);
  appendRemoteLog(cfg::logserver.toUtf8(), line);
}
