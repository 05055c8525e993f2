// Scripted HTTP peer for tests: answers what no real server sends on purpose
// (every split of an answer, premature closes, broken framing, interim
// answers, huge headers, silence).
//
//   http_script --script FILE [--log FILE] [--port N] [--tls CERT KEY]
//
// Listens on 127.0.0.1 (port N, or a free one) and prints "PORT <n>" on
// stdout; with --tls every connection is TLS with that certificate. The script
// has one command per line; "conn" starts the commands for the next accepted
// connection (connections are served one after another, in order):
//   conn                 next connection
//   expect               read one request: header and a Content-Length body
//   expect-head          read a request header only
//   expect-body          read the body announced by the last header
//   send TEXT            write TEXT (escapes \r \n \t \\ \xHH) in one write
//   sendsplit K TEXT     write TEXT in two writes split at byte K, with a pause
//   sendbytes TEXT       write TEXT one byte per write, with pauses
//   sendpieces N TEXT    write TEXT in writes of N bytes, with pauses
//   repeat N TEXT        write TEXT N times in one write
//   rate B MS            from here on, sendfile and fill write B bytes, then wait
//                        MS milliseconds (rate 0 0: as fast as the client reads)
//   sendfile PATH        write the file's bytes
//   fill N               write N bytes 'x'
//   pause MS             wait
//   drain MS             read for MS milliseconds and log what came (maybe nothing)
//   close                close the connection (end of its commands also closes)
//   silence              send nothing until the client goes away
// After the last scripted connection further connections are closed at once.
// Every request read is appended to the log as
//   "=== <conn> <request>\n" <raw request bytes> "\n=== end\n",
// and the end of a connection as "+++ <conn> sent <plain bytes written>\n".

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cstdio>
#include <functional>

namespace {

struct Command {
  QByteArray op;
  int number = 0;
  QByteArray text;
};

QByteArray unescape(const QByteArray &in) {
  QByteArray out;
  for (int i = 0; i < in.size(); ++i) {
    const char c = in.at(i);
    if (c != '\\' || i + 1 >= in.size()) {
      out += c;
      continue;
    }
    const char e = in.at(++i);
    switch (e) {
    case 'r':
      out += '\r';
      break;
    case 'n':
      out += '\n';
      break;
    case 't':
      out += '\t';
      break;
    case '0':
      out += '\0';
      break;
    case '\\':
      out += '\\';
      break;
    case 'x':
      if (i + 2 < in.size()) {
        out += char(in.mid(i + 1, 2).toInt(nullptr, 16));
        i += 2;
      }
      break;
    default:
      out += '\\';
      out += e;
      break;
    }
  }
  return out;
}

QList<QList<Command>> parseScript(const QByteArray &script) {
  QList<QList<Command>> conns;
  for (QByteArray line : script.split('\n')) {
    if (line.endsWith('\r'))
      line.chop(1);
    if (line.trimmed().isEmpty() || line.startsWith('#'))
      continue;
    Command cmd;
    const int sp = line.indexOf(' ');
    cmd.op = sp < 0 ? line : line.left(sp);
    QByteArray rest = sp < 0 ? QByteArray() : line.mid(sp + 1);
    if (cmd.op == "conn") {
      conns.append(QList<Command>());
      continue;
    }
    if (cmd.op == "sendsplit" || cmd.op == "sendpieces" || cmd.op == "pause" ||
        cmd.op == "repeat" || cmd.op == "drain" || cmd.op == "rate" || cmd.op == "fill") {
      const int sp2 = rest.indexOf(' ');
      cmd.number = (sp2 < 0 ? rest : rest.left(sp2)).toInt();
      rest = sp2 < 0 ? QByteArray() : rest.mid(sp2 + 1);
    }
    cmd.text = unescape(rest);
    if (conns.isEmpty())
      conns.append(QList<Command>());
    conns.last().append(cmd);
  }
  return conns;
}

class Connection {
public:
  Connection(QTcpSocket *s, QFile *log, int connNo) : m_s(s), m_log(log), m_conn(connNo) {
    m_s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  }

  bool write(const QByteArray &data) {
    if (m_s->state() != QAbstractSocket::ConnectedState)
      return false;
    m_s->write(data);
    while (m_s->bytesToWrite() > 0 || encryptedToWrite() > 0)
      if (!m_s->waitForBytesWritten(5000))
        return false;
    m_sent += data.size();
    return true;
  }
  qint64 encryptedToWrite() const {
    auto *ssl = qobject_cast<QSslSocket *>(m_s);
    return ssl ? ssl->encryptedBytesToWrite() : 0;
  }

