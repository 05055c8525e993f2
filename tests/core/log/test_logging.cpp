/*
 * Drives the logging code through its sinks and reads back what each one produced: redirected
 * stderr, a log file, an unscrambled BinLog, UDP datagrams on the loopback, or lines kept by a
 * fake remote log. The settings, passwords, call location and open logs are globals, so a test
 * sets them first, then opens the sink, installs the handler, logs, and reads the output last.
 * Masking of passwords is checked at two stages: when arguments are formatted into a message, and
 * when a handler writes the finished text. Messages that end the process run in a child, which
 * reports through its stderr and exit signal. Cases about message boxes register the expected
 * answer before the call that raises the box.
 */
#include "core/config_record.h"
#include "core/gui/fatal_box.h"
#include "core/gui/tolvar_core.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/settings.h"
#include "tests/kit/child_process.h"
#include "tests/kit/core/fakes.h"
#include "tests/kit/file_text.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/remote_log_line.h"
#include "tests/kit/scratch_home.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in QString's own
// (global) namespace and not in the unnamed one below. With it a failed comparison shows readable
// text instead of a list of QChar values.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using kit::readFile;

// Collects what reaches the installed message handler.
struct Captured {
  QtMsgType type;
  QString category;
  QString text;
};
// A Qt message handler is a plain function pointer without user data, so its results have to go to
// a global. There is no lock: the tests that use it log from a single thread.
QList<Captured> captured;
void captureHandler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg) {
  // The category is copied into a QString, since the context's pointers need not stay valid after
  // the handler returns.
  captured << Captured{type, QString::fromLatin1(ctx.category), msg};
}

// Installs a handler for one test and puts the previous one back.
class HandlerScope {
public:
  explicit HandlerScope(QtMessageHandler h) : previous_(qInstallMessageHandler(h)) {
    // Emptied after the new handler is in place, so a test starts counting at zero whatever an
    // earlier one left behind.
    captured.clear();
  }
  ~HandlerScope() { qInstallMessageHandler(previous_); }

private:
  QtMessageHandler previous_;
};

// Redirects file descriptor 2 into a temporary file while it lives.
class StderrCapture {
public:
  // Flushes first, so that text already buffered still goes to the old target. The duplicate in
  // saved_ keeps that target reachable after descriptor 2 has been redirected.
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    path_ = dir_.filePath("stderr.txt");
    int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    ::close(fd);
  }
  // Runs before the members are destroyed, so stderr no longer points into dir_ when the temporary
  // directory is removed.
  ~StderrCapture() { restore(); }
  // Ends the capture: anything written to stderr after this call goes to the original target. The
  // file itself stays, so a second call returns the same text.
  QByteArray text() {
    restore();
    QFile f(path_);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
  }

private:
  void restore() {
    // Both text() and the destructor come here. A negative saved_ means the descriptor was already
    // put back, which makes the second call do nothing.
    if (saved_ < 0)
      return;
    // Has to come before dup2; otherwise text still in the stdio buffer would end up on the
    // restored stderr and be absent from the file.
    fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  QTemporaryDir dir_;
  QString path_;
  int saved_ = -1;
};

// The scramble key as the reader of the file format knows it.
const QByteArray kReaderKey =
    QByteArray("Kq7wX2mVb9LpR4NcH6fZ1kW8dJ3gY5sU0eIaOtMrQlPnShXvTz.Bj,Ci;Ao:Eu!Fy?G", 67) + '\0';

struct BinLogFile {
  QByteArray header;
  QByteArray records; // unscrambled
  QByteArray raw;     // as stored
};

// Splits the plain header line from the scrambled records and undoes the scrambling by XOR, which
// is its own inverse. The key index counts from the first byte after the header and runs on across
// record boundaries: byte 70 meets key[70 % 68], that is key[2]. The key must therefore hold 68
// bytes.
BinLogFile readBinLog(const QString &path, const QByteArray &key = kReaderKey) {
  QByteArray all = readFile(path);
  BinLogFile out;
  // Without a newline indexOf gives -1, so the header becomes empty and the whole file counts as
  // records.
  int nl = all.indexOf('\n');
  out.header = all.left(nl + 1);
  out.raw = all.mid(nl + 1);
  out.records = out.raw;
  for (int i = 0; i < out.records.size(); ++i)
    out.records[i] = static_cast<char>(out.records[i] ^ key[i % 68]);
  return out;
}

// ------------------------------------------------------------ log functions

TEST(LogMessage, CutsAt8190CharactersAndUsesDefaultCategory) {
  HandlerScope scope(captureHandler);
  // Of 9000 characters the handler gets the first 8190, with no mark for the missing 810.
  log_message("%s", QByteArray(9000, 'x').constData());
  ASSERT_EQ(captured.size(), 1);
  EXPECT_EQ(captured[0].type, QtDebugMsg);
  EXPECT_EQ(captured[0].category, "default");
  EXPECT_EQ(captured[0].text, QString(8190, 'x'));
}

TEST(LogMessage, OutsideTextStaysText) {
  HandlerScope scope(captureHandler);
  // The percent signs arrive as an argument and must not be taken as conversions further down the
  // path to the handler.
  log_message("%s", "100% %s %n");
  // A null format produces no message at all, not an empty one, so the count below stays at one.
  log_message(nullptr);
  ASSERT_EQ(captured.size(), 1);
  EXPECT_EQ(captured[0].text, "100% %s %n");
}

TEST(LogMessage, AtSetsLocationForLaterLines) {
  cfg::use_logfile = true;
  QTemporaryDir dir;
  ASSERT_TRUE(open_log_file(dir.filePath("x.log")));
  // The handler is installed after the file is open, so both lines go to the file. It is read
  // while still open, which requires each line to be written out at once.
  HandlerScope scope(console_message_handler);
  log_message_at("src/a.cpp", 42, "first %d\n", 1);
  log_message("second\n");
  // The prefix is "file(line) function ". No function is set here, so its empty place leaves two
  // spaces before the text.
  EXPECT_EQ(readFile(dir.filePath("x.log")), "src/a.cpp(42)  first 1\nsrc/a.cpp(42)  second\n");
}

