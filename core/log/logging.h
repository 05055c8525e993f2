#pragma once

// Log output of the whole process goes through Qt's message logging; the
// handlers here decide where it ends up: stderr, the log file, the scrambled
// BinLog file or syslog datagrams. Login secrets never reach a file or the
// network: the current passwords are masked in what a message is formatted
// with (format_log_text, log_text), and every sink passes its text through
// redact_secret_forms for the forms that carry secrets (core/log_text.h).

#include "core/log_text.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

class QUdpSocket;

// Time columns for the socket log and the BinLog. Elapsed times come from the
// monotonic clock, so a changed wall clock never yields negative laps;
// time_stamp alone shows the local wall-clock time.
struct StopWatch {
  qint64 start_ms = 0; // monotonic milliseconds at the start
  int last = 0;        // last lap in milliseconds
  char text[64] = {};  // text produced by the last *_text/time_stamp call

  StopWatch() { reset(); }
  void reset();               // last := 0, text emptied, start := now
  int elapsed_ms() const;     // milliseconds since start
  int restart();              // elapsed_ms, then start := now
  const char *time_stamp();   // "dd.MM.yyyy hh:mm:ss " (hour padded with a blank)
  const char *elapsed_text(); // "%8d  " of elapsed_ms; last := it
  const char *lap_text();     // "%8d  " of the time since the last lap
  const char *restart_text(); // "%8d  " of restart(); last := it
};

// Scope trace: logs "--> name[: detail]" on entry and "<-- ... time N ms" on
// exit through log_message_at. The pointers are kept, not copied.
class FunctionTrace {
public:
  FunctionTrace(const char *function, const char *detail, const char *file, int line);
  ~FunctionTrace();
  FunctionTrace(const FunctionTrace &) = delete;
  FunctionTrace &operator=(const FunctionTrace &) = delete;
  int elapsed_ms() const;

private:
  const char *function_;
  const char *detail_;
  const char *file_;
  int line_;
  QElapsedTimer start_;
};

struct BinLogPrivate;

// Scrambled log file: a plain header line, then records XOR-ed with a 68-byte
// key whose position runs on across records. Writes are serialised.
class BinLog {
public:
  // Moves an existing file aside (name_yyyyMMdd_hhmmss.suffix) and opens a new
  // one, created 0600. When the old file cannot be moved it is left untouched
  // and the BinLog stays closed (after a warning box).
  explicit BinLog(const QString &path);
  ~BinLog();
  BinLog(const BinLog &) = delete;
  BinLog &operator=(const BinLog &) = delete;

  bool isOpen() const;
  void write(int type, const char *message);
  void writeScrambled(char *data, int length);

private:
  BinLogPrivate *d;
};

// The scramble key: the StartupSettings value "binlog_key" when it is 67
// printable ASCII characters, else the built-in default; always 68 bytes
// (the 67 characters and one zero byte).
QByteArray binlog_default_key();
QByteArray binlog_key();

// Process-wide logging values.
extern FILE *log_file;                    // log file; null = none
extern BinLog *bin_log;                   // BinLog in use; null = none
extern const char *log_location_file;     // source file of the log location
extern int log_location_line;             // its line
extern const char *log_location_function; // its function text
extern StopWatch binlog_stopwatch;        // time column of BinLog records
extern QElapsedTimer syslog_timer;        // time column of syslog lines
extern QHostAddress syslog_address;       // syslog receiver; null until installed
extern int syslog_port;                   // UDP port of the syslog receivers (514)

// Opens `path` as log_file (appending, created 0600). Returns false when the
// file cannot be opened; log_file then stays as it was.
bool open_log_file(const QString &path);
// Closes log_file and the BinLog, removes the syslog socket and puts every
// value above back to its start-up state (used between tests).
void reset_logging_state();

// printf-style debug log into the installed message handler, formatted by
// format_log_text. Outside text must be passed as an argument ("%s"), never
// as the format.
void log_message_v(const char *format, va_list args);
void log_message(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(1, 2);
void log_message_at(const char *file, int line, const char *format, ...)
    Q_ATTRIBUTE_FORMAT_PRINTF(3, 4);

// Printable copy of at most `max` bytes: \t \r \n, other bytes as \XX, "..."
// when cut; "(null)" for null bytes.
QByteArray escape_for_log(const char *bytes, int max, int length);

// Ends the process through a fatal message naming the code and location.
[[noreturn]] void fatal_error(int code, const char *file, int line);

// Qt message handlers.
void console_message_handler(QtMsgType type, const QMessageLogContext &context,
                             const QString &message);
void filtered_message_handler(QtMsgType type, const QMessageLogContext &context,
                              const QString &message);
void binlog_message_handler(QtMsgType type, const QMessageLogContext &context,
                            const QString &message);
void syslog_message_handler(QtMsgType type, const QMessageLogContext &context,
                            const QString &message);
void install_message_handler(bool filtered);
// Starts syslog_timer, sets syslog_address from the numeric host text and
// installs syslog_message_handler; returns the handler installed before.
QtMessageHandler install_syslog_handler(const QString &host);

// Writes "file(line) function " and the message to log_file; with use_logfile
// on but no log file open the line goes to stderr instead. The handlers show
// a fatal message in the box core/gui installs (showFatalBox).
void write_log_file_line(QtMsgType type, const QString &message);

quint64 read_tsc();

// Remote writers (no reporting: what fails is lost).
void syslog_send_message(int facility, int severity, int type, const QByteArray &text);
int syslog_send(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(1, 2);
void remote_log(const char *format, ...) Q_ATTRIBUTE_FORMAT_PRINTF(1, 2);
