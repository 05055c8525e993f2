// Download throughput and peak memory of the HTTP engine against nginx on
// loopback, directly and through squid, beside a raw GET of the same file
// into a buffer advised and faulted as the engine's (the fair peer), curl -o
// /dev/null (the transport's ceiling: no body kept) and curl into /dev/shm
// (a weaker peer: tmpfs faults page by page).
//
//   bench_http_download [--smoke] [--mb N] [--pairs N]
//
// Prints one line per run: MB/s and the peak resident set during the run,
// then RESULT lines for bench/run.sh. Never asserts timings.

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/bench_kit.h"
#include "net/http/qhttp.h"
#include "net/http/qhttp_p.h"
#include "platform/allocator.h"
#include "platform/prefault.h"

#include "tests/kit/real_peers.h"

namespace {

// Peak resident set of this process since the last reset, in kB.
long peakRssKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith("VmHWM:"))
      return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

void resetPeakRss() {
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  if (f.open(QIODevice::WriteOnly))
    f.write("5");
}

long baselineRssKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

struct Result {
  bool ok = false;
  qint64 bytes = 0;
  double seconds = 0;
  long peakKb = 0;
  long baseKb = 0;
};

// Into the engine's own buffer (read at the end), or into a QBuffer as a
// destination device.
Result engineDownload(quint16 port, quint16 proxyPort, qint64 expected, bool device = false) {
  Result r;
  QHttp http;
  if (proxyPort)
    http.setProxy(QStringLiteral("127.0.0.1"), proxyPort);
  http.setHost(QStringLiteral("127.0.0.1"), port);
  QBuffer sink;
  QByteArray body;
  bool finished = false, failed = false;
  QObject::connect(&http, &QHttp::done, [&](bool err) {
    failed = err;
    finished = true;
  });
  QObject::connect(&http, &QHttp::requestFinished, [&](int, bool err) {
    if (!err && http.bytesAvailable() > 0)
      body = http.readAll();
  });
  r.baseKb = baselineRssKb();
  resetPeakRss();
  QElapsedTimer t;
  t.start();
  http.get(QStringLiteral("/bench.bin"), device ? &sink : nullptr);
  while (!finished)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  r.seconds = t.nsecsElapsed() / 1e9;
  r.peakKb = peakRssKb();
  if (device)
    body = sink.data();
  r.bytes = body.size();
  r.ok = !failed && body.size() == expected;
  return r;
}

// curl writing to `out`: /dev/null, or a file in /dev/shm (into memory).
Result curlDownload(quint16 port, quint16 proxyPort, qint64 expected, const QString &out) {
  Result r;
  QStringList args{QStringLiteral("-s"), QStringLiteral("-o"), out, QStringLiteral("-w"),
                   QStringLiteral("%{size_download} %{time_total}")};
  if (proxyPort)
    args << QStringLiteral("-x") << QStringLiteral("http://127.0.0.1:%1").arg(proxyPort);
  else
    args << QStringLiteral("--noproxy") << QStringLiteral("*");
  args << QStringLiteral("http://127.0.0.1:%1/bench.bin").arg(port);
  QProcess p;
  p.start(QStringLiteral("curl"), args);
  if (!p.waitForStarted(5000) || !p.waitForFinished(600000))
    return r;
  const QList<QByteArray> fields = p.readAllStandardOutput().trimmed().split(' ');
  r.bytes = fields.value(0).toLongLong();
  r.seconds = fields.value(1).toDouble();
  // curl is the only kind of child this program has waited for: this is the
  // largest peak of the curl runs so far.
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  r.peakKb = ru.ru_maxrss;
  r.ok = p.exitCode() == 0 && r.bytes == expected;
  if (out != QLatin1String("/dev/null"))
    QFile::remove(out);
  return r;
}

