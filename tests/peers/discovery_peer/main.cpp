// A stand-in for the archive servers that answer the discovery broadcast.
//
//   discovery_peer --port P [--listen ADDR]... [--server ADDR=TEXT]...
//                  [--delay ADDR=MS] [--repeat ADDR=N] [--share 1]
//
// Every address given (listen or server) gets a UDP socket bound to it on
// port P. A request (the single byte 0x05) that reaches a listen address
// stands for a broadcast: every server answers it. A request that reaches a
// server's own address is answered by that server alone. A server answers
// from its own socket to the request's sender, after its delay (ms, default
// 0), N times (default 1). TEXT beginning with "hex:" is given in hex.
// Sockets take their address exclusively, so two peers never share a port
// unnoticed; "--share 1" lets a wildcard listen address and a server address
// share the port (only inside a private network namespace).
//
// Standard output, one line each, flushed:
//   ready
//   recv <local address> <sender address>:<sender port> <hex of the datagram>
//   answer <server address>

#include <QCoreApplication>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>
#include <cstdio>

namespace {

struct Server {
  QByteArray answer;
  int delayMs = 0;
  int repeat = 1;
};

void out(const QByteArray &line) {
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void usage(const char *why) {
  std::fprintf(stderr, "discovery_peer: %s\n", why);
  std::exit(2);
}

bool splitPair(const QString &arg, QString &key, QString &value) {
  const int eq = arg.indexOf('=');
  if (eq <= 0)
    return false;
  key = arg.left(eq);
  value = arg.mid(eq + 1);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();

  int port = -1;
  bool share = false;
  QStringList listen;
  QStringList order; // servers in the order given
  QHash<QString, Server> servers;
  for (int i = 1; i < args.size(); ++i) {
    const QString &a = args[i];
    if (i + 1 >= args.size())
      usage("option without value");
    const QString v = args[++i];
    QString key, value;
    if (a == "--port") {
      port = v.toInt();
    } else if (a == "--share") {
      share = v == "1";
    } else if (a == "--listen") {
      listen << v;
    } else if (a == "--server") {
      if (!splitPair(v, key, value))
        usage("--server needs ADDR=TEXT");
      Server &s = servers[key];
      s.answer =
          value.startsWith("hex:") ? QByteArray::fromHex(value.mid(4).toLatin1()) : value.toUtf8();
      if (!order.contains(key))
        order << key;
    } else if (a == "--delay" || a == "--repeat") {
      if (!splitPair(v, key, value) || !servers.contains(key))
        usage("--delay/--repeat need ADDR=N of a server given before");
      (a == "--delay" ? servers[key].delayMs : servers[key].repeat) = value.toInt();
    } else {
      usage("unknown option");
    }
  }
  if (port <= 0 || port > 65535)
    usage("--port needed");

  QHash<QString, QUdpSocket *> sockets;
  QStringList all = listen + order;
  for (const QString &addr : all) {
    if (sockets.contains(addr))
      continue;
    auto *s = new QUdpSocket(&app);
    if (!s->bind(QHostAddress(addr), quint16(port),
                 share ? QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint
                       : QUdpSocket::DontShareAddress))
      usage(qPrintable("cannot bind " + addr + ": " + s->errorString()));
    sockets.insert(addr, s);
  }

  auto answer = [&](const QString &server, const QHostAddress &to, quint16 toPort) {
    const Server &s = servers[server];
    QTimer::singleShot(s.delayMs, &app, [&, server, to, toPort]() {
      const Server &s = servers[server];
      for (int n = 0; n < s.repeat; ++n)
        sockets[server]->writeDatagram(s.answer, to, toPort);
      out("answer " + server.toLatin1());
    });
  };

  for (auto it = sockets.begin(); it != sockets.end(); ++it) {
    const QString local = it.key();
    QUdpSocket *s = it.value();
    QObject::connect(s, &QUdpSocket::readyRead, &app, [&, local, s]() {
      while (s->hasPendingDatagrams()) {
        QByteArray d(int(qMax<qint64>(s->pendingDatagramSize(), 0)), '\0');
        QHostAddress from;
        quint16 fromPort = 0;
        const qint64 n = s->readDatagram(d.data(), d.size(), &from, &fromPort);
        if (n < 0)
          continue;
        d.resize(int(n));
        bool ok = false;
        const QHostAddress sender(from.toIPv4Address(&ok));
        out("recv " + local.toLatin1() + " " + (ok ? sender : from).toString().toLatin1() + ":" +
            QByteArray::number(fromPort) + " " + d.toHex());
        if (d != QByteArray(1, '\x05'))
          continue;
        if (listen.contains(local)) {
          for (const QString &server : order)
            answer(server, from, fromPort);
        } else if (servers.contains(local)) {
          answer(local, from, fromPort);
        }
      }
    });
  }

  out("ready");
  return app.exec();
}
