// Log lines as syslog datagrams over UDP.

#include "core/log/logging.h"

#include "core/config_record.h"
#include "core/current_server_iface.h"
#include "core/loader_globals.h"
#include "core/log/logging_parts.h"
#include "core/version.h"

#include <QHostInfo>
#include <QMutex>
#include <QUdpSocket>

#include <cstdlib>
#include <memory>

using logging_parts::orNull;

QElapsedTimer syslog_timer;
QHostAddress syslog_address;
int syslog_port = 514;

namespace {

// Created on first use; the lock makes creation and every send one at a
// time, whichever thread logs.
QMutex syslogMutex;
std::unique_ptr<QUdpSocket> &syslogSocket() {
  static std::unique_ptr<QUdpSocket> socket;
  return socket;
}

} // namespace

void logging_parts::resetSyslogSink() {
  // With an invalid timer syslog_send_message puts 0 in the time column.
  syslog_timer.invalidate();
  syslog_address = QHostAddress();
  syslog_port = 514;
  {
    QMutexLocker lock(&syslogMutex);
    // The next send creates a new socket.
    syslogSocket().reset();
  }
}

void syslog_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (message.isEmpty())
    return;
  // 16 * 8 + 6 gives priority 134 (local0, informational) for every Qt type; the type shows only
  // as a word in the head.
  syslog_send_message(16, 6, type, redact_secret_forms(message).toLatin1());
  // The datagram goes out first. Unlike the console and BinLog handlers, this one shows no box and
  // ends the process itself.
  if (type == QtFatalMsg)
    std::abort();
}

QtMessageHandler install_syslog_handler(const QString &host) {
  // Timer and address are set before the handler goes in, so its first message finds both.
  syslog_timer.start();
  // QHostAddress parses numeric addresses only and does no name lookup; a host name leaves the
  // address null.
  syslog_address = QHostAddress(host);
  return qInstallMessageHandler(syslog_message_handler);
}

void syslog_send_message(int facility, int severity, int type, const QByteArray &text) {
  if (text.isEmpty())
    return;
  int priority = facility * 8 + severity;
  int ms = syslog_timer.isValid() ? static_cast<int>(syslog_timer.elapsed()) : 0;
  const char *kind = nullptr;
  switch (type) {
  case QtDebugMsg:
    kind = "Debug";
    break;
  case QtWarningMsg:
    kind = "Warning";
    break;
  case QtCriticalMsg:
    kind = "Critical";
    break;
  case QtFatalMsg:
    kind = "Fatal";
    break;
  case QtInfoMsg:
    kind = "Info";
    break;
  default:
    break;
  }
  // Held over the whole loop, so the pieces of one message are not mixed with those of another
  // thread.
  QMutexLocker lock(&syslogMutex);
  auto &socket = syslogSocket();
  if (!socket)
    socket.reset(new QUdpSocket);
  char head[512];
  // 400 bytes of text go out as three datagrams with 160, 160 and 80 bytes. Each continuation
  // repeats the priority, since a receiver sees every datagram on its own.
  for (int offset = 0; offset < text.size(); offset += 160) {
    int n;
    if (offset == 0) {
      // A type without a word gives an empty head, and the first piece is then the bare text.
      n = kind ? snprintf(head, sizeof head, "<%d> %8d Tolvar %s: %s(%d) %s ", priority, ms, kind,
                          orNull(log_location_file), log_location_line,
                          orNull(log_location_function))
               : 0;
    } else {
      n = snprintf(head, sizeof head, "<%d>                > ", priority);
    }
    // snprintf reports the wanted length, or a negative value on error; the bound keeps the count
    // between 0 and the 511 characters head can hold.
    QByteArray datagram(head, qBound(0, n, static_cast<int>(sizeof head) - 1));
    datagram += text.mid(offset, 160);
    socket->writeDatagram(datagram, syslog_address, static_cast<quint16>(syslog_port));
  }
}

// Independent of the handler above: it has its own socket, head and target, and returns 0 whether
// or not anything was sent.
int syslog_send(const char *format, ...) {
  if (!format || currentServerSpeaksWeb() || cfg::work_offline != 0)
    return 0;
  QHostAddress target;
  // A configured log server wins even when its text is not a numeric address; the target is then
  // null and nothing is sent, without falling back to server_address.
  if (!cfg::logserver.isEmpty())
    target = QHostAddress(cfg::logserver);
  else if (!server_address.isNull())
    target = server_address;
  if (target.isNull())
    return 0;
  QByteArray text = "<134> Tolvar-" + QByteArray(loader_version) + ": " +
                    QHostInfo::localHostName().toUtf8() + ' ';
  va_list args;
  va_start(args, format);
  text += format_log_text(format, args);
  va_end(args);
  text = redacted_cut(text, 9999);
  QUdpSocket socket;
  socket.writeDatagram(text, target, static_cast<quint16>(syslog_port));
  socket.close();
  return 0;
}
