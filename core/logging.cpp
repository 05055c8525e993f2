/*
 * Turns log calls and Qt messages into lines for a text log, stderr, a scrambled binary log or UDP
 * datagrams, with login secrets masked on the way. log_message_at stores the source location in
 * globals, log_message_v formats and masks the text and hands it to the installed Qt message
 * handler, and that handler picks the sink and reads the location back. Masking works in two
 * layers: known secret values are replaced in the formatted arguments, and header and form-field
 * patterns are then hidden in the whole text. Threads other than the login thread mask from a
 * locked snapshot of the secrets, so note_login_secrets must run after the login changes. The
 * syslog and remote senders at the end take formats directly and bypass the Qt handler.
 */
#include "core/logging.h"

#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/tolvar_core.h"
#include "core/tolvar_core_box.h"
#include "core/current_server_iface.h"
#include "core/remote_log_iface.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/version.h"

#include <QApplication>
#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QHostInfo>
#include <QMetaObject>
#include <QMutex>
#include <QRegularExpression>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fcntl.h>
#include <memory>
#include <sys/types.h>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

// While this is null, write_log_file_line sends its lines to stderr.
FILE *log_file = nullptr;
BinLog *bin_log = nullptr;
// The location of the latest log_message_at call. It stays set afterwards, so a message that
// arrives by another path is written with this earlier location.
const char *log_location_file = nullptr;
int log_location_line = 0;
const char *log_location_function = nullptr;
StopWatch binlog_stopwatch;
QElapsedTimer syslog_timer;
QHostAddress syslog_address;
int syslog_port = 514;