TEST(EscapeForLog, Table) {
  // max limits the input bytes that are shown, not the length of the output. With three bytes and
  // max 2, "a" and the tab are escaped and "..." marks the rest; with max 3 everything fits and
  // the last byte becomes \01. Hex digits are upper case and have no "x", unlike in log_text.
  struct Case {
    QByteArray in;
    int max;
    QByteArray want;
  } cases[] = {
      {QByteArray("a\t\x01", 3), 2, "a\\t..."},
      {QByteArray("a\t\x01", 3), 3, "a\\t\\01"},
      {QByteArray("\r\n\xff ~", 5), 10, "\\r\\n\\FF ~"},
      {QByteArray(), 4, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(escape_for_log(c.in.constData(), c.max, c.in.size()), c.want) << c.in.toHex().data();
  EXPECT_EQ(escape_for_log(nullptr, 4, 4), "(null)");
}

// What a peer or a file sent, as it goes into a log line.
TEST(LogText, ControlBytesAreEscapedAndTheRestStays) {
  // Bytes below 0x20 and 0x7f turn into \x and two lower-case hex digits, the zero byte included,
  // so the full QByteArray length counts. Bytes from 0x80 up and backslashes pass through: the
  // four characters \x41 in the input look the same in the output.
  struct Case {
    QByteArray in, want;
  } cases[] = {
      {"no such file", "no such file"},
      {"a\001b\033[2J\177\n\t\r", "a\\x01b\\x1b[2J\\x7f\\x0a\\x09\\x0d"},
      {QByteArray("nul\0inside", 10), "nul\\x00inside"},
      {"Grüße \xff ~ \\x41", "Grüße \xff ~ \\x41"},
      {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(log_text(c.in), c.want) << c.in.toHex().data();
  EXPECT_EQ(log_text(static_cast<const char *>(nullptr)), "(null)");
  // A QString comes out as UTF-8: U+0007 is escaped, while U+00E4 stays as its two bytes c3 a4.
  EXPECT_EQ(log_text(QStringLiteral("a\u0007\u00e4")), "a\\x07\xc3\xa4");
  https_login_password = QStringLiteral("Pw-7731-geheim");
  // Masking and escaping both apply: the password becomes *** and the control byte right behind it
  // still shows as \x01.
  EXPECT_EQ(log_text(QByteArray("echo Pw-7731-geheim\x01")), "echo ***\\x01");
}

// format_log_text takes a va_list, so this variadic wrapper lets a test call it with ordinary
// arguments.
QByteArray ours(const char *format, ...) {
  va_list args;
  va_start(args, format);
  QByteArray out = format_log_text(format, args);
  va_end(args);
  return out;
}

// Gives the reference text. vsnprintf returns the full length even when it cuts, so a format used
// here has to produce fewer than 512 bytes for n to describe what is in buf.
QByteArray libc(const char *format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return QByteArray(buf, n);
}

// The arguments are evaluated twice, once per formatter, so they must have no side effects. Their
// source text is appended to label a failure.
#define SAME_AS_LIBC(...) EXPECT_EQ(ours(__VA_ARGS__), libc(__VA_ARGS__)) << #__VA_ARGS__

// The log's own formatting fills each conversion as the C library does.
TEST(FormatLogText, ConversionsAsTheCLibraryFillsThem) {
  SAME_AS_LIBC("plain text, no conversion");
  SAME_AS_LIBC("%d|%5d|%-5d|%05d|%+d|% d|%i", 42, -42, 42, 42, 42, 42, -7);
  SAME_AS_LIBC("%u %o %x %X %#x %#o", 4000000000u, 8u, 255u, 255u, 255u, 8u);
  // The length modifiers narrow the value: 300 as a signed char is 44 (300 - 256), and 70000 as a
  // short is 4464 (70000 - 65536).
  SAME_AS_LIBC("%hhd %hd %ld %lld %llu %lx", 300, 70000, -5L, -(1LL << 40), ~0ULL, 0xabcdefL);
  SAME_AS_LIBC("%zu %zd %jd %td", size_t(7), ssize_t(-7), intmax_t(1) << 50, ptrdiff_t(-3));
  SAME_AS_LIBC("%f %.2f %e %g %G %10.3f %a", 1.5, 2.345, 12345.678, 0.0001, 1e20, -3.14159, 1.0);
  SAME_AS_LIBC("%Lf", 2.5L);
  SAME_AS_LIBC("[%s] [%10s] [%-10s] [%.3s] [%s]", "abc", "right", "left", "cut here", "");
  // Width and precision taken from arguments have sign rules: width -6 means left-aligned in 6
  // columns, and precision -1 counts as not given, so "all" appears in full.
  SAME_AS_LIBC("[%*d] [%-*d] [%*d] [%.*s] [%.*s] [%*.*f]", 6, 1, 6, 2, -6, 3, 2, "abcdef", -1,
               "all", 8, 2, 3.14159);
  SAME_AS_LIBC("%c%c%c %%d 100%%", 'a', 'b', 'c');
  SAME_AS_LIBC("%p", static_cast<void *>(nullptr));
  SAME_AS_LIBC("%s", static_cast<const char *>(nullptr));
  SAME_AS_LIBC("%ls", L"wide");
  SAME_AS_LIBC("trailing %");
  // A count is never written back; the arguments after it still line up.
  int count = -1;
  // %n would store 2 here. It uses up its pointer argument without storing, so %s and %d still get
  // "cd" and 5, and count keeps its -1.
  EXPECT_EQ(ours("ab%n%s %d", &count, "cd", 5), "abcd 5");
  EXPECT_EQ(count, -1);
  // %m takes no argument but reads errno, which is why errno is set directly before the call.
  errno = ENOENT;
  EXPECT_EQ(ours("open: %m"), QByteArray("open: ") + QByteArray(strerror(ENOENT)));
  EXPECT_EQ(ours(nullptr), QByteArray());
}

// A password equal to a word of a message stays out of sight only where it
// was an argument: the message's own text is never masked.
TEST(Secrets, PasswordEqualToAWordOfTheMessage) {
  reset_logging_state();
  https_login_password = QStringLiteral("Version");
  note_login_secrets();
  // The word in the format stays, although it equals the password. Only arguments are searched, as
  // the next cases show, including a password that is part of a longer argument.
  EXPECT_EQ(ours("Version auf Server %s: %s\n", "tolvar-web.test", "4.11.87155"),
            "Version auf Server tolvar-web.test: 4.11.87155\n");
  EXPECT_EQ(ours("Version auf Server %s: %s\n", "host", "Version-4.11"),
            "Version auf Server host: ***-4.11\n");
  EXPECT_EQ(ours("%s", "Version"), "***");
  // The field is padded before it is masked: "Version" has 7 characters and gets 3 spaces to fill
  // 10, then *** takes its place. Masking first would have given 7 spaces.
  EXPECT_EQ(ours("%10s|", "Version"), "   ***|");

  // Each sink, once with the word in its own text and once as an argument.
  const QByteArray want = "Version auf Server host: ***-4.11";
  QTemporaryDir dir;
  QUdpSocket receiver;
  // Port 0 lets the system pick a free port, so syslog_port can be set only after the bind.
  ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
  syslog_port = receiver.localPort();
  // Collects datagrams until the end of the expected text has come. If it does not come, waitUntil
  // gives up and the partial text is returned for the check to fail on.
  const auto datagram = [&] {
    QByteArray got;
    kit::waitUntil([&] {
      while (receiver.hasPendingDatagrams()) {
        QByteArray d(static_cast<int>(receiver.pendingDatagramSize()), 0);
        receiver.readDatagram(d.data(), d.size());
        got += d;
      }
      return got.contains("4.11");
    });
    return got;
  };
  // Each entry sets up one sink, sends the same message and returns the raw output. The lambdas
  // run in order and share the globals, so each has to undo what would affect the next.
  const struct {
    const char *name;
    std::function<QByteArray()> run;
  } sinks[] = {
      {"stderr",
       [] {
         StderrCapture err;
         HandlerScope scope(console_message_handler);
         log_message("Version auf Server %s: %s\n", "host", "Version-4.11");
         return err.text();
       }},
      {"stderr, warning with outside text",
       [] {
         StderrCapture err;
         HandlerScope scope(console_message_handler);
         // qWarning formats the text itself and so goes round format_log_text; outside text has to
         // pass through log_text first to be masked.
         qWarning("Version auf Server %s: %s", log_text("host").constData(),
                  log_text("Version-4.11").constData());
         return err.text();
       }},
      {"log file",
       [&] {
         cfg::use_logfile = true;
         EXPECT_TRUE(open_log_file(dir.filePath("l.log")));
         HandlerScope scope(console_message_handler);
         log_message("Version auf Server %s: %s\n", "host", "Version-4.11");
         // With the flag left set, a later console handler would write to this file instead of
         // stderr.
         cfg::use_logfile = false;
         return readFile(dir.filePath("l.log"));
       }},
      {"BinLog",
       [&] {
         // The handler finds its log through the global bin_log, so the pointer must be set before
         // the handler is installed.
         bin_log = new BinLog(dir.filePath("b.log"));
         HandlerScope scope(binlog_message_handler);
         log_message("Version auf Server %s: %s\n", "host", "Version-4.11");
         delete bin_log;
         bin_log = nullptr;
         return readBinLog(dir.filePath("b.log")).records;
       }},
      {"syslog handler",
       [&] {
         // The return value is the handler that was active before. It has to be kept and put back,
         // or later messages would still go out as datagrams.
         QtMessageHandler before = install_syslog_handler("127.0.0.1");
         log_message("Version auf Server %s: %s\n", "host", "Version-4.11");
         qInstallMessageHandler(before);
         return datagram();
       }},
      {"syslog_send",
       [&] {
         // syslog_send is called directly without an installed handler and takes its target from
         // this setting.
         cfg::logserver = "127.0.0.1";
         syslog_send("Version auf Server %s: %s\n", "host", "Version-4.11");
         return datagram();
       }},
  }; // the socket log: tests/net/test_socket_log_secrets.cpp
  for (const auto &sink : sinks) {
    SCOPED_TRACE(sink.name);
    const QByteArray out = sink.run();
    // A search instead of a comparison, since sinks put their own prefixes around the text, such
    // as the WARNING frame or the syslog header.
    EXPECT_TRUE(out.contains(want)) << out.toStdString();
  }
}

// ---------------------------------------------------------------- handlers

TEST(ConsoleHandler, WritesEachLevelToStderr) {
  // Debug and info text goes out as it is; the two higher levels are framed by line breaks.
  // QtFatalMsg is not in the table because this handler then ends the process, which the death
  // tests cover.
  struct Case {
    QtMsgType type;
    QByteArray want;
  } cases[] = {
      {QtDebugMsg, "x"},
      {QtInfoMsg, "x"},
      {QtWarningMsg, "\nWARNING: x\n"},
      {QtCriticalMsg, "\nCRITICAL: x\n"},
  };
  for (const Case &c : cases) {
    StderrCapture err;
    console_message_handler(c.type, QMessageLogContext(), QStringLiteral("x"));
    EXPECT_EQ(err.text(), c.want) << c.type;
  }
}

// In the file a warning loses its "WARNING: " frame and gets the call location instead. Nothing is
// repeated on stderr.
TEST(ConsoleHandler, LogFileGetsLocationPrefixOnly) {
  cfg::use_logfile = true;
  QTemporaryDir dir;
  const QString path = dir.filePath("run.log");
  ASSERT_TRUE(open_log_file(path));
  log_location_file = "f.cpp";
  log_location_line = 7;
  log_location_function = "fn";
  StderrCapture err;
  console_message_handler(QtWarningMsg, QMessageLogContext(), QStringLiteral("w\n"));
  // An empty message writes nothing, not even the location prefix, so the file holds one line.
  console_message_handler(QtDebugMsg, QMessageLogContext(), QString());
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(readFile(path), "f.cpp(7) fn w\n");
  struct stat st;
  ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
  // The mask drops the file type bits. The log can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConsoleHandler, UseLogfileWithoutOpenFileFallsBackToStderr) {
  cfg::use_logfile = true;
  // A precondition: with a file left open, the text would go there and the fallback would not be
  // reached.
  ASSERT_EQ(log_file, nullptr);
  StderrCapture err;
  console_message_handler(QtDebugMsg, QMessageLogContext(), QStringLiteral("kept\n"));
  EXPECT_EQ(err.text(), "(0)  kept\n");
}

TEST(FilteredHandler, DropsDebugWithoutHash) {
  // Debug text passes only if it begins with '#', and the '#' stays in the output. Empty debug
  // text is dropped as well, while a warning needs no mark.
  struct Case {
    QtMsgType type;
    QString text;
    QByteArray want;
  } cases[] = {
      {QtDebugMsg, "abc", ""},
      {QtDebugMsg, "", ""},
      {QtDebugMsg, "#abc", "#abc"},
      {QtWarningMsg, "abc", "\nWARNING: abc\n"},
  };
  for (const Case &c : cases) {
    StderrCapture err;
    filtered_message_handler(c.type, QMessageLogContext(), c.text);
    EXPECT_EQ(err.text(), c.want) << c.text.toStdString();
  }
}

// ------------------------------------------------------- trace, stop-watch

TEST(FunctionTrace, LogsEntryAndExitWithTime) {
  HandlerScope scope(captureHandler);
  {
    // Locals are destroyed in reverse order, so "save" logs its exit before "load". A null detail
    // leaves out the colon and the text after it.
    FunctionTrace t("load", nullptr, "a.cpp", 3);
    FunctionTrace u("save", "file x", "b.cpp", 4);
  }
  ASSERT_EQ(captured.size(), 4);
  EXPECT_EQ(captured[0].text, "--> load\n");
  EXPECT_EQ(captured[1].text, "--> save: file x\n");
  EXPECT_TRUE(
      QRegularExpression("^<-- save: file x   time \\d+ ms\n$").match(captured[2].text).hasMatch())
      << captured[2].text.toStdString();
  EXPECT_TRUE(QRegularExpression("^<-- load   time \\d+ ms\n$").match(captured[3].text).hasMatch())
      << captured[3].text.toStdString();
  // Once both traces have ended, the location is the outer trace's, although the inner one was set
  // later.
  EXPECT_STREQ(log_location_file, "a.cpp");
  EXPECT_EQ(log_location_line, 3);
}

TEST(StopWatch, LapsAndTexts) {
  StopWatch w;
  // Starts a fresh lap; the text for the time since construction is not needed.
  w.lap_text();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int lap = QByteArray(w.lap_text()).trimmed().toInt();
  EXPECT_GE(lap, 20);
  // The lower bound follows from the sleep, which lasts at least 20 ms. The upper one is wide so
  // that a busy machine does not fail the test.
  EXPECT_LT(lap, 1000);
  EXPECT_EQ(strlen(w.elapsed_text()), 10u); // "%8d  "
  EXPECT_TRUE(QRegularExpression("^\\d\\d\\.\\d\\d\\.\\d{4} [ \\d]\\d:\\d\\d:\\d\\d $")
                  .match(QString::fromLatin1(w.time_stamp()))
                  .hasMatch())
      << w.time_stamp();
  // restart returns the time run so far and begins again at zero, so the reading after it has to
  // be smaller.
  int before = w.restart();
  EXPECT_GE(before, 20);
  EXPECT_LT(w.elapsed_ms(), before);
}

// ------------------------------------------------------------------ BinLog

TEST(BinLog, RecordsReadBackWithTheFormatsKey) {
  QTemporaryDir dir;
  const QString path = dir.filePath("bin.log");
  const QString appName = QCoreApplication::applicationName();
  // The application name becomes part of the header written by the constructor, so it is set just
  // for that moment and then restored.
  QCoreApplication::setApplicationName("app");
  BinLog log(path);
  QCoreApplication::setApplicationName(appName);
  ASSERT_TRUE(log.isOpen());
  log_location_file = "s.cpp";
  log_location_line = 12;
  const QByteArray longText(3000, 'L');
  // Writing a fatal record through write() does not end the process; that is left to the message
  // handlers.
  log.write(QtFatalMsg, "fatal text\n");
  log.write(QtInfoMsg, "info");
  log.write(QtDebugMsg, longText.constData());
  // A null text adds no record, so nothing is left over after the three expected ones.
  log.write(QtWarningMsg, nullptr);
  BinLogFile f = readBinLog(path);
  EXPECT_TRUE(QRegularExpression("^BinLog Version 1\\.0 app 5\\.2\\.124422 from \\d{8}_\\d{6}\n$")
                  .match(QString::fromLatin1(f.header))
                  .hasMatch())
      << f.header.data();
  QRegularExpression record("^([DWCF?]) +\\d+   s\\.cpp\\(12\\) ");
  QByteArray rest = f.records;
  QList<QByteArray> want = {"fatal text\n", "info", longText};
  // Letters in the order of the writes: fatal is F, debug is D, and info has no letter of its own
  // and appears as '?'.
  QByteArray letters = "F?D";
  // Records have no separator: "info" ends without a newline and the next record follows at once.
  // Each round therefore strips the matched prefix and then the known text length to find where
  // the next one starts.
  for (int i = 0; i < want.size(); ++i) {
    auto m = record.match(QString::fromLatin1(rest));
    ASSERT_TRUE(m.hasMatch()) << i << rest.left(60).data();
    EXPECT_EQ(m.captured(1), QString(QLatin1Char(letters[i])));
    rest = rest.mid(m.capturedLength());
    ASSERT_TRUE(rest.startsWith(want[i])) << i;
    rest = rest.mid(want[i].size());
  }
  EXPECT_TRUE(rest.isEmpty());
  // Every 68th byte meets the key's zero byte and is stored unchanged.
  ASSERT_GT(f.raw.size(), 68 * 3);
  for (int i = 67; i < f.raw.size(); i += 68)
    EXPECT_EQ(f.raw[i], f.records[i]) << i;
  // Makes sure the bytes are scrambled at all; a plain file would satisfy the loop above too.
  EXPECT_NE(f.raw.left(20), f.records.left(20));
  struct stat st;
  ASSERT_EQ(stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The key position runs on over all records, so choosing the position and writing the bytes must
// be one step for both threads. If they overlapped, unscrambling would give garbage or a line
// mixing a's and b's.
TEST(BinLog, ConcurrentWritersKeepRecordsWhole) {
  QTemporaryDir dir;
  const QString path = dir.filePath("t.log");
  BinLog log(path);
  ASSERT_TRUE(log.isOpen());
  auto writer = [&log](char c) {
    QByteArray msg(100, c);
    msg += '\n';
    for (int i = 0; i < 200; ++i)
      log.write(QtDebugMsg, msg.constData());
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const QList<QByteArray> lines = readBinLog(path).records.split('\n');
  // Two writers with 200 records each make 400 lines; the newline after the last adds an empty
  // 401st piece.
  ASSERT_EQ(lines.size(), 401);
  QRegularExpression whole("^D +\\d+   \\(null\\)\\(0\\) (a{100}|b{100})$");
  for (int i = 0; i < 400; ++i)
    ASSERT_TRUE(whole.match(QString::fromLatin1(lines[i])).hasMatch()) << i << lines[i].data();
}

TEST(BinLog, ExistingFileIsMovedAside) {
  QTemporaryDir dir;
  // The date and time go between the base name and the suffix. A name without a suffix still gets
  // the dot, so "plain" ends in a bare ".".
  struct Case {
    QString name;
    QString pattern;
  } cases[] = {
      {"a.log", "^a_\\d{8}_\\d{6}\\.log$"},
      {"plain", "^plain_\\d{8}_\\d{6}\\.$"},
  };
  for (const Case &c : cases) {
    const QString path = dir.filePath(c.name);
    ASSERT_TRUE(kit::ScratchHome::writeFile(path, "old content"));
    {
      BinLog log(path);
      EXPECT_TRUE(log.isOpen());
    }
    QStringList moved;
    // Both cases use the same directory, so the pattern picks out the renamed file and passes over
    // the new log and the files of the other case.
    for (const QString &n : QDir(dir.path()).entryList(QDir::Files))
      if (QRegularExpression(c.pattern).match(n).hasMatch())
        moved << n;
    ASSERT_EQ(moved.size(), 1) << c.name.toStdString();
    EXPECT_EQ(readFile(dir.filePath(moved[0])), "old content");
    EXPECT_TRUE(readFile(path).startsWith("BinLog Version 1.0"));
  }
}

TEST(BinLog, FailedMoveLeavesOldLogAndStaysClosed) {
  kit::ScratchHome home;
  const QString dir = home.root() + "/logs";
  const QString path = dir + "/keep.log";
  ASSERT_TRUE(kit::ScratchHome::writeFile(path, "earlier records"));
  // A file cannot be renamed in a directory without write permission, so the old log cannot be
  // moved aside and must not be overwritten either.
  ASSERT_TRUE(home.makeReadOnly(dir));
  kit::ModalAnswerer answer;
  // Registered before the constructor runs, because the box is raised inside it and needs an
  // answer before the test can go on.
  answer.expect("BinLog " + path + " konnte nicht geöffnet werden!", "&OK");
  BinLog log(path);
  EXPECT_FALSE(log.isOpen());
  EXPECT_TRUE(answer.waitDone());
  ASSERT_EQ(answer.seen().size(), 1);
  EXPECT_EQ(answer.seen()[0].title, "TOLVAR Loader 5.2.124422");
  EXPECT_EQ(readFile(path), "earlier records");
  // Writing to a log that failed to open does nothing, and callers need not test isOpen() first.
  log.write(QtDebugMsg, "lost");
  EXPECT_EQ(readFile(path), "earlier records");
}

// A worker thread that cannot open its BinLog gets the very box the GUI
// thread gets, shown on the GUI thread.
TEST(BinLog, WorkerThreadGetsTheSameWarningBox) {
  kit::ScratchHome home;
  const QString dir = home.root() + "/logs";
  ASSERT_TRUE(QDir().mkpath(dir));
  ASSERT_TRUE(home.makeReadOnly(dir));
  const QString path = dir + "/w.log";
  const QString text = "BinLog " + path + " konnte nicht geöffnet werden!";
  kit::ModalAnswerer answer;
  std::atomic<bool> onGuiThread{false};
  kit::ExpectedBox e;
  e.text = text;
  e.buttonText = "&OK";
  e.prepare = [&](QWidget *w) { onGuiThread = w->thread() == qApp->thread(); };
  // Two answers are queued, in order: the first for the log built on this thread, the second for
  // the worker, whose box also reports the thread it lives on.
  answer.expect(text, "&OK").expectBox(e);
  { BinLog onMain(path); }
  // open starts as true, so the false expected below can come only from the worker's BinLog.
  std::atomic<bool> done{false}, open{true};
  std::thread worker([&] {
    BinLog log(path);
    open = log.isOpen();
    done = true;
  });
  // The wait has to come before the join: a blocked GUI thread could not show or answer the box
  // that the worker asked for.
  EXPECT_TRUE(kit::waitUntil([&] { return bool(done); }));
  worker.join();
  EXPECT_FALSE(open);
  EXPECT_TRUE(answer.waitDone());
  ASSERT_EQ(answer.seen().size(), 2);
  EXPECT_TRUE(onGuiThread);
  // The worker starts after the first box is done, which fixes the order of the two entries.
  // Comparing them field by field shows that both threads get the same box.
  const kit::SeenBox &main = answer.seen()[0], &fromWorker = answer.seen()[1];
  EXPECT_EQ(fromWorker.title, window_title());
  EXPECT_EQ(fromWorker.buttons, QStringList{"&OK"});
  EXPECT_EQ(fromWorker.title, main.title);
  EXPECT_EQ(fromWorker.icon, main.icon);
  EXPECT_EQ(fromWorker.defaultButton, main.defaultButton);
  EXPECT_EQ(fromWorker.textFormat, main.textFormat);
}

TEST(BinLog, HandlerWritesAndSkipsEmptyMessages) {
  QTemporaryDir dir;
  bin_log = new BinLog(dir.filePath("h.log"));
  binlog_message_handler(QtWarningMsg, QMessageLogContext(), QString());
  binlog_message_handler(QtWarningMsg, QMessageLogContext(), QStringLiteral("w1"));
  QByteArray records = readBinLog(dir.filePath("h.log")).records;
  // The prefix contains a changing number, so the checks look at the level letter in front and at
  // the location and text at the end.
  EXPECT_TRUE(records.startsWith("W")) << records.data();
  EXPECT_TRUE(records.endsWith(" (null)(0) w1")) << records.data();
}

// ------------------------------------------------------------------ syslog

class SyslogTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    syslog_port = receiver.localPort();
  }
  // Waits until count datagrams are there or the time is up. It takes everything pending, so the
  // result can hold more or fewer than asked for; callers check the size before indexing.
  QList<QByteArray> receive(int count, int timeoutMs = 5000) {
    QList<QByteArray> got;
    kit::waitUntil(
        [&] {
          while (receiver.hasPendingDatagrams()) {
            QByteArray d(static_cast<int>(receiver.pendingDatagramSize()), 0);
            receiver.readDatagram(d.data(), d.size());
            got << d;
          }
          return got.size() >= count;
        },
        timeoutMs);
    return got;
  }
  QUdpSocket receiver;
};

// 400 characters split into 160, 160 and 80. The header of the first piece does not count towards
// its 160, and the later pieces carry a continuation mark instead.
TEST_F(SyslogTest, LongMessageIsSplitInto160BytePieces) {
  QByteArray text;
  for (int i = 0; i < 400; ++i)
    text += static_cast<char>('a' + i % 26);
  QtMessageHandler before = install_syslog_handler("127.0.0.1");
  log_location_file = "net.cpp";
  log_location_line = 5;
  qWarning("%s", text.constData());
  qInstallMessageHandler(before);
  QList<QByteArray> got = receive(3);
  ASSERT_EQ(got.size(), 3);
  // A syslog priority is facility times 8 plus severity: 16 * 8 + 6 = 134.
  QRegularExpression first("^<134> +\\d+ Tolvar Warning: net\\.cpp\\(5\\) \\(null\\) $");
  ASSERT_TRUE(got[0].endsWith(text.left(160)));
  EXPECT_TRUE(first.match(QString::fromLatin1(got[0].left(got[0].size() - 160))).hasMatch())
      << got[0].data();
  EXPECT_EQ(got[1], "<134>                > " + text.mid(160, 160));
  EXPECT_EQ(got[2], "<134>                > " + text.mid(320));
}

TEST_F(SyslogTest, HeaderNamesEveryMessageTypeAndOthersGoWithout) {
  // syslog_send_message is called without installing the handler first, so the target address is
  // set by hand.
  syslog_address = QHostAddress(QHostAddress::LocalHost);
  log_location_file = "a.cpp";
  log_location_line = 7;
  const struct {
    int type;
    const char *kind; // null: no header
  } rows[] = {
      {QtDebugMsg, "Debug"},       {QtInfoMsg, "Info"},   {QtWarningMsg, "Warning"},
      {QtCriticalMsg, "Critical"}, {QtFatalMsg, "Fatal"}, {99, nullptr},
  };
  for (const auto &row : rows) {
    syslog_send_message(16, 6, row.type, "text");
    // Receiving inside the loop ties each datagram to its row. The unknown type 99 must arrive
    // bare, without even the priority.
    const QList<QByteArray> got = receive(1);
    ASSERT_EQ(got.size(), 1) << row.type;
    if (row.kind) {
      const QRegularExpression head(
          QStringLiteral("^<134> +\\d+ Tolvar %1: a\\.cpp\\(7\\) \\(null\\) text$")
              .arg(QLatin1String(row.kind)));
      EXPECT_TRUE(head.match(QString::fromLatin1(got[0])).hasMatch()) << got[0].constData();
    } else {
      EXPECT_EQ(got[0], "text");
    }
  }
}

TEST_F(SyslogTest, SendGoesToLogserverOnlyWhenOnline) {
  cfg::logserver = "127.0.0.1";
  cfg::work_offline = 1;
  // The offline call returns 0 just as the successful one does, so the result does not tell
  // whether anything was sent.
  EXPECT_EQ(syslog_send("offline %d", 1), 0);
  cfg::work_offline = 0;
  EXPECT_EQ(syslog_send("online %s", "%s"), 0);
  QList<QByteArray> got = receive(1);
  ASSERT_GE(got.size(), 1);
  // The offline call sent nothing: the first datagram is the online one.
  EXPECT_TRUE(QRegularExpression("^<134> Tolvar-5\\.2\\.124422: \\S+ online %s$")
                  .match(QString::fromUtf8(got[0]))
                  .hasMatch())
      << got[0].data();
}

TEST_F(SyslogTest, SendFallsBackToServerAddress) {
  // This test sets no cfg::logserver, so the datagram has to find its way through the server's
  // address.
  server_address = QHostAddress::LocalHost;
  syslog_send("%s", QByteArray(12000, 'z').constData());
  QList<QByteArray> got = receive(1);
  ASSERT_EQ(got.size(), 1);
  // The limit covers prefix and message together. Of 12000 characters one datagram of 9999 bytes
  // remains; unlike the handler, syslog_send does not split.
  EXPECT_EQ(got[0].size(), 9999);
}

// ----------------------------------------------------------------- secrets

// A secret straddling every sink's cut: nothing of it may reach the output.
void expectNoSinkSeesASecretCrossingItsCut() {
  reset_logging_state();
  cfg::use_logfile = false;
  const QByteArray secret = "Zq8Wv2Kp7Jm4Xr";
  https_login_password = QString::fromLatin1(secret);
  QTemporaryDir dir;
  QUdpSocket receiver;
  ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
  syslog_port = receiver.localPort();
  // count is an upper estimate, because masking can shorten a message and so reduce the number of
  // pieces. The quiet time ends the wait in that case.
  auto datagrams = [&](int count) {
    // Until `count` came, or nothing more for a moment after the first.
    QByteArray got;
    int n = 0;
    QElapsedTimer quiet;
    quiet.start();
    kit::waitUntil([&] {
      while (receiver.hasPendingDatagrams()) {
        QByteArray d(static_cast<int>(receiver.pendingDatagramSize()), 0);
        receiver.readDatagram(d.data(), d.size());
        got += d;
        ++n;
        quiet.restart();
      }
      return n >= count || (n > 0 && quiet.elapsed() > 300);
    });
    return got;
  };
  // How much the syslog line puts before the message.
  cfg::logserver = "127.0.0.1";
  // An empty message shows the length of the prefix, which is needed to place the secret exactly
  // at this sink's limit.
  syslog_send("%s", "");
  const int syslogPrefix = datagrams(1).size();
  ASSERT_GT(syslogPrefix, 0);

  struct Sink {
    const char *name;
    int cut;
    std::function<QByteArray(const QByteArray &)> run; // output for one padded message
  } sinks[] = {
      {"stderr", 8190,
       [](const QByteArray &m) {
         StderrCapture err;
         qInstallMessageHandler(console_message_handler);
         log_message("%s", m.constData());
         // Passing a null pointer brings back Qt's default handler.
         qInstallMessageHandler(nullptr);
         return err.text();
       }},
      {"log file", 8190,
       [&](const QByteArray &m) {
         cfg::use_logfile = true;
         const QString path = dir.filePath("l.log");
         // Each run starts with a new file, so the output of an earlier message cannot hide or
         // cause a hit.
         QFile::remove(path);
         EXPECT_TRUE(open_log_file(path));
         qInstallMessageHandler(console_message_handler);
         log_message("%s", m.constData());
         qInstallMessageHandler(nullptr);
         cfg::use_logfile = false;
         return readFile(path);
       }},
      {"BinLog", 8190,
       [&](const QByteArray &m) {
         const QString path = dir.filePath("b.log");
         QFile::remove(path);
         bin_log = new BinLog(path);
         qInstallMessageHandler(binlog_message_handler);
         log_message("%s", m.constData());
         qInstallMessageHandler(nullptr);
         delete bin_log;
         bin_log = nullptr;
         return readBinLog(path).records;
       }},
      {"syslog handler", 8190,
       [&](const QByteArray &m) {
         QtMessageHandler before = install_syslog_handler("127.0.0.1");
         log_message("%s", m.constData());
         qInstallMessageHandler(before);
         // Rounds up to whole pieces: 8190 characters in pieces of 160 need 52 datagrams.
         return datagrams((8190 + 159) / 160);
       }},
      {"syslog_send", 9999 - syslogPrefix,
       [&](const QByteArray &m) {
         syslog_send("%s", m.constData());
         return datagrams(1);
       }},
  }; // the socket log: tests/net/test_socket_log_secrets.cpp
  for (const Sink &sink : sinks) {
    // The number of secret characters in front of the cut, from the first one alone to all but the
    // last.
    for (int inside : {1, 4, 7, int(secret.size()) - 1}) {
      SCOPED_TRACE(std::string(sink.name) + ", " + std::to_string(inside) + " before the cut");
      // For a cut at 8190 and inside = 4 there are 8186 x's, so the limit falls right after
      // "Zq8W". Cutting first and then searching for the whole secret would miss that remainder.
      const QByteArray message = QByteArray(sink.cut - inside, 'x') + secret + "-tail";
      const QByteArray out = sink.run(message);
      // A sink that wrote nothing would pass the secret check without proving anything.
      EXPECT_TRUE(out.contains("xxxxxxxx")) << "sink wrote nothing";
      EXPECT_EQ(kit::secretPieceIn(out, secret), QByteArray()) << out.right(200).toStdString();
    }
  }
}

TEST(Secrets, NoSinkSeesLoginSecrets) {
  https_login_password = QStringLiteral("Pw-7731-geheim");
  https_proxy_password = QStringLiteral("Proxy-9925-pw");
  https_yubikey_code = QStringLiteral("ccccvvvvtttt-123d07042");
  // Of the key code just the front part is searched for, which also catches output that hides no
  // more than the digits after the dash.
  const QStringList secrets = {"Pw-7731-geheim", "Proxy-9925-pw", "ccccvvvvtttt",
                               "QmFzaWMtc2VjcmV0", "Query-4410"};
  // The secrets as arguments, and the forms that carry secrets in the text.
  const QString message = QString::fromUtf8(
      ours("login with %s via %s code %s\nAuthorization: Basic QmFzaWMtc2VjcmV0\r\nGET "
           "/cgi?user=a&password=Query-4410&x=1\n",
           "Pw-7731-geheim", "Proxy-9925-pw", "ccccvvvvtttt-123d07042"));

  QTemporaryDir dir;
  QUdpSocket receiver;
  ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
  syslog_port = receiver.localPort();

  QByteArray seen;
  {
    StderrCapture err;
    console_message_handler(QtWarningMsg, QMessageLogContext(), message);
    seen += err.text();
  }
  cfg::use_logfile = true;
  ASSERT_TRUE(open_log_file(dir.filePath("l.log")));
  console_message_handler(QtCriticalMsg, QMessageLogContext(), message);
  seen += readFile(dir.filePath("l.log"));
  bin_log = new BinLog(dir.filePath("b.log"));
  binlog_message_handler(QtDebugMsg, QMessageLogContext(), message);
  seen += readBinLog(dir.filePath("b.log")).records;
  QtMessageHandler before = install_syslog_handler("127.0.0.1");
  qDebug("%s", message.toUtf8().constData());
  qInstallMessageHandler(before);
  kit::waitUntil([&] {
    while (receiver.hasPendingDatagrams()) {
      QByteArray d(static_cast<int>(receiver.pendingDatagramSize()), 0);
      receiver.readDatagram(d.data(), d.size());
      seen += d;
    }
    // The masked message is shorter than 160 bytes and so fits one datagram; once its header has
    // arrived, the text is complete.
    return seen.contains("Tolvar Debug");
  });
  ASSERT_TRUE(seen.contains("Tolvar Debug"));
  // Shows that the message reached the output in masked form, so the missing secrets below are not
  // just the result of missing output.
  EXPECT_TRUE(seen.contains("Authorization: ***"));
  EXPECT_TRUE(seen.contains("login with"));
  for (const QString &s : secrets)
    EXPECT_FALSE(seen.contains(s.toUtf8())) << s.toStdString();

  expectNoSinkSeesASecretCrossingItsCut();
}

// Every spelling the patterns know is hidden, in any letter case; other text
// with colons and equals signs stays as it is.
TEST(Secrets, HeaderAndQueryFormsInAnyLetterCase) {
  // A header value is hidden up to the end of its line, a query value up to the next '&' or the
  // end. Names, their spelling and the space after the colon stay. "password file: none" is left
  // alone, as no '=' follows the word.
  const struct {
    const char *in, *out;
  } cases[] = {
      {"AUTHORIZATION:\tBasic dGhl", "AUTHORIZATION:\t***"},
      {"proxy-authorization: Digest x=1\r\nHost: a", "proxy-authorization: ***\r\nHost: a"},
      {"GET /x?PassWord=abc&y=1", "GET /x?PassWord=***&y=1"},
      {"GET /x?a=1&PASSWORT=abc", "GET /x?a=1&PASSWORT=***"},
      {"GET /x?passwd=abc", "GET /x?passwd=***"},
      {"GET /x?a=1;New_Password=abc", "GET /x?a=1;New_Password=***"},
      {"GET /x?newpassword=abc", "GET /x?newpassword=***"},
      {"GET /x?user+YubiKey=cccc", "GET /x?user+YubiKey=***"},
      {"Version auf Server 127.0.0.1: 1.0.0", "Version auf Server 127.0.0.1: 1.0.0"},
      {"SVN Version 1.0 -> 1.0, update = 0", "SVN Version 1.0 -> 1.0, update = 0"},
      {"password file: none, yubikey: none", "password file: none, yubikey: none"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(redact_secret_forms(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// A short password is never searched for: ordinary words stay as they are.
TEST(Secrets, ShortPasswordLeavesOrdinaryTextAlone) {
  https_login_password = "the";
  https_proxy_password = "1";
  // The header form passed as an argument also comes through unchanged: formatting looks for the
  // known passwords, and header forms are dealt with later, in the handler.
  EXPECT_EQ(ours("connecting to %s server on port %d with %s", "the", 1, "Authorization: x"),
            "connecting to the server on port 1 with Authorization: x");
  EXPECT_EQ(log_text("the server"), "the server");
  StderrCapture err;
  HandlerScope scope(console_message_handler);
  log_message("connecting to %s server on port %d with Authorization: Basic dGhlOjE=", "the", 1);
  // The same short password stays visible in the argument, while the handler hides the
  // Authorization value by its form alone.
  EXPECT_EQ(err.text(), "connecting to the server on port 1 with Authorization: ***");
}

// ------------------------------------------------------------- fatal path

// Answers the "Kritischer Fehler" box in the child and reports what it saw.
void armFatalBoxReporter(kit::ModalAnswerer &answer) {
  kit::ExpectedBox e;
  e.text = QStringLiteral("Die Anwendung muss beendet werden.");
  e.match = kit::Match::Contains;
  e.button = QMessageBox::Ok;
  e.prepare = [](QWidget *w) {
    auto *box = qobject_cast<QMessageBox *>(w);
    fprintf(stderr, "BOX[%s|%s]\n", qPrintable(box->windowTitle()), qPrintable(box->text()));
    // The process ends by abort(), which need not write out stdio buffers.
    fflush(stderr);
  };
  answer.expectBox(e);
}

TEST(FatalDeathTest, ConsoleFatalShowsBoxThenAborts) {
  kit::useThreadsafeDeathTests();
  // The pattern puts the message before the BOX line, so the text has to be on stderr before the
  // box opens, and the abort follows once the box is answered.
  EXPECT_EXIT(
      {
        kit::ModalAnswerer answer;
        armFatalBoxReporter(answer);
        qInstallMessageHandler(console_message_handler);
        qFatal("%s", "disk gone");
      },
      testing::KilledBySignal(SIGABRT),
      "disk gone.*BOX\\[TOLVAR Loader 5\\.2\\.124422 - Kritischer Fehler\\|Die Anwendung muss "
      "beendet werden\\.\nFolgender Fehler ist aufgetreten:\n\n  disk gone\\]");
}

TEST(FatalDeathTest, UseLogfileWithoutFileStillReachesStderr) {
  kit::useThreadsafeDeathTests();
  EXPECT_EXIT(
      {
        kit::ModalAnswerer answer;
        armFatalBoxReporter(answer);
        cfg::use_logfile = true;
        https_login_password = "Fatal-Pw-55";
        qInstallMessageHandler(console_message_handler);
        fatal_error(7, "x.cpp", 9);
      },
      testing::KilledBySignal(SIGABRT),
      "Fatal error\\(7\\) in file x\\.cpp line 9!.*BOX\\[.*Fatal error\\(7\\)");
  // log_text masks the password before qFatal sees it, so stderr and the box both show ***, each
  // with the location prefix of the log file format.
  EXPECT_EXIT(
      {
        cfg::use_logfile = true;
        https_login_password = "Fatal-Pw-55";
        qInstallMessageHandler(console_message_handler);
        kit::ModalAnswerer answer;
        armFatalBoxReporter(answer);
        qFatal("%s", log_text("with Fatal-Pw-55").constData());
      },
      testing::KilledBySignal(SIGABRT),
      "\\(0\\)  with \\*\\*\\*.*BOX\\[.*  \\(0\\)  with \\*\\*\\*\\]");
}

TEST(FatalDeathTest, WorkerThreadFatalEndsWithoutBox) {
  kit::useThreadsafeDeathTests();
  // No answer is armed, since no box may appear: the request to the GUI object fails with the
  // matched warning, and the process must still end by SIGABRT.
  EXPECT_EXIT(
      {
        qInstallMessageHandler(console_message_handler);
        std::thread t([] { qFatal("%s", "worker broke"); });
        t.join();
      },
      testing::KilledBySignal(SIGABRT), "worker broke.*No such method TolvarCore::fatalMessageBox");
}

TEST(FatalDeathTest, SyslogFatalAbortsAtOnce) {
  kit::useThreadsafeDeathTests();
  // Nothing here would answer a box, so the handler must abort without showing one. The empty
  // pattern leaves the signal as the sole check.
  EXPECT_EXIT(
      {
        syslog_port = 9; // discard; loopback only
        install_syslog_handler("127.0.0.1");
        qFatal("%s", "stop");
      },
      testing::KilledBySignal(SIGABRT), "");
}

TEST(ShowFatalError, IgnoresMutexTimeoutAssert) {
  // Returns without a box (the answerer would fail on any box).
  kit::ModalAnswerer answer;
  // Returning from this call is already part of the test, as a message treated as a real fatal
  // error would open a box.
  show_fatal_error(QStringLiteral("ASSERT failure in QMutex::lock: \"Internal error, infinite wait "
                                  "has timed out.\", file thread\\qmutex.cpp, line 42"));
  EXPECT_TRUE(answer.allAnswered());
}

} // namespace

// ------------------------------------------------- scramble key setting

namespace {

TEST(BinLogKey, SettingReplacesTheBuiltInKey) {
  kit::ScratchHome home;
  initSettingsNames();
  // The setting holds 67 printable characters and the zero byte is added to it, giving the 68
  // bytes that the reader's index runs over.
  const QByteArray own(67, 'k');
  struct Case {
    QByteArray setting;
    QByteArray readerKey;
  } cases[] = {
      {own, own + '\0'},
      {QByteArray(66, 'k'), kReaderKey},          // wrong length: the built-in key
      {QByteArray(66, 'k') + '\x7f', kReaderKey}, // not printable
  };
  for (const Case &c : cases) {
    // Set before the BinLog is built, and each case builds a new one, so the key in use belongs to
    // that case.
    setStartupSetting("binlog_key", QString::fromLatin1(c.setting));
    QTemporaryDir dir;
    {
      BinLog log(dir.filePath("k.log"));
      ASSERT_TRUE(log.isOpen());
      log.write(QtWarningMsg, "keyed record");
    }
    QByteArray records = readBinLog(dir.filePath("k.log"), c.readerKey).records;
    // With the wrong key the first byte would not come out as W, so the two checks tell which key
    // was used for writing.
    EXPECT_TRUE(records.startsWith("W")) << c.setting.data();
    EXPECT_TRUE(records.endsWith("keyed record")) << c.setting.data();
  }
  // Asking for the default gives the built-in key even while a setting is stored.
  EXPECT_EQ(binlog_default_key(), kReaderKey);
}

// --------------------------------------------------------- remote log
// Core's side: the line as it reaches the installed sink. That the loader's
// sink appends it to the file server's log: tests/loader/test_core_wiring.cpp.

class RemoteLogLine : public testing::Test {
protected:
  void SetUp() override { cfg::logserver = "127.0.0.1"; }
  // A reference to the fake's own list, so later calls to remote_log show up in it. Each pair
  // holds the target address and the text of the line.
  const QList<QPair<QByteArray, QByteArray>> &lines() { return kit::coreFakes().remoteLog.lines; }
  QByteArray logText() {
    QByteArray text;
    for (const auto &l : lines())
      text += l.second;
    return text;
  }
};

TEST_F(RemoteLogLine, OneLineToTheLogServerUnlessTheServerSpeaksWeb) {
  https_login_password = "Remote-Pw-3";
  CurrentServer web;
  web.host = "127.0.0.1";
  web.web = true;
  // While the current server is marked as web, remote_log sends nothing. Clearing it below lets
  // the next line through.
  kit::coreFakes().server.set(web);
  remote_log("skipped for a web archive\n");
  kit::coreFakes().server.clear();
  remote_log("hello %s with %s\n", "%d", "Remote-Pw-3");
  ASSERT_EQ(lines().size(), 1);
  EXPECT_EQ(lines()[0].first, "127.0.0.1");
  const QByteArray text = logText();
  EXPECT_TRUE(kit::isRemoteLogLine(text, "hello %d with \\*\\*\\*")) << text.data();
  // An empty log server setting turns the remote log off, so the count stays at one.
  cfg::logserver.clear();
  remote_log("no log server\n");
  EXPECT_EQ(lines().size(), 1);
}

TEST_F(RemoteLogLine, SecretCrossingTheCutLeavesNothing) {
  const QByteArray secret = "Rm5Tq9Wx2Lp8Zk";
  https_login_password = QString::fromLatin1(secret);
  remote_log("%s", "");
  // The line for an empty message shows how many bytes come before the text and count towards the
  // limit.
  const int prefix = logText().size();
  ASSERT_GT(prefix, 0);
  for (int inside : {1, 4, int(secret.size()) - 1}) {
    SCOPED_TRACE(inside);
    // Prefix, x's and inside add up to 4999, so that many characters of the secret lie in front of
    // the cut.
    remote_log("%s%s", QByteArray(4999 - prefix - inside, 'x').constData(), secret.constData());
  }
  const QByteArray text = logText();
  // Three lines of nearly 5000 bytes each must have arrived; without them the search for pieces of
  // the secret would say nothing.
  EXPECT_GT(text.size(), 3 * 4000);
  EXPECT_EQ(kit::secretPieceIn(text, secret), QByteArray());
}

} // namespace
