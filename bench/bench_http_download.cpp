// Download throughput and peak memory of the HTTP engine against nginx on
// loopback, directly and through squid, beside curl on the same file.
//
//   bench_http_download [--smoke] [--mb N] [--pairs N]
//
// Prints one line per run: MB/s and the peak resident set during the run.
// Never asserts timings.

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

#include "net/http/qhttp.h"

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
  QCoreApplication app(argc, argv);
  qint64 mb = 256;
  int pairs = 0;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args.at(i) == QLatin1String("--smoke"))
      mb = 16;
    else if (args.at(i) == QLatin1String("--pairs") && i + 1 < args.size())
      pairs = args.at(++i).toInt();
    else if (args.at(i) == QLatin1String("--mb") && i + 1 < args.size())
      mb = args.at(++i).toLongLong();
  }
  const qint64 size = mb * 1024 * 1024;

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
  // The pairs of the summary table: engine into memory, curl into /dev/shm.
  for (int i = 0; i < pairs; ++i) {
    const Result e = engineDownload(nginx.port, 0, size);
    const Result c = curlDownload(nginx.port, 0, size, shm);
    if (!e.ok || !c.ok) {
      std::fprintf(stderr, "pair %d failed (engine %d, curl %d)\n", i, e.ok, c.ok);
      return 1;
    }
    std::printf("RESULT\thttp_download\tours\t%.6f\t%ld\t%lld\trate\tHTTP engine into memory\n",
                e.seconds, e.peakKb, (long long)size);
    std::printf("RESULT\thttp_download\tpeer\t%.6f\t%ld\t%lld\trate\tcurl into /dev/shm\n",
                c.seconds, c.peakKb, (long long)size);
  }
  return 0;
}
