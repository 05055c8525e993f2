// The log file and the console: where the message handlers of an ordinary run write.

#include "core/logging.h"

#include "core/config_record.h"
#include "core/logging_parts.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

using logging_parts::createPrivateFile;
using logging_parts::orEmpty;

FILE *log_file = nullptr;

namespace {

void writeStderr(const QByteArray &bytes) {
  fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  fflush(stderr);
}

} // namespace

FILE *logging_parts::createPrivateFile(const QString &path, bool append) {
  // O_EXCL makes creation fail when the name is taken, and O_APPEND puts each write at the current
  // end. O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_EXCL);
  // The mode 0600 counts only when the file is created; an existing log keeps the rights it has.
  int fd = ::open(QFile::encodeName(path).constData(), flags, 0600);
  if (fd < 0)
    return nullptr;
  // From here the stream owns the descriptor. If fdopen fails it does not, so the descriptor is
  // closed by hand.
  FILE *f = fdopen(fd, append ? "ab" : "wb");
  if (!f)
    ::close(fd);
  return f;
}

bool open_log_file(const QString &path) {
  FILE *f = createPrivateFile(path, true);
  if (!f)
    return false;
  // Reached only with the new file open, so a failure above leaves the old log in use.
  if (log_file)
    fclose(log_file);
  log_file = f;
  return true;
}

// Location, function and redacted text form one buffer for a single write, flushed at once. Line
// ends have to come with the message.
void write_log_file_line(QtMsgType type, const QString &message) {
  if (message.isEmpty())
    return;
  char prefix[64];
  snprintf(prefix, sizeof prefix, "(%d) ", log_location_line);
  QByteArray line(orEmpty(log_location_file));
  line += prefix;
  line += orEmpty(log_location_function);
  line += ' ';
  line += redact_secret_forms(message).toUtf8();
  // Without an open log file the line goes to stderr rather than vanishing.
  FILE *out = log_file ? log_file : stderr;
  fwrite(line.constData(), 1, static_cast<size_t>(line.size()), out);
  fflush(out);
  // The box gets the complete line with its location, while console_message_handler passes the
  // message alone.
  if (type == QtFatalMsg)
    show_fatal_error(QString::fromUtf8(line));
}

void console_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  // The log file replaces the console output; the two are not written side by side.
  if (cfg::use_logfile) {
    write_log_file_line(type, message);
    return;
  }
  QByteArray text = redact_secret_forms(message).toUtf8();
  switch (type) {
  case QtDebugMsg:
  case QtInfoMsg:
    writeStderr(text);
    break;
  case QtWarningMsg:
    writeStderr("\nWARNING: " + text + "\n");
    break;
  case QtCriticalMsg:
    writeStderr("\nCRITICAL: " + text + "\n");
    break;
  case QtFatalMsg:
    writeStderr(text);
    show_fatal_error(message);
    break;
  default:
    break;
  }
}

// Lets debug messages through only with a leading '#'; other types pass unchanged. Lines from
// log_message arrive as debug messages and are filtered too.
void filtered_message_handler(QtMsgType type, const QMessageLogContext &context,
                              const QString &message) {
  if (type == QtDebugMsg && !message.startsWith(QLatin1Char('#')))
    return;
  console_message_handler(type, context, message);
}

// May be called again to switch the filter; the handler installed before is not kept.
void install_message_handler(bool filtered) {
  qInstallMessageHandler(filtered ? filtered_message_handler : console_message_handler);
}
