#pragma once

// Helpers for the engine tests: a recorder of the engine's signals and the
// scripted HTTP peer as a child process.

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <ostream>

#include "net/http/qhttp.h"

// Readable gtest output for Qt texts.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray &b, std::ostream *os) {
  *os << '"' << b.left(300).toStdString() << (b.size() > 300 ? "...\"" : "\"");
}

namespace qhttptest {

// Raw bytes as script text for the scripted peer.
inline QByteArray esc(const QByteArray &raw) {
  QByteArray out;
  for (unsigned char c : raw) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else if (c < 0x20 || c >= 0x7f)
      out += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0');
    else
      out += char(c);
  }
  return out;
}

// Every signal of one engine as a line of text, in order.
class Recorder : public QObject {
public:
  explicit Recorder(QHttp *http) : m_http(http) {
    connect(http, &QHttp::stateChanged, this, [this](int s) {
      events << QStringLiteral("state %1").arg(s);
      states << s;
    });
    connect(http, &QHttp::requestStarted, this,
            [this](int id) { events << QStringLiteral("started %1").arg(id); });
    connect(http, &QHttp::requestFinished, this, [this](int id, bool err) {
      events << QStringLiteral("finished %1 %2").arg(id).arg(err);
      finished << id;
    });
    connect(http, &QHttp::done, this, [this](bool err) {
      events << QStringLiteral("done %1").arg(err);
      ++doneCount;
      lastDoneError = err;
    });
    connect(http, &QHttp::responseHeaderReceived, this, [this](const QHttpResponseHeader &r) {
      events << QStringLiteral("header %1").arg(r.statusCode());
      statuses << r.statusCode();
    });
    connect(http, &QHttp::readyRead, this,
            [this](const QHttpResponseHeader &) { body += m_http->readAll(); });
  }

  // Runs the event loop until done() has been emitted `count` times.
  bool waitDone(int count = 1, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (doneCount < count && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return doneCount >= count;
  }

  // Events without the state lines.
  QStringList signalsOnly() const {
    QStringList out;
    for (const QString &e : events)
      if (!e.startsWith(QLatin1String("state")))
        out << e;
    return out;
  }

  QStringList events;
  QList<int> states;
  QList<int> finished;
  QList<int> statuses;
  QByteArray body;
  int doneCount = 0;
  bool lastDoneError = false;

private:
  QHttp *m_http;
};

// Lets the event loop run for a while (only where nothing can be awaited).
inline void spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

// The scripted peer (tests/peers/http_script) with one script.
class ScriptPeer {
public:
  ~ScriptPeer() { stop(); }

  bool start(const QByteArray &script) {
    if (!m_dir.isValid())
      return false;
    QFile f(m_dir.filePath(QStringLiteral("script")));
    if (!f.open(QIODevice::WriteOnly) || f.write(script) != script.size())
      return false;
    f.close();
    m_proc = std::make_unique<QProcess>();
    m_proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_proc->start(QStringLiteral(TOLVAR_BUILD_DIR "/tests/peers/http_script"),
                  {QStringLiteral("--script"), f.fileName(), QStringLiteral("--log"),
                   m_dir.filePath(QStringLiteral("log"))});
    if (!m_proc->waitForStarted(5000))
      return false;
    QDeadlineTimer deadline(5000);
    QByteArray line;
    while (!line.contains('\n') && !deadline.hasExpired()) {
      m_proc->waitForReadyRead(100);
      line += m_proc->readAllStandardOutput();
    }
    if (!line.startsWith("PORT "))
      return false;
    port = quint16(line.mid(5).trimmed().toInt());
    return port != 0;
  }

  void stop() {
    if (m_proc && m_proc->state() != QProcess::NotRunning) {
      m_proc->kill();
      m_proc->waitForFinished(2000);
    }
  }

  // The requests the peer has read so far, raw.
  QList<QByteArray> requests() const {
    QFile f(m_dir.filePath(QStringLiteral("log")));
    QList<QByteArray> out;
    if (!f.open(QIODevice::ReadOnly))
      return out;
    const QByteArray all = f.readAll();
    int pos = 0;
    while ((pos = all.indexOf("=== ", pos)) >= 0) {
      const int start = all.indexOf('\n', pos) + 1;
      const int end = all.indexOf("\n=== end\n", start);
      if (start <= 0 || end < 0)
        break;
      out << all.mid(start, end - start);
      pos = end + 9;
    }
    return out;
  }

  // The connection number of each request read so far.
  QList<int> connections() const {
    QFile f(m_dir.filePath(QStringLiteral("log")));
    QList<int> out;
    if (!f.open(QIODevice::ReadOnly))
      return out;
    for (const QByteArray &line : f.readAll().split('\n'))
      if (line.startsWith("=== ") && line != "=== end")
        out << line.split(' ').value(1).toInt();
    return out;
  }

  quint16 port = 0;

private:
  QTemporaryDir m_dir;
  std::unique_ptr<QProcess> m_proc;
};

// Header lines of a raw request, without the request line.
inline QList<QByteArray> headerLines(const QByteArray &request) {
  const int end = request.indexOf("\r\n\r\n");
  QList<QByteArray> lines = request.left(end).split('\n');
  for (QByteArray &l : lines)
    l = l.trimmed();
  return lines;
}

} // namespace qhttptest