  // Writes `n` bytes taken from `next` at the rate of the last "rate".
  bool paced(qint64 n, const std::function<QByteArray(qint64 max)> &next) {
    const qint64 step = m_rateBytes > 0 ? m_rateBytes : 64 * 1024;
    for (qint64 done = 0; done < n;) {
      const QByteArray piece = next(qMin(step, n - done));
      if (piece.isEmpty() || !write(piece))
        return false;
      done += piece.size();
      if (m_rateMs > 0)
        QThread::msleep(unsigned(m_rateMs));
    }
    return true;
  }

  // Reads until the buffer holds `wanted` bytes or the peer goes away.
  bool fill(int wanted) {
    while (m_buf.size() < wanted) {
      if (!readMore())
        return false;
    }
    return true;
  }

  bool readMore() {
    if (m_s->bytesAvailable() == 0 && !m_s->waitForReadyRead(10000))
      return false;
    m_buf += m_s->readAll();
    return true;
  }

  bool expectHead() {
    int end;
    while ((end = m_buf.indexOf("\r\n\r\n")) < 0) {
      if (m_buf.size() > 1 << 20 || !readMore())
        return false;
    }
    m_head = m_buf.left(end + 4);
    m_buf.remove(0, end + 4);
    m_bodyLength = 0;
    for (const QByteArray &l : m_head.split('\n')) {
      const int colon = l.indexOf(':');
      if (colon > 0 && l.left(colon).trimmed().toLower() == "content-length")
        m_bodyLength = l.mid(colon + 1).trimmed().toInt();
    }
    m_request = m_head;
    return true;
  }

  bool expectBody() {
    if (!fill(m_bodyLength))
      return false;
    m_request += m_buf.left(m_bodyLength);
    m_buf.remove(0, m_bodyLength);
    m_bodyLength = 0;
    return true;
  }

  void logRequest() {
    ++m_requests;
    if (!m_log)
      return;
    m_log->write("=== " + QByteArray::number(m_conn) + ' ' + QByteArray::number(m_requests) + '\n');
    m_log->write(m_request);
    m_log->write("\n=== end\n");
    m_log->flush();
  }

  void silence() {
    while (m_s->state() == QAbstractSocket::ConnectedState) {
      if (m_s->waitForReadyRead(200))
        m_s->readAll();
    }
  }

