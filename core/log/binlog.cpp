// The scrambled BinLog file and its message handler.

#include "core/log/logging.h"

#include "core/log/logging_parts.h"
#include "core/program_boxes_iface.h"
#include "core/settings.h"
#include "core/version.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutex>
#include <QThread>

#include <cstring>
#include <vector>

using logging_parts::createPrivateFile;
using logging_parts::orNull;

BinLog *bin_log = nullptr;
StopWatch binlog_stopwatch;

// ------------------------------------------------------------------- BinLog

struct BinLogPrivate {
  // write() holds it over formatting and writeScrambled(), since the record buffer is shared and
  // keyPos must advance in the order the bytes reach the file.
  QMutex mutex;
  // Index of the next key byte. It is not reset between records, so unscrambling has to start at
  // the first record, with position 0.
  int keyPos = 0;
  // 1024 + 543 bytes: a message of up to 1024 bytes fits with 543 left for the prefix and the
  // terminator. Longer ones get a heap buffer in write().
  char record[1567];
  FILE *file = nullptr;
  QByteArray key;
};

QByteArray binlog_default_key() {
  static const char text[] = "Kq7wX2mVb9LpR4NcH6fZ1kW8dJ3gY5sU0eIaOtMrQlPnShXvTz.Bj,Ci;Ao:Eu!Fy?G";
  static_assert(sizeof text == 68, "67 key characters and a zero byte");
  // The explicit length takes in the literal's terminating zero, which is the last key byte.
  return QByteArray(text, 68);
}

QByteArray binlog_key() {
  const std::optional<QVariant> setting = findStartupSetting(QStringLiteral("binlog_key"));
  QByteArray chosen = setting ? setting->toString().toLatin1() : QByteArray();
  if (chosen.size() == 67) {
    bool printable = true;
    // One byte outside 0x20 to 0x7e rejects the whole setting, also where char is signed and high
    // bytes are negative.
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
  // exists() follows a link and is false for a dangling one, which still occupies the name; hence
  // the second test.
  if (info.exists() || info.isSymLink()) {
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
    // The header does not advance keyPos, so the first record starts with key[0].
    fwrite(header.constData(), 1, static_cast<size_t>(header.size()), d->file);
    fflush(d->file);
  } else {
    QString text = QObject::tr("BinLog %1 konnte nicht geöffnet werden!").arg(path);
    // The same box on every thread; a worker hands it to the GUI thread.
    const auto warn = [text] {
      showTitledBox(QMessageBox::Warning, text, {QObject::tr("&OK")}, -1, 0);
    };
    // Without an application object no box appears. The blocking call holds a worker until the box
    // is closed, so the GUI thread must be running its event loop and not waiting for that worker.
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
  // QtInfoMsg has no case of its own and ends up here too.
  default:
    letter = '?';
    break;
  }
  QMutexLocker lock(&d->mutex);
  size_t len = strlen(message);
  std::vector<char> big;
  char *buf = d->record;
  size_t size = sizeof d->record;
  if (len > 1024) {
    big.resize(len + 543);
    buf = big.data();
    size = big.size();
  }
  // elapsed_text() returns the shared stopwatch's own buffer, so this line must stay under the
  // lock.
  int n = snprintf(buf, size, "%c%s %s(%d) %s", letter, binlog_stopwatch.elapsed_text(),
                   orNull(log_location_file), log_location_line, message);
  if (n < 0)
    return;
  // snprintf returns the length it wanted, which a long file name can push past the buffer; the
  // minimum keeps to the bytes really written.
  writeScrambled(buf, qMin(n, static_cast<int>(size) - 1));
}

// Works in place, so the caller's buffer is scrambled afterwards. 100 bytes from position 0 leave
// keyPos at 100 % 68 = 32, where the next record goes on.
void BinLog::writeScrambled(char *data, int length) {
  if (!d->file || !data || length <= 0)
    return;
  for (int i = 0; i < length; ++i) {
    data[i] = static_cast<char>(data[i] ^ d->key[d->keyPos]);
    d->keyPos = (d->keyPos + 1) % 68;
  }
  fwrite(data, 1, static_cast<size_t>(length), d->file);
  // Hands the record to the system at once, so it survives a later crash of the process.
  fflush(d->file);
}

void binlog_message_handler(QtMsgType type, const QMessageLogContext &, const QString &message) {
  if (message.isEmpty())
    return;
  if (bin_log)
    bin_log->write(type, redact_secret_forms(message).toLatin1().constData());
  if (type == QtFatalMsg)
    showFatalBox(message);
}
