// The log calls of the whole process, and the reset of every logging value.

#include "core/log/logging.h"

#include "core/log/logging_parts.h"

#include <QMessageLogContext>
#include <QtGlobal>

#include <cstdarg>
#include <cstdlib>

// The location travels in these globals because log_message_v passes an empty QMessageLogContext;
// the handlers read it from here when they build a line.
const char *log_location_file = nullptr;
int log_location_line = 0;
const char *log_location_function = nullptr;

// The pointers become null because the handlers test them before writing. The installed message
// handler itself stays in place.
void reset_logging_state() {
  if (log_file) {
    fclose(log_file);
    log_file = nullptr;
  }
  delete bin_log;
  bin_log = nullptr;
  log_location_file = nullptr;
  log_location_line = 0;
  log_location_function = nullptr;
  binlog_stopwatch.reset();
  logging_parts::resetSyslogSink();
  forget_login_secrets();
}

// The text is masked and cut before any handler sees it, and goes out as a debug message whatever
// it says. The caller keeps ownership of args and ends it.
void log_message_v(const char *format, va_list args) {
  if (!format)
    return;
  QByteArray text = redacted_cut(format_log_text(format, args), 8190);
  QMessageLogContext context(nullptr, 0, nullptr, "default");
  qt_message_output(QtDebugMsg, context, QString::fromUtf8(text));
  if (log_file)
    fflush(log_file);
}

void log_message(const char *format, ...) {
  if (!format)
    return;
  va_list args;
  va_start(args, format);
  log_message_v(format, args);
  va_end(args);
}

void log_message_at(const char *file, int line, const char *format, ...) {
  if (!format)
    return;
  log_location_file = file;
  log_location_line = line;
  // Cleared so that the function of an earlier location does not appear beside the new file and
  // line.
  log_location_function = nullptr;
  va_list args;
  va_start(args, format);
  log_message_v(format, args);
  va_end(args);
}

// length is what the buffer holds, max what may be shown: length 10 and max 4 give four bytes and
// "...". Byte 0xE4 becomes \E4. A backslash stays single, so the result is for reading, not for
// converting back.
QByteArray escape_for_log(const char *bytes, int max, int length) {
  if (!bytes)
    return QByteArrayLiteral("(null)");
  QByteArray out;
  // A negative length or max counts as 0.
  int n = qMax(0, qMin(max, length));
  out.reserve(n * 2 + 3);
  static const char hex[] = "0123456789ABCDEF";
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else {
      out += '\\';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (length > max)
    out += "...";
  return out;
}

void fatal_error(int code, const char *file, int line) {
  if (file)
    qFatal("Fatal error(%d) in file %s line %d!\n", code, file, line);
  else
    qFatal("Fatal error(%d)!\n", code);
  // Keeps the [[noreturn]] promise to the compiler, whatever qFatal does.
  std::abort();
}