// A raw GET over a plain socket, the response read into one buffer that is
// advised and faulted in first (inside the timed part) the way the engine
// treats the room it grows; the body is complete when Content-Length bytes
// followed the header.
Result rawGet(quint16 port, qint64 expected) {
  Result r;
  r.baseKb = baselineRssKb();
  resetPeakRss();
  QElapsedTimer t;
  t.start();
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (::connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(c);
    return r;
  }
  const QByteArray request =
      "GET /bench.bin HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
      "\r\nConnection: close\r\n\r\n";
  if (::send(c, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size()) {
    ::close(c);
    return r;
  }
  const size_t room = size_t(expected) + 64 * 1024;
  char *buf = static_cast<char *>(malloc(room));
  // The engine's treatment of a grown body room, over the whole buffer.
  qhttpAdviseLargeBlock(buf);
  platform::prefault(buf, room);
  size_t got = 0, bodyAt = 0;
  qint64 length = -1;
  while (got < room) {
    const ssize_t n = ::recv(c, buf + got, room - got, 0);
    if (n <= 0)
      break;
    got += size_t(n);
    if (length < 0) {
      const char *end = static_cast<const char *>(memmem(buf, got, "\r\n\r\n", 4));
      if (!end)
        continue;
      bodyAt = size_t(end - buf) + 4;
      const char *cl = static_cast<const char *>(memmem(buf, bodyAt, "Content-Length:", 15));
      if (!cl)
        break;
      length = atoll(cl + 15);
    }
    if (length >= 0 && got >= bodyAt + size_t(length))
      break;
  }
  r.seconds = t.nsecsElapsed() / 1e9;
  r.peakKb = peakRssKb();
  r.bytes = length >= 0 && got >= bodyAt ? qint64(got - bodyAt) : 0;
  r.ok = length == expected && r.bytes == expected;
  free(buf);
  ::close(c);
  return r;
}

void print(const char *what, const Result &r, qint64 size) {
  const double mb = size / (1024.0 * 1024.0);
  if (!r.ok) {
    std::printf("%-30s FAILED (%lld of %lld bytes)\n", what, (long long)r.bytes, (long long)size);
    return;
  }
  std::printf("%-30s %8.1f MB/s  %7.3f s  peak RSS %7.1f MB", what,
              r.seconds > 0 ? mb / r.seconds : 0.0, r.seconds, r.peakKb / 1024.0);
  if (r.baseKb > 0)
    std::printf("  (%.1f MB above the %.1f MB before, body %.1f MB)",
                (r.peakKb - r.baseKb) / 1024.0, r.baseKb / 1024.0, mb);
  std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0); // lines reach a log file as they come
  platform::tuneAllocator();           // the client runs as inside the loader
  QCoreApplication app(argc, argv);
  qint64 mb = 256;
  int pairs = -1;
  bool smoke = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args.at(i) == QLatin1String("--smoke")) {
      smoke = true;
      mb = 16;
    } else if (args.at(i) == QLatin1String("--pairs") && i + 1 < args.size())
      pairs = args.at(++i).toInt();
    else if (args.at(i) == QLatin1String("--mb") && i + 1 < args.size())
      mb = args.at(++i).toLongLong();
  }
  const qint64 size = mb * 1024 * 1024;
  if (pairs < 0)
    pairs = smoke ? 1 : 0; // the smoke runs one round too

  kit::Nginx nginx;
  if (!nginx.start() || !nginx.addPatternFile(QStringLiteral("bench.bin"), size)) {
    std::fprintf(stderr, "nginx: %s\n", qPrintable(nginx.describe()));
    return 1;
  }
  kit::Squid squid;
  const bool haveSquid = squid.start();
  if (!haveSquid)
    std::fprintf(stderr, "squid did not start, proxy runs skipped: %s\n",
                 qPrintable(squid.describe()));

  std::printf("download of %lld MB from nginx on 127.0.0.1\n", (long long)mb);
  const QString shm = QStringLiteral("/dev/shm/bench_http_download.%1").arg(getpid());
  print("curl direct to /dev/null", curlDownload(nginx.port, 0, size, QStringLiteral("/dev/null")),
        size);
  print("curl direct to /dev/shm", curlDownload(nginx.port, 0, size, shm), size);
  if (haveSquid)
    print("curl via squid to /dev/shm", curlDownload(nginx.port, squid.port, size, shm), size);
  // The first large download of a process pays for fresh pages from the
  // system (expensive on virtual machines); shown apart from the others.
  print("engine first run, cold pages", engineDownload(nginx.port, 0, size), size);
  print("engine direct into memory", engineDownload(nginx.port, 0, size), size);
  print("engine direct into a QBuffer", engineDownload(nginx.port, 0, size, true), size);
  if (haveSquid)
    print("engine via squid into memory", engineDownload(nginx.port, squid.port, size), size);
  print("raw GET, pre-faulted buffer", rawGet(nginx.port, size), size);
  // The rounds of the summary table, in a balanced order: over four rounds
  // each of the four runs once right after each other one. A plain rotation
  // would put the engine after the curl into /dev/shm three rounds in four
  // and the raw GET almost never, and the pages that curl's file gives back
  // are the costly ones to take again on a virtual machine.
  static const int order[4][4] = {{0, 1, 3, 2}, {1, 2, 0, 3}, {2, 3, 1, 0}, {3, 0, 2, 1}};
  const QString figure = QString("HTTP engine into memory, %1 MB").arg(mb);
  const char *fair = "raw GET into a buffer pre-faulted in the timed part";
  const char *ceiling = "transport ceiling: curl -o /dev/null";
  const char *weak = "weaker peer: curl into /dev/shm";
  for (int i = 0; i < pairs; ++i) {
    Result e, g, n, m;
    for (int k = 0; k < 4; ++k) {
      switch (order[i % 4][k]) {
      case 0:
        e = engineDownload(nginx.port, 0, size);
        break;
      case 1:
        g = rawGet(nginx.port, size);
        break;
      case 2:
        n = curlDownload(nginx.port, 0, size, QStringLiteral("/dev/null"));
        break;
      default:
        m = curlDownload(nginx.port, 0, size, shm);
        break;
      }
    }
    if (!e.ok || !g.ok || !n.ok || !m.ok) {
      std::fprintf(stderr, "round %d failed (engine %d, raw GET %d, curl %d, curl /dev/shm %d)\n",
                   i, e.ok, g.ok, n.ok, m.ok);
      return 1;
    }
    auto row = [&](const char *key, const Result &peer, const char *name, const char *guard) {
      bench::result(key, "ours", e.seconds, e.peakKb, size, "rate", figure, name, guard);
      bench::result(key, "peer", peer.seconds, peer.peakKb, size, "rate", figure, name, guard);
    };
    row("http_download", g, fair, ">=0.90");
    row("http_download.ceiling", n, ceiling, "-");
    row("http_download.weak", m, weak, "-");
  }
  return 0;
}
