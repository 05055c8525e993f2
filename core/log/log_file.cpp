// The log file and the console: where the message handlers of an ordinary run write.

#include "core/log/logging.h"

#include "core/config_record.h"
#include "core/log/logging_parts.h"
#include "core/program_boxes_iface.h"
#include "platform/private_file.h"

#include <QFile>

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
  return platform::openPrivateFile(QFile::encodeName(path),
                                   append ? platform::PrivateFileOpen::Append
                                          : platform::PrivateFileOpen::CreateNew);
}

// Opens the new file before closing the old one; the other order would leave log_file pointing to
// a closed file after a failed open.
bool open_log_file(const QString &path) {
  FILE *f = createPrivateFile(path, true);
  if (!f)
    return false;
  if (log_file)
    fclose(log_file);
  log_file = f;
  return true;
}

void write_log_file_line(QtMsgType type, const QString &message) {
  if (message.isEmpty())
    return;
  // Ample room: the longest int makes 14 characters with the brackets and the blank.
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
  if (type == QtFatalMsg)
    showFatalBox(QString::fromUtf8(line));
}

// use_logfile is read for each message, so a change takes effect with the next one.
void console_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (cfg::use_logfile) {
    write_log_file_line(type, message);
    return;
  }
  QByteArray text = redact_secret_forms(message).toUtf8();
  switch (type) {
  // Debug and info texts go out without an added line end, while warnings and critical messages
  // get a line of their own.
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
    showFatalBox(message);
    break;
  default:
    break;
  }
}

// log_message_v sends its text as QtDebugMsg, so lines from log_message and log_message_at also
// need a leading '#' to pass. The "-->" and "<--" lines of FunctionTrace are dropped here.
void filtered_message_handler(QtMsgType type, const QMessageLogContext &context,
                              const QString &message) {
  if (type == QtDebugMsg && !message.startsWith(QLatin1Char('#')))
    return;
  console_message_handler(type, context, message);
}

void install_message_handler(bool filtered) {
  qInstallMessageHandler(filtered ? filtered_message_handler : console_message_handler);
}
