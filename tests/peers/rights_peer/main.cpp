// A stand-in for the rights server: one request, one reply per connection.
//
//   rights_peer [--listen ADDR] [--port P] [--reply TEXT] [options]
//
// Request: "42;" + body length in decimal + ";" + body; the body is a 4-byte
// big-endian length of the text followed by its zlib stream. Reply: a 4-byte
// little-endian body length and a body in the same form holding TEXT.
//
// Options that shape the reply:
//   --stored-size N  pad TEXT with filler lines so that the body, stored
//                    without compression, is exactly N bytes
//   --claim N        announce N as the body length instead of the real one
//   --body-hex HEX   send these bytes as the body
//   --cut K          send only the first K bytes of the reply, then close
//   --chunk N        send the reply in pieces of N bytes ...
//   --gap MS         ... with MS milliseconds between them
//   --silent         never answer; hold the connection until the client goes
//
// Standard output, one line each, flushed:
//   listening <port>
//   head <the request head>
//   request <hex of the uncompressed request text>
//   bad-request <why>
//   sent <bytes>

#include <QCoreApplication>
#include <QHostAddress>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <cstdio>
#include <functional>

namespace {

struct Options {
  QHostAddress listen{QHostAddress::LocalHost};
  int port = 0;
  QByteArray reply;
  qint64 storedSize = -1;
  qint64 claim = -1;
  bool rawBody = false;
  QByteArray body;
  qint64 cut = -1;
  int chunk = 0;
  int gapMs = 0;
  bool silent = false;
};

void out(const QByteArray &line) {
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr, "rights_peer: %s\n", why);
  std::exit(2);
}

QByteArray le32(quint32 v) {
  QByteArray b(4, '\0');
  for (int i = 0; i < 4; ++i)
    b[i] = char((v >> (8 * i)) & 0xff);
  return b;
}

// Text whose stored (level 0) compressed form is exactly `size` bytes.
QByteArray paddedToStoredSize(const QByteArray &text, qint64 size) {
  auto make = [&](qint64 length) {
    QByteArray t = text;
    while (t.size() < length) {
      t += '\n';
      const int line = int(qMin<qint64>(900, length - t.size()));
      t += QByteArray(line, '#');
    }
    return t;
  };
  qint64 length = qMax<qint64>(text.size(), size - 64);
  for (int round = 0; round < 50; ++round) {
    const QByteArray t = make(length);
    const qint64 got = qCompress(t, 0).size();
    if (got == size)
      return t;
    length += size - got;
    if (length < text.size())
      break;
  }
  usage("cannot reach the stored size");
}

// Reads until `pred` holds or the client stops sending for 5 s.
bool readUntil(QTcpSocket &s, QByteArray &buffer, const std::function<bool()> &pred) {
  while (!pred()) {
    if (s.bytesAvailable() == 0 && !s.waitForReadyRead(5000))
      return false;
    buffer += s.readAll();
  }
  return true;
}

void serve(QTcpSocket &s, const Options &o) {
  QByteArray in;
  // Head: two numbers, each ended by ';'.
  if (!readUntil(s, in, [&] { return in.count(';') >= 2 || in.size() > 32; })) {
    out("bad-request no head");
    return;
  }
  const int first = in.indexOf(';');
  const int second = in.indexOf(';', first + 1);
  if (second < 0) {
    out("bad-request head too long");
    return;
  }
  const QByteArray head = in.left(second + 1);
  out("head " + head);
  bool ok = false;
  const int length = in.mid(first + 1, second - first - 1).toInt(&ok);
  if (in.left(first) != "42" || !ok || length < 0 || length > 10000000) {
    out("bad-request head " + head);
    return;
  }
  in.remove(0, second + 1);
  if (!readUntil(s, in, [&] { return in.size() >= length; })) {
    out("bad-request short body");
    return;
  }
  const QByteArray text = qUncompress(in.left(length));
  if (text.isEmpty() && length > 0) {
    out("bad-request body does not uncompress");
    return;
  }
  out("request " + text.toHex());

  if (o.silent) {
    while (s.state() == QAbstractSocket::ConnectedState)
      s.waitForReadyRead(1000), s.readAll();
    return;
  }

  QByteArray body = o.body;
  if (!o.rawBody) {
    if (o.storedSize >= 0)
      body = qCompress(paddedToStoredSize(o.reply, o.storedSize), 0);
    else
      body = qCompress(o.reply);
  }
  QByteArray frame = le32(o.claim >= 0 ? quint32(o.claim) : quint32(body.size())) + body;
  if (o.cut >= 0)
    frame.truncate(int(qMin<qint64>(o.cut, frame.size())));

  const int step = o.chunk > 0 ? o.chunk : frame.size();
  qint64 sent = 0;
  for (int at = 0; at < frame.size(); at += step) {
    if (at > 0 && o.gapMs > 0) {
      s.waitForBytesWritten(1000);
      QThread::msleep(ulong(o.gapMs));
    }
    sent += s.write(frame.mid(at, step));
    s.flush();
  }
  s.waitForBytesWritten(5000);
  out("sent " + QByteArray::number(sent));
  // Let the client read everything before the connection ends.
  s.disconnectFromHost();
  if (s.state() != QAbstractSocket::UnconnectedState)
    s.waitForDisconnected(5000);
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  Options o;
  for (int i = 1; i < args.size(); ++i) {
    const QString &a = args[i];
    if (a == "--silent") {
      o.silent = true;
      continue;
    }
    if (i + 1 >= args.size())
      usage("option without value");
    const QString v = args[++i];
    if (a == "--listen")
      o.listen = QHostAddress(v);
    else if (a == "--port")
      o.port = v.toInt();
    else if (a == "--reply")
      o.reply = v.toUtf8();
    else if (a == "--stored-size")
      o.storedSize = v.toLongLong();
    else if (a == "--claim")
      o.claim = v.toLongLong();
    else if (a == "--body-hex")
      o.rawBody = true, o.body = QByteArray::fromHex(v.toLatin1());
    else if (a == "--cut")
      o.cut = v.toLongLong();
    else if (a == "--chunk")
      o.chunk = v.toInt();
    else if (a == "--gap")
      o.gapMs = v.toInt();
    else
      usage("unknown option");
  }

  QTcpServer server;
  if (!server.listen(o.listen, quint16(o.port)))
    usage(qPrintable("cannot listen: " + server.errorString()));
  out("listening " + QByteArray::number(server.serverPort()));
  for (;;) {
    if (!server.waitForNewConnection(-1))
      return 1;
    while (QTcpSocket *s = server.nextPendingConnection()) {
      serve(*s, o);
      s->abort();
      delete s;
    }
  }
}
