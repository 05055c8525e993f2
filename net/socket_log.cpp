// The socket log: a file of its own, named and switched on by the socket log
// switch; with the log off its lines go to the debug log.

#include "net/socket_log.h"

#include "core/log/logging.h"
#include "core/log/socket_log_switch.h"
#include "platform/private_file.h"

#include <QtGlobal>

#include <cstdarg>
#include <cstdio>

namespace {

int logLevel() { return socket_log_switch::level(); }
FILE *logFp = nullptr;
unsigned logFpChanges = 0; // socket_log_switch::file_changes() when logFp was opened

// The socket log is a plain file: created 0600 and never through a symbolic link.
FILE *openLog(const QByteArray &name, bool truncate) {
  return platform::openPrivateFile(name, truncate ? platform::PrivateFileOpen::Truncate
                                                  : platform::PrivateFileOpen::Append);
}

void closeLog() {
  if (logFp)
    fclose(logFp);
  logFp = nullptr;
}

} // namespace

void close_socket_log() { closeLog(); }

void socket_log(const char *format, ...) {
  if (!format)
    return;
  va_list ap;
  va_start(ap, format);
  QByteArray text = format_log_text(format, ap);
  va_end(ap);
  text = redact_secret_forms(QString::fromUtf8(text)).toUtf8();
  if (logLevel() <= 0) {
    log_message("%s", text.constData());
    return;
  }
  const unsigned changes = socket_log_switch::file_changes();
  if (logFp && logFpChanges != changes) {
    // Renamed while open: the new file starts empty.
    closeLog();
    logFp = openLog(socket_log_switch::file_name(), true);
    logFpChanges = changes;
  }
  if (!logFp) {
    if (socket_log_switch::file_name().isEmpty())
      return;
    logFp = openLog(socket_log_switch::file_name(), false);
    logFpChanges = changes;
    if (!logFp)
      return; // tried again with the next line
  }
  // Only the stop-watch's wall-clock stamp is used.
  static StopWatch watch;
  const QByteArray stamp(watch.time_stamp());
  fwrite(stamp.constData(), 1, size_t(stamp.size()), logFp);
  fwrite(text.constData(), 1, size_t(text.size()), logFp);
  fflush(logFp);
}

QByteArray hex_dump(const void *data, int limit, int size) {
  if (!data)
    return QByteArray("(null)");
  const unsigned char *p = static_cast<const unsigned char *>(data);
  const int n = qMax(0, qMin(size, limit));
  QByteArray out;
  out.reserve((n / 16 + 2) * 80);
  char tmp[16];
  for (int off = 0; off < n; off += 16) {
    snprintf(tmp, sizeof tmp, "    %04x  ", off);
    out += tmp;
    for (int i = 0; i < 16; ++i) {
      if (off + i < n) {
        snprintf(tmp, sizeof tmp, " %02X", p[off + i]);
        out += tmp;
      } else {
        out += "   ";
      }
      if (i == 7)
        out += "  ";
    }
    out += "  ";
    for (int i = 0; i < 16; ++i) {
      if (i == 8)
        out += ' ';
      if (off + i < n) {
        unsigned char c = p[off + i];
        out += (c >= 0x20 && c < 0x7f) ? char(c) : '.';
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  if (size > limit)
    out += "    ...";
  return out;
}