  void run(const QList<Command> &cmds) {
    for (const Command &c : cmds) {
      bool ok = true;
      if (c.op == "expect") {
        ok = expectHead() && expectBody();
        if (ok)
          logRequest();
      } else if (c.op == "expect-head") {
        ok = expectHead();
        if (ok)
          logRequest();
      } else if (c.op == "expect-body") {
        ok = expectBody();
      } else if (c.op == "send") {
        ok = write(c.text);
      } else if (c.op == "sendsplit") {
        const int k = qBound(0, c.number, c.text.size());
        ok = write(c.text.left(k));
        QThread::msleep(5);
        ok = ok && write(c.text.mid(k));
      } else if (c.op == "sendbytes") {
        for (int i = 0; ok && i < c.text.size(); ++i) {
          ok = write(c.text.mid(i, 1));
          QThread::msleep(3);
        }
      } else if (c.op == "sendpieces") {
        const int n = qMax(1, c.number);
        for (int i = 0; ok && i < c.text.size(); i += n) {
          ok = write(c.text.mid(i, n));
          QThread::msleep(2);
        }
      } else if (c.op == "repeat") {
        QByteArray all;
        all.reserve(c.text.size() * c.number);
        for (int i = 0; i < c.number; ++i)
          all += c.text;
        ok = write(all);
      } else if (c.op == "rate") {
        m_rateBytes = c.number;
        m_rateMs = c.text.toInt();
      } else if (c.op == "sendfile") {
        QFile f(QString::fromLocal8Bit(c.text));
        ok = f.open(QIODevice::ReadOnly) &&
             paced(f.size(), [&f](qint64 max) { return f.read(max); });
      } else if (c.op == "fill") {
        const QByteArray block(64 * 1024, 'x');
        ok = paced(c.number, [&block](qint64 max) { return block.left(int(max)); });
      } else if (c.op == "drain") {
        QElapsedTimer t;
        t.start();
        m_request = m_buf;
        m_buf.clear();
        while (t.elapsed() < c.number && m_s->state() == QAbstractSocket::ConnectedState) {
          if (m_s->waitForReadyRead(qMax(1, int(c.number - t.elapsed()))))
            m_request += m_s->readAll();
        }
        logRequest();
      } else if (c.op == "pause") {
        QThread::msleep(c.number);
      } else if (c.op == "close") {
        break;
      } else if (c.op == "silence") {
        silence();
        break;
      } else {
        std::fprintf(stderr, "http_script: unknown command %s\n", c.op.constData());
      }
      if (!ok)
        break;
    }
    m_s->disconnectFromHost();
    if (m_s->state() != QAbstractSocket::UnconnectedState)
      m_s->waitForDisconnected(2000);
    if (m_log) {
      m_log->write("+++ " + QByteArray::number(m_conn) + " sent " + QByteArray::number(m_sent) +
                   "\n");
      m_log->flush();
    }
  }

private:
  QTcpSocket *m_s;
  QFile *m_log;
  int m_conn;
  int m_requests = 0;
  qint64 m_sent = 0; // plain bytes written
  QByteArray m_buf;
  QByteArray m_head;
  QByteArray m_request;
  int m_bodyLength = 0;
  int m_rateBytes = 0;
  int m_rateMs = 0;
};

// Hands out TLS sockets when a certificate is given.
class Server : public QTcpServer {
public:
  QSslCertificate cert;
  QSslKey key;

protected:
  void incomingConnection(qintptr fd) override {
    if (cert.isNull()) {
      QTcpServer::incomingConnection(fd);
      return;
    }
    auto *s = new QSslSocket(this);
    if (!s->setSocketDescriptor(fd)) {
      delete s;
      return;
    }
    s->setLocalCertificate(cert);
    s->setPrivateKey(key);
    s->setPeerVerifyMode(QSslSocket::VerifyNone);
    s->startServerEncryption();
    addPendingConnection(s);
  }
};

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  QString scriptPath, logPath, certPath, keyPath;
  int port = 0;
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args.at(i) == QLatin1String("--script"))
      scriptPath = args.at(++i);
    else if (args.at(i) == QLatin1String("--log"))
      logPath = args.at(++i);
    else if (args.at(i) == QLatin1String("--port"))
      port = args.at(++i).toInt();
    else if (args.at(i) == QLatin1String("--tls") && i + 2 < args.size()) {
      certPath = args.at(++i);
      keyPath = args.at(++i);
    }
  }
  QFile scriptFile(scriptPath);
  if (scriptPath.isEmpty() || !scriptFile.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "usage: http_script --script FILE [--log FILE]\n");
    return 2;
  }
  const QList<QList<Command>> conns = parseScript(scriptFile.readAll());
  QFile log(logPath);
  QFile *logp = nullptr;
  if (!logPath.isEmpty()) {
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) {
      std::fprintf(stderr, "http_script: cannot open log\n");
      return 2;
    }
    logp = &log;
  }

  Server server;
  if (!certPath.isEmpty()) {
    QFile c(certPath), k(keyPath);
    if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly)) {
      std::fprintf(stderr, "http_script: cannot read the certificate or key\n");
      return 2;
    }
    server.cert = QSslCertificate(c.readAll());
    const QByteArray keyPem = k.readAll();
    server.key = QSslKey(keyPem, QSsl::Ec);
    if (server.key.isNull())
      server.key = QSslKey(keyPem, QSsl::Rsa);
  }
  if (!server.listen(QHostAddress(QHostAddress::LocalHost), quint16(port))) {
    std::fprintf(stderr, "http_script: listen failed\n");
    return 1;
  }
  std::printf("PORT %d\n", int(server.serverPort()));
  std::fflush(stdout);

  for (int n = 0;; ++n) {
    if (!server.waitForNewConnection(-1))
      return 1;
    QTcpSocket *s = server.nextPendingConnection();
    if (!s)
      continue;
    if (auto *ssl = qobject_cast<QSslSocket *>(s))
      if (!ssl->isEncrypted() && !ssl->waitForEncrypted(10000)) {
        delete s;
        --n;
        continue;
      }
    if (n < conns.size()) {
      Connection c(s, logp, n + 1);
      c.run(conns.at(n));
    } else {
      s->abort();
    }
    delete s;
  }
}
