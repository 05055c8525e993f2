// Download of one large file from our file-server peer on loopback into
// memory, beside a raw TCP receive of the same bytes into a buffer faulted in
// the way the client faults its own (inside the timed part), and, as the
// weaker peer, the raw receive into a fresh buffer that faults page by page.
// Interleaved rounds; prints RESULT lines for bench/run.sh; asserts nothing.
//   bench_fssrv_download [--smoke] [--size MB] [--pairs N]

#include "bench/bench_kit.h"
#include "core/loader_globals.h"
#include "net/fclient.h"
#include "platform/allocator.h"
#include "platform/prefault.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Peak resident set since the last reset, in KiB.
long peakRssKb() {
  QFile f("/proc/self/status");
  if (!f.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &l : f.readAll().split('\n'))
    if (l.startsWith("VmHWM:"))
      return l.mid(6).trimmed().split(' ').value(0).toLong();
  return -1;
}

void resetPeakRss() {
  QFile f("/proc/self/clear_refs");
  if (f.open(QIODevice::WriteOnly))
    f.write("5");
}

QString peerPath() {
  QByteArray dir = qgetenv("TOLVAR_BUILD_DIR");
  if (!dir.isEmpty())
    return QString::fromLocal8Bit(dir) + "/tests/peers/fssrv_peer";
  return QCoreApplication::applicationDirPath() + "/../tests/peers/fssrv_peer";
}

// Raw receive: one thread sends the file over a plain socket, the caller
// receives it into one buffer of the file's size; with `prefault` the buffer
// is faulted in one call first, as the client faults the room it grows.
double rawTransfer(const QString &path, qint64 size, bool prefault, long *peakKb, long *calls) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  ::listen(ls, 1);
  socklen_t len = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr *>(&sa), &len);
  std::thread server([&] {
    int c = ::accept(ls, nullptr, nullptr);
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    QByteArray block(1 << 20, '\0');
    qint64 n;
    while ((n = f.read(block.data(), block.size())) > 0) {
      const char *p = block.constData();
      while (n > 0) {
        ssize_t s = ::send(c, p, size_t(n), MSG_NOSIGNAL);
        if (s <= 0)
          break;
        p += s;
        n -= s;
      }
    }
    ::close(c);
  });
  resetPeakRss();
  QElapsedTimer t;
  t.start();
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  char *buf = static_cast<char *>(malloc(size_t(size) + 1));
  if (prefault)
    platform::prefault(buf, size_t(size) + 1);
  qint64 got = 0;
  *calls = 0;
  while (got < size) {
    ssize_t n = ::recv(c, buf + got, size_t(size - got), 0);
    ++*calls;
    if (n <= 0)
      break;
    got += n;
  }
  const double secs = double(t.nsecsElapsed()) / 1e9;
  *peakKb = peakRssKb();
  free(buf);
  ::close(c);
  server.join();
  ::close(ls);
  if (got != size)
    fprintf(stderr, "raw transfer short: %lld of %lld\n", (long long)got, (long long)size);
  return secs;
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0); // lines reach a log file as they come
  platform::tuneAllocator();           // the client runs as inside the loader
  QCoreApplication app(argc, argv);
  qint64 mb = 300;
  int pairs = 1;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--smoke"))
      mb = 16;
    else if (!strcmp(argv[i], "--pairs") && i + 1 < argc)
      pairs = qMax(1, atoi(argv[++i]));
    else if (!strcmp(argv[i], "--size") && i + 1 < argc)
      mb = atoll(argv[++i]);
  }
  const qint64 size = mb * 1024 * 1024 + 1; // odd: the last packet carries a pad byte

  QTemporaryDir root;
  const QString file = root.filePath("big.bin");
  {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly))
      return 1;
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
      block[i] = char((i * 131) ^ (i >> 9));
    for (qint64 left = size; left > 0; left -= block.size())
      f.write(block.constData(), qMin<qint64>(left, block.size()));
  }

  QProcess peer;
  peer.start(peerPath(), {"--root", root.path()});
  if (!peer.waitForStarted(5000) || !peer.waitForReadyRead(5000)) {
    fprintf(stderr, "cannot start %s\n", qPrintable(peerPath()));
    return 1;
  }
  fssrv_port = peer.readAllStandardOutput().trimmed().toInt();
  servername = "127.0.0.1";

  long baseKb = 0;
  std::vector<double> ours, raw;
  const QString figure = QString("file-server client into memory, %1 MB").arg(mb);
  const char *fair = "raw recv into a buffer pre-faulted in the timed part";
  const char *weak = "weaker peer: raw recv into a fresh buffer";
  const double sizeMb = double(size) / (1024.0 * 1024.0);
  for (int pair = 0; pair < pairs; ++pair) {
    auto client = [&](double *secs, long *peakKb) {
      baseKb = peakRssKb();
      resetPeakRss();
      QElapsedTimer t;
      t.start();
      FClient client;
      int length = 0;
      char *data = client.get_file_in_memory("", "big.bin", &length);
      *secs = double(t.nsecsElapsed()) / 1e9;
      *peakKb = peakRssKb();
      const bool ok = data && length == size;
      free(data);
      client.disconnect();
      return ok;
    };
    double fsSecs = 0;
    long fsPeakKb = 0, rawPeakKb = 0, weakPeakKb = 0, rawCalls = 0, weakCalls = 0;
    double rawSecs = 0, weakSecs = 0;
    bool ok = true;
    // Odd rounds run the peers first: neither side always follows the other.
    if (pair % 2 == 0)
      ok = client(&fsSecs, &fsPeakKb);
    rawSecs = rawTransfer(file, size, true, &rawPeakKb, &rawCalls);
    weakSecs = rawTransfer(file, size, false, &weakPeakKb, &weakCalls);
    if (pair % 2 == 1)
      ok = client(&fsSecs, &fsPeakKb);
    if (!ok) {
      fprintf(stderr, "download failed\n");
      return 1;
    }
    ours.push_back(fsSecs);
    raw.push_back(rawSecs);
    bench::result("fssrv_download", "ours", fsSecs, fsPeakKb, size, "rate", figure, fair, ">=0.90");
    bench::result("fssrv_download", "peer", rawSecs, rawPeakKb, size, "rate", figure, fair,
                  ">=0.90");
    bench::result("fssrv_download.weak", "ours", fsSecs, fsPeakKb, size, "rate", figure, weak, "-");
    bench::result("fssrv_download.weak", "peer", weakSecs, weakPeakKb, size, "rate", figure, weak,
                  "-");
    printf("raw recv calls per MB: %.1f (pre-faulted), %.1f (fresh buffer)\n",
           double(rawCalls) / sizeMb, double(weakCalls) / sizeMb);
    printf("RSS above baseline and file size %6.1f MB (baseline %.1f MB)\n",
           (fsPeakKb - baseKb) / 1024.0 - sizeMb, baseKb / 1024.0);
  }
  peer.kill();
  peer.waitForFinished(2000);

  const double fsRate = sizeMb / bench::median(ours), rawRate = sizeMb / bench::median(raw);
  printf("file size          %10.1f MB\n", sizeMb);
  printf("file server        %10.1f MB/s (median of %d)\n", fsRate, pairs);
  printf("raw, pre-faulted   %10.1f MB/s (median of %d)\n", rawRate, pairs);
  printf("ratio to raw       %10.1f %%\n", 100.0 * fsRate / rawRate);
  return 0;
}