namespace {

// Created on first use; the lock makes creation and every send one at a
// time, whichever thread logs.
QMutex syslogMutex;
std::unique_ptr<QUdpSocket> &syslogSocket() {
  static std::unique_ptr<QUdpSocket> socket;
  // Returned by reference so that syslog_send_message can fill the holder and reset_logging_state
  // can empty it. Both hold syslogMutex while they do.
  return socket;
}

// Secrets shorter than this are never replaced in a text: "***" in place of
// a short word would tell where it stood. Callers never format them.
constexpr int kMinRedactedLength = 6;

// The login secrets as last noted, for threads other than the one that owns
// the login globals.
struct SecretSnapshot {
  // Guards values only. The login globals themselves are read on the caller's thread without this
  // lock.
  QMutex mutex;
  QStringList values; // longest first
};
SecretSnapshot &secretSnapshot() {
  static SecretSnapshot s;
  return s;
}

bool onLoginThread() {
  QCoreApplication *app = QCoreApplication::instance();
  // Before the application object exists there is no thread to compare with, so the caller counts
  // as the login thread.
  return !app || QThread::currentThread() == app->thread();
}

QStringList loginSecrets() {
  // The refresh has to come before the lock below: note_login_secrets takes the same mutex, which
  // is not recursive, and would otherwise wait for itself.
  if (onLoginThread())
    note_login_secrets();
  SecretSnapshot &snap = secretSnapshot();
  QMutexLocker lock(&snap.mutex);
  return snap.values;
}

qint64 monotonicMs() {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set, so measured intervals stay right.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const char *orEmpty(const char *s) { return s ? s : ""; }
const char *orNull(const char *s) { return s ? s : "(null)"; }

// Every login secret in bytes replaced by "***".
void maskLiteralSecrets(QByteArray &bytes, const QList<QByteArray> &secrets) {
  // The list arrives longest first. With "abcdef" replaced before "abcdefgh", the longer secret
  // would leave "***gh" behind.
  for (const QByteArray &secret : secrets)
    bytes.replace(secret, "***");
}

// One conversion of a format with its argument.
template <typename T> QByteArray formatOne(const QByteArray &directive, T value) {
  char small[128];
  // snprintf returns the full length the output needs, even when it did not fit. An output of 127
  // bytes is still taken from the small buffer; one of 200 bytes is formatted again into an array
  // of exactly that size.
  int n = snprintf(small, sizeof small, directive.constData(), value);
  if (n < 0)
    return QByteArray();
  if (n < int(sizeof small))
    return QByteArray(small, n);
  QByteArray out(n, Qt::Uninitialized);
  // The size n + 1 is within bounds because a QByteArray keeps room for a terminating zero behind
  // its n bytes.
  snprintf(out.data(), size_t(n) + 1, directive.constData(), value);
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

QByteArray format_log_text(const char *format, va_list args) {
  if (!format)
    return QByteArray();
  // Kept before anything else runs, because fetching the secrets allocates and locks and may
  // change errno, which %m reports below.
  const int savedErrno = errno;
  const QList<QByteArray> secrets = login_secret_bytes();
  va_list ap;
  // Works on a copy, so the caller's list is not advanced and remains the caller's to end.
  va_copy(ap, args);
  QByteArray out;
  const char *p = format;
  while (*p) {
    // The text up to the next percent sign is copied unmasked. What follows the sign is rebuilt as
    // a directive of its own, so that each argument can be formatted and masked separately.
    const char *percent = strchr(p, '%');
    if (!percent) {
      out += p;
      break;
    }
    out.append(p, int(percent - p));
    p = percent + 1;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    QByteArray directive("%");
    // The test for the end of the format is needed because strchr also finds the terminating zero
    // of its search string.
    while (*p && strchr("-+ #0'I", *p))
      directive += *p++;
    if (*p == '*') {
      // The star is replaced by its number, so formatOne only has to pass the value. "%*d" with
      // width 8 becomes "%8d".
      directive += QByteArray::number(va_arg(ap, int)); // a negative width is the '-' flag
      ++p;
    } else {
      while (isDigit(*p))
        directive += *p++;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        // A negative precision counts as none in printf, so the dot is left out too. The argument
        // is still consumed, or the ones after it would be read from the wrong place.
        const int precision = va_arg(ap, int);
        if (precision >= 0)
          directive += '.' + QByteArray::number(precision);
        ++p;
      } else {
        // A dot without digits is kept, since printf reads it as precision zero.
        directive += '.';
        while (isDigit(*p))
          directive += *p++;
      }
    }
    // The length modifiers are copied into the directive and also remembered here, because they
    // decide which type va_arg must read. A wrong type would shift or garble the arguments that
    // follow.
    int longs = 0; // l or ll
    char size = 0; // h, hh, L, j, z, t
    for (;;) {
      if (*p == 'l') {
        ++longs;
      } else if (*p == 'q') {
        longs = 2;
      } else if (*p == 'h' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 'Z' || *p == 't') {
        size = *p;
      } else {
        break;
      }
      directive += *p++;
    }
    const char conversion = *p;
    // A format that ends inside a conversion loses that unfinished part: "100%" gives "100".
    if (!conversion)
      break;
    ++p;
    directive += conversion;
    QByteArray piece;
    switch (conversion) {
    case 'd':
    case 'i':
      // Arguments narrower than int arrive promoted to int, so h and hh take the last branch. The
      // directive still carries the modifier, and snprintf does the narrowing.
      if (longs >= 2)
        piece = formatOne(directive, va_arg(ap, long long));
      else if (longs == 1)
        piece = formatOne(directive, va_arg(ap, long));
      else if (size == 'j')
        piece = formatOne(directive, va_arg(ap, intmax_t));
      else if (size == 'z' || size == 'Z')
        piece = formatOne(directive, va_arg(ap, ssize_t));
      else if (size == 't')
        piece = formatOne(directive, va_arg(ap, ptrdiff_t));
      else
        piece = formatOne(directive, va_arg(ap, int));
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (longs >= 2)
        piece = formatOne(directive, va_arg(ap, unsigned long long));
      else if (longs == 1)
        piece = formatOne(directive, va_arg(ap, unsigned long));
      else if (size == 'j')
        piece = formatOne(directive, va_arg(ap, uintmax_t));
      else if (size == 'z' || size == 'Z')
        piece = formatOne(directive, va_arg(ap, size_t));
      else if (size == 't')
        piece = formatOne(directive, va_arg(ap, ptrdiff_t));
      else
        piece = formatOne(directive, va_arg(ap, unsigned));
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (size == 'L')
        piece = formatOne(directive, va_arg(ap, long double));
      else
        piece = formatOne(directive, va_arg(ap, double));
      break;
    case 'c':
      if (longs)
        piece = formatOne(directive, va_arg(ap, wint_t));
      else
        piece = formatOne(directive, va_arg(ap, int));
      break;
    case 's':
      if (longs)
        piece = formatOne(directive, va_arg(ap, const wchar_t *));
      else
        piece = formatOne(directive, va_arg(ap, const char *));
      break;
    case 'p':
      piece = formatOne(directive, va_arg(ap, void *));
      break;
    case 'n':
      (void)va_arg(ap, void *); // a log line reports no counts back
      break;
    case 'm':
      piece = strerror(savedErrno);
      break;
    default:
      // Unknown conversion: the argument's type is unknown too, so the rest
      // of the format stays as it is.
      out += percent;
      va_end(ap);
      return out;
    }
    // Only this one conversion's output is searched. A secret that is split over two conversions
    // is not recognised as one.
    maskLiteralSecrets(piece, secrets);
    out += piece;
  }
  va_end(ap);
  return out;
}

QByteArray log_text(const QByteArray &bytes) {
  QByteArray masked = bytes;
  // Masked before escaping, because a secret that holds a control byte would no longer match once
  // that byte is written as "\xNN".
  maskLiteralSecrets(masked, login_secret_bytes());
  QByteArray out;
  out.reserve(masked.size());
  static const char hex[] = "0123456789abcdef";
  for (char ch : qAsConst(masked)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // The high four bits give the first digit and the low four the second: 0x1b becomes "\x1b".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

QByteArray log_text(const char *bytes) {
  return bytes ? log_text(QByteArray(bytes)) : QByteArrayLiteral("(null)");
}

QByteArray log_text(const QString &text) { return log_text(text.toUtf8()); }

namespace {

void writeStderr(const QByteArray &bytes) {
  fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
  fflush(stderr);
}

// Opens a new file that must not exist yet, readable by the owner only.
FILE *createPrivateFile(const QString &path, bool append) {
  // Only a call without append sets O_EXCL and fails on an existing file; with append an existing
  // file is continued. O_NOFOLLOW refuses a path whose last part is a symbolic link. The mode 0600
  // takes effect only when the file is created here.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_EXCL);
  int fd = ::open(QFile::encodeName(path).constData(), flags, 0600);
  if (fd < 0)
    return nullptr;
  FILE *f = fdopen(fd, append ? "ab" : "wb");
  if (!f)
    ::close(fd);
  // On success the stream owns the descriptor, so the caller closes only the FILE.
  return f;
}

// Compared as a prefix in show_fatal_error, since the line number that follows differs.
const QString kMutexTimeoutAssert = QStringLiteral(
    "ASSERT failure in QMutex::lock: \"Internal error, infinite wait has timed out.\", "
    "file thread\\qmutex.cpp, line ");

} // namespace

// ---------------------------------------------------------------- StopWatch

void StopWatch::reset() {
  last = 0;
  text[0] = 0;
  start_ms = monotonicMs();
}

// The int holds about 24 days of milliseconds.
int StopWatch::elapsed_ms() const { return static_cast<int>(monotonicMs() - start_ms); }

int StopWatch::restart() {
  int a = elapsed_ms();
  start_ms = monotonicMs();
  return a;
}

// The result points into the object's own buffer, which the other text methods share. It is valid
// until the next of these calls on the same object.
const char *StopWatch::time_stamp() {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  snprintf(text, sizeof text, "%.2d.%.2d.%.2d %2d:%.2d:%.2d ", t.tm_mday, t.tm_mon + 1,
           t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Also sets the mark for lap_text: after a call at 500 ms, lap_text at 800 ms shows 300.
const char *StopWatch::elapsed_text() {
  int a = elapsed_ms();
  last = a;
  snprintf(text, sizeof text, "%8d  ", a);
  return text;
}

const char *StopWatch::lap_text() {
  int a = elapsed_ms();
  snprintf(text, sizeof text, "%8d  ", a - last);
  last = a;
  return text;
}

const char *StopWatch::restart_text() {
  int a = restart();
  last = a;
  snprintf(text, sizeof text, "%8d  ", a);
  return text;
}

// ------------------------------------------------------------ FunctionTrace

FunctionTrace::FunctionTrace(const char *function, const char *detail, const char *file, int line)
    : function_(function), detail_(detail), file_(file), line_(line) {
  // Started before the entry line is written, so the time in the exit line includes writing that
  // line.
  start_.start();
  if (detail_)
    log_message_at(file_, line_, "--> %s: %s\n", orNull(function_), detail_);
  else
    log_message_at(file_, line_, "--> %s\n", orNull(function_));
}

FunctionTrace::~FunctionTrace() {
  int ms = elapsed_ms();
  if (detail_)
    log_message_at(file_, line_, "<-- %s: %s   time %d ms\n", orNull(function_), detail_, ms);
  else
    log_message_at(file_, line_, "<-- %s   time %d ms\n", orNull(function_), ms);
}

int FunctionTrace::elapsed_ms() const { return static_cast<int>(start_.elapsed()); }

// ------------------------------------------------------------------- BinLog

struct BinLogPrivate {
  QMutex mutex;
  // Index of the next key byte, 0 to 67. It runs on from record to record, so a reader has to
  // follow the stream from the first byte after the header.
  int keyPos = 0;
  // Room for a message of 1024 bytes plus 543 for the letter, time and location: 1024 + 543 =
  // 1567. BinLog::write adds the same 543 for longer messages.
  char record[1567];
  FILE *file = nullptr;
  QByteArray key;
};

QByteArray binlog_default_key() {
  static const char text[] = "Kq7wX2mVb9LpR4NcH6fZ1kW8dJ3gY5sU0eIaOtMrQlPnShXvTz.Bj,Ci;Ao:Eu!Fy?G";
  static_assert(sizeof text == 68, "67 key characters and a zero byte");
  return QByteArray(text, 68);
}

// A configured key is taken only if it has exactly 67 printable ASCII characters; any other
// setting falls back to the default key. Either way the result is 68 bytes with the zero at the
// end, the length that writeScrambled counts with.
QByteArray binlog_key() {
  const QVariant setting = startupSetting(QStringLiteral("binlog_key"));
  QByteArray chosen = isAbsentSetting(setting) ? QByteArray() : setting.toString().toLatin1();
  if (chosen.size() == 67) {
    bool printable = true;
    for (char c : chosen)
      printable = printable && c >= 0x20 && c < 0x7f;
    if (printable)
      return chosen + '\0';
  }
  return binlog_default_key();
}

BinLog::BinLog(const QString &path) : d(new BinLogPrivate) {
  d->key = binlog_key();
  QFileInfo info(path);
  bool movedAside = true;
  // exists() follows links and is false for a link whose target is gone, so the link itself is
  // asked for as well.
  if (info.exists() || info.isSymLink()) {
    // The time goes between base name and suffix, so "app.log" becomes "app_<time>.log" in the
    // same directory. The move fails if that name is already taken, since QFile::rename does not
    // overwrite.
    QString target =
        QStringLiteral("%1/%2_%3.%4")
            .arg(info.absolutePath(), info.completeBaseName(),
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss")),
                 info.suffix());
    // A failed move leaves the earlier log as it is; the new one then cannot
    // be created below, since it never replaces an existing file.
    movedAside = QFile::rename(path, target);
  }
  if (movedAside)
    d->file = createPrivateFile(path, false);
  if (d->file) {
    QByteArray header =
        QStringLiteral("BinLog Version 1.0 %1 %2 from %3\n")
            .arg(QCoreApplication::applicationName(), QString::fromLatin1(loader_version),
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss")))
            .toLatin1();
    // The header is written in plain text and does not advance keyPos; scrambling starts with the
    // first record.
    fwrite(header.constData(), 1, static_cast<size_t>(header.size()), d->file);
    fflush(d->file);
  } else {
    QString text = QObject::tr("BinLog %1 konnte nicht geöffnet werden!").arg(path);
    // The same box on every thread; a worker hands it to the GUI thread.
    const auto warn = [text] {
      titled_message_box(QMessageBox::Warning, window_title(), text, {QObject::tr("&OK")}, -1, 0);
    };
    // On the GUI thread the box is called directly, because a blocking queued call to the own
    // thread would wait for ever. A worker waits here until the box is closed. Without an
    // application object no box is shown.
    QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread())
      warn();
    else if (app)
      QMetaObject::invokeMethod(app, warn, Qt::BlockingQueuedConnection);
  }
}

BinLog::~BinLog() {
  if (d->file)
    fclose(d->file);
  delete d;
}

bool BinLog::isOpen() const { return d->file != nullptr; }

void BinLog::write(int type, const char *message) {
  if (!message)
    return;
  char letter;
  switch (type) {
  case QtDebugMsg:
    letter = 'D';
    break;
  case QtWarningMsg:
    letter = 'W';
    break;
  case QtCriticalMsg:
    letter = 'C';
    break;
  case QtFatalMsg:
    letter = 'F';
    break;
  default:
    letter = '?';
    break;
  }
  // Held through formatting and writing: the record buffer, the stopwatch's text buffer and the
  // key position are shared by the threads that log here.
  QMutexLocker lock(&d->mutex);
  size_t len = strlen(message);
  std::vector<char> big;
  char *buf = d->record;
  size_t size = sizeof d->record;
  // A message of 2000 bytes gets a buffer of 2543 on the heap; shorter ones use the fixed record
  // and need no allocation.
  if (len > 1024) {
    big.resize(len + 543);
    buf = big.data();
    size = big.size();
  }
  int n = snprintf(buf, size, "%c%s %s(%d) %s", letter, binlog_stopwatch.elapsed_text(),
                   orNull(log_location_file), log_location_line, message);
  if (n < 0)
    return;
  // On overflow n is the length that was wanted, not the length written, so it is limited to what
  // the buffer holds without its zero.
  writeScrambled(buf, qMin(n, static_cast<int>(size) - 1));
}

// Scrambles the caller's buffer in place by XOR, so the text in it is gone afterwards. write()
// calls this with the mutex held, which keeps the key position in step with the order of bytes in
// the file.
void BinLog::writeScrambled(char *data, int length) {
  if (!d->file || !data || length <= 0)
    return;
  for (int i = 0; i < length; ++i) {
    data[i] = static_cast<char>(data[i] ^ d->key[d->keyPos]);
    d->keyPos = (d->keyPos + 1) % 68;
  }
  fwrite(data, 1, static_cast<size_t>(length), d->file);
  // Flushed after each record, so the record has left the process's buffer if the program ends
  // abruptly.
  fflush(d->file);
}

// ------------------------------------------------------------ log functions

bool open_log_file(const QString &path) {
  FILE *f = createPrivateFile(path, true);
  if (!f)
    return false;
  // The earlier log is closed only after the new one is open; when opening fails, logging goes on
  // into the old file.
  if (log_file)
    fclose(log_file);
  log_file = f;
  return true;
}

// The installed message handler stays in place. After this call the text handler writes to stderr
// and the binary handler drops its text, until new logs are opened.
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
  syslog_timer.invalidate();
  syslog_address = QHostAddress();
  syslog_port = 514;
  {
    // A sender on another thread may be using the socket, so it is destroyed under the same lock
    // that syslog_send_message holds.
    QMutexLocker lock(&syslogMutex);
    syslogSocket().reset();
  }
  SecretSnapshot &snap = secretSnapshot();
  QMutexLocker lock(&snap.mutex);
  snap.values.clear();
}

void log_message_v(const char *format, va_list args) {
  if (!format)
    return;
  // Values are masked per argument first, then the forms in the whole text, then the cut is made.
  // The cut counts bytes and may split a UTF-8 character, which then shows as a replacement
  // character.
  QByteArray text = redacted_cut(format_log_text(format, args), 8190);
  // The context carries no location; the handlers here take it from the log_location globals
  // instead.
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
  // Only the pointer is kept, so the name must outlive later messages, as a string literal does.
  log_location_file = file;
  log_location_line = line;
  // Cleared so that a function name from an earlier message is not shown with this location.
  log_location_function = nullptr;
  va_list args;
  va_start(args, format);
  log_message_v(format, args);
  va_end(args);
}

// Shows at most max of the length bytes at the pointer, with "..." added when some were left out.
// Zero bytes do not end the text but appear as "\00", so length must not exceed what is readable.
// Negative counts are treated as zero.
QByteArray escape_for_log(const char *bytes, int max, int length) {
  if (!bytes)
    return QByteArrayLiteral("(null)");
  QByteArray out;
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
  // qFatal passes the text to the installed handler and then ends the process.
  if (file)
    qFatal("Fatal error(%d) in file %s line %d!\n", code, file, line);
  else
    qFatal("Fatal error(%d)!\n", code);
  std::abort();
}

void note_login_secrets() {
  QStringList values;
  // The code without its last part after a dash is a secret of its own: "123456-7" also gives
  // "123456". Without a dash the result is empty, and the length test below drops it.
  const QString yubikeyTyped = https_yubikey_code.section(QLatin1Char('-'), 0, -2);
  for (const QString &secret :
       {https_yubikey_code, yubikeyTyped, https_login_password, https_proxy_password}) {
    if (secret.size() >= kMinRedactedLength && !values.contains(secret))
      values << secret;
  }
  // Longest first, as replacing a shorter secret inside a longer one would leave the rest of the
  // longer one readable.
  std::sort(values.begin(), values.end(),
            [](const QString &a, const QString &b) { return a.size() > b.size(); });
  // The list is built before locking, so other threads wait only for the assignment.
  SecretSnapshot &snap = secretSnapshot();
  QMutexLocker lock(&snap.mutex);
  snap.values = values;
}

QList<QByteArray> login_secret_bytes() {
  QList<QByteArray> out;
  for (const QString &s : loginSecrets()) {
    const QByteArray utf8 = s.toUtf8();
    out << utf8;
    // The forms differ only for non-ASCII characters: "größe1" is 8 bytes in UTF-8 and 6 in
    // Latin-1. Plain ASCII secrets are listed once.
    const QByteArray latin1 = s.toLatin1();
    if (latin1 != utf8)
      out << latin1;
  }
  return out;
}

void mask_secret_bytes(QByteArray &bytes) {
  for (const QByteArray &s : login_secret_bytes()) {
    // The mask has the secret's length, so offsets in a dump stay right. The search goes on behind
    // each hit; this ends because the secrets are never empty, having passed the minimum length.
    for (int i = bytes.indexOf(s); i >= 0; i = bytes.indexOf(s, i + s.size()))
      memset(bytes.data() + i, '*', size_t(s.size()));
  }
}

QString redact_secret_forms(const QString &text) {
  // The name and its spacing are kept and the rest of the line is replaced, whatever the scheme:
  // "Authorization: Basic abc" becomes "Authorization: ***".
  static const QRegularExpression header(
      QStringLiteral("((?:Proxy-)?Authorization[ \\t]*:[ \\t]*)[^\\r\\n]*"),
      QRegularExpression::CaseInsensitiveOption);
  // A field name counts only at the start or after "?", "&", ";" or white space, and its value
  // ends at "&" or white space. "a=1&password=xy&b=2" becomes "a=1&password=***&b=2", while
  // "mypassword=xy" stays as it is.
  static const QRegularExpression query(
      QStringLiteral("((?:^|[?&;\\s])(?:[a-z]+\\+)?(?:password|passwort|passwd|new_?password|"
                     "yubikey)=)[^&\\s]*"),
      QRegularExpression::CaseInsensitiveOption);
  // Each pattern needs its word; without it the expressions are never
  // compiled, which costs more than most starts log.
  QString out = text;
  if (out.contains(QLatin1String("authorization"), Qt::CaseInsensitive))
    out.replace(header, QStringLiteral("\\1***"));
  // "passw" is the part that the password spellings in the pattern share. A new spelling without
  // it would need its own test here.
  if (out.contains(QLatin1Char('=')) &&
      (out.contains(QLatin1String("passw"), Qt::CaseInsensitive) ||
       out.contains(QLatin1String("yubikey"), Qt::CaseInsensitive)))
    out.replace(query, QStringLiteral("\\1***"));
  return out;
}

QByteArray redacted_cut(const QByteArray &utf8, int maxBytes) {
  return redact_secret_forms(QString::fromUtf8(utf8)).toUtf8().left(maxBytes);
}

// --------------------------------------------------------- message handlers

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
  if (type == QtFatalMsg)
    show_fatal_error(QString::fromUtf8(line));
}

void console_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  // Asked for each message, so the setting can change while the handler is installed.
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

void filtered_message_handler(QtMsgType type, const QMessageLogContext &context,
                              const QString &message) {
  // Only debug messages are filtered; the other types pass. The "#" that lets a debug message
  // through stays in the output.
  if (type == QtDebugMsg && !message.startsWith(QLatin1Char('#')))
    return;
  console_message_handler(type, context, message);
}

void install_message_handler(bool filtered) {
  qInstallMessageHandler(filtered ? filtered_message_handler : console_message_handler);
}

void binlog_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (message.isEmpty())
    return;
  // The temporary Latin-1 array lives until the end of this statement, long enough for write(),
  // which reads up to the first zero byte.
  if (bin_log)
    bin_log->write(type, redact_secret_forms(message).toLatin1().constData());
  if (type == QtFatalMsg)
    show_fatal_error(message);
}

void syslog_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (message.isEmpty())
    return;
  // The type changes only the word in the line; the syslog severity stays 6 for warnings and fatal
  // messages too.
  syslog_send_message(16, 6, type, redact_secret_forms(message).toLatin1());
  if (type == QtFatalMsg)
    std::abort();
}

QtMessageHandler install_syslog_handler(const QString &host) {
  // Timer and address are set before the handler is installed, since a message may arrive at once.
  // The host must be a numeric address, because QHostAddress resolves no names. The previous
  // handler is returned so that the caller can restore it.
  syslog_timer.start();
  syslog_address = QHostAddress(host);
  return qInstallMessageHandler(syslog_message_handler);
}

void show_fatal_error(const QString &message) {
  QString text = QObject::tr("Die Anwendung muss beendet werden.\nFolgender Fehler ist "
                             "aufgetreten:\n\n  %1")
                     .arg(redact_secret_forms(message));
  // While the application is closing no box can be opened, so the text is only logged and the
  // function returns.
  if (QCoreApplication::closingDown()) {
    qDebug().noquote() << QObject::tr("Kritischer Fehler") + QStringLiteral(": ") + text;
    return;
  }
  // Returns without a box and without aborting; after a fatal message Qt itself ends the process
  // once the handler is back.
  if (message.startsWith(kMutexTimeoutAssert))
    return;
  QCoreApplication *app = QCoreApplication::instance();
  if (!app || QThread::currentThread() == app->thread()) {
    // Widgets need the GUI application; without one the process just ends.
    if (qobject_cast<QApplication *>(app)) {
      QMessageBox box(QMessageBox::Critical, window_title(QObject::tr("Kritischer Fehler")), text,
                      QMessageBox::Ok, main_widget());
      // Plain text, so that markup characters in a message are shown and not interpreted.
      box.setTextFormat(Qt::PlainText);
      box.setDefaultButton(static_cast<QPushButton *>(nullptr));
      box.exec();
    }
    std::abort();
  }
  // No such slot exists; the invocation fails and Qt ends the process once
  // the fatal message handler returns.
  QMetaObject::invokeMethod(TolvarCore::instance(), "fatalMessageBox", Qt::QueuedConnection,
                            Q_ARG(QString, text));
}

// Counts processor ticks on x86 and nanoseconds elsewhere, so only differences between two
// readings in the same process make sense, and their unit depends on the platform.
quint64 read_tsc() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  using namespace std::chrono;
  return static_cast<quint64>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
#endif
}

// ----------------------------------------------------------- remote writers

void syslog_send_message(int facility, int severity, int type, const QByteArray &text) {
  if (text.isEmpty())
    return;
  // The syslog priority is facility times 8 plus severity: 16 and 6 give 134.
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
  QMutexLocker lock(&syslogMutex);
  auto &socket = syslogSocket();
  if (!socket)
    socket.reset(new QUdpSocket);
  char head[512];
  // Long texts are split into pieces of 160 bytes: 400 bytes go out as 160, 160 and 80. Later
  // pieces carry the priority and a ">" in place of time and location. The lock is held over the
  // loop, so pieces of two messages do not mix.
  for (int offset = 0; offset < text.size(); offset += 160) {
    int n;
    if (offset == 0) {
      n = kind ? snprintf(head, sizeof head, "<%d> %8d Tolvar %s: %s(%d) %s ", priority, ms, kind,
                          orNull(log_location_file), log_location_line,
                          orNull(log_location_function))
               : 0;
    } else {
      n = snprintf(head, sizeof head, "<%d>                > ", priority);
    }
    // snprintf may report more than the 512 bytes of head, for instance with a long file name; the
    // bound keeps the copy inside the buffer.
    QByteArray datagram(head, qBound(0, n, static_cast<int>(sizeof head) - 1));
    datagram += text.mid(offset, 160);
    socket->writeDatagram(datagram, syslog_address, static_cast<quint16>(syslog_port));
  }
}

// Returns 0 on each path, so the result does not tell whether anything was sent. A configured log
// server comes first and the server address is used only when none is set. A setting that is not a
// numeric address gives a null target, and nothing is sent.
int syslog_send(const char *format, ...) {
  if (!format || currentServerSpeaksWeb() || cfg::work_offline != 0)
    return 0;
  QHostAddress target;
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
  // The cut is applied to the whole datagram, so the 9999 bytes include the priority, version and
  // host name.
  text = redacted_cut(text, 9999);
  // A socket of its own for each call, so syslogMutex is not needed here.
  QUdpSocket socket;
  socket.writeDatagram(text, target, static_cast<quint16>(syslog_port));
  socket.close();
  return 0;
}

// Needs a configured log server and does not fall back to the server address as syslog_send does.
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
  // The limit of 4999 bytes includes the time, host and user name in front of the message.
  line = redacted_cut(line, 4999);
  appendRemoteLog(cfg::logserver.toUtf8(), line);
}
