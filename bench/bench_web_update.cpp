// A viewer update by the built loader over HTTPS from apache (Basic login),
// beside the streaming pipeline "curl | inflate | lbzip2 -d | tar -x" of the
// .qz form (until tar ends, and after sync -f), the limit "lbzip2 -d of the
// archive alone", and the weaker peers "curl .qz, inflate, tar -I lbzip2
// -xf" and "curl, tar xjf" (whole files on disk), in interleaved rounds.
// The loader runs twice a round: without a signing key and with one (the
// archive staged and its signature checked before it is unpacked).
// Prints RESULT lines for bench/run.sh; asserts nothing.
//   bench_web_update [--smoke] [--mb N] [--pairs N] [--xjf-pairs N]
//   bench_web_update --inflate IN OUT   (the peers' zlib step; "-": stdin/stdout)
// Runs in private network and mount namespaces (root): the loader's web
// template dials 127.0.0.1:443 and trusts the test CA only there.

#include "bench/update_round.h"
#include "tests/loader/fixtures/web_e2e.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <zlib.h>

namespace {

// The .qz form: a 4-byte big-endian length, then one zlib stream. Streams
// IN to OUT ("-": stdin, stdout) as the bytes come, read() by read(), the
// way a streaming filter does; 0 when the stream is whole and has that
// length.
int inflateFile(const char *in, const char *out) {
  const int src = std::string(in) == "-" ? 0 : ::open(in, O_RDONLY);
  const int dst = std::string(out) == "-" ? 1 : ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (src < 0 || dst < 0)
    return 2;
  static unsigned char ibuf[1 << 18], obuf[1 << 18];
  auto writeAll = [dst](const unsigned char *p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(dst, p, n);
      if (w <= 0)
        return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  };
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    return 3;
  unsigned char head[4];
  size_t headSeen = 0;
  unsigned long total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const ssize_t got = ::read(src, ibuf, sizeof ibuf);
    if (got <= 0)
      break;
    size_t skip = 0;
    while (headSeen < 4 && skip < size_t(got))
      head[headSeen++] = ibuf[skip++];
    z.next_in = ibuf + skip;
    z.avail_in = unsigned(size_t(got) - skip);
    // A full output buffer may leave output pending with no input left.
    do {
      z.next_out = obuf;
      z.avail_out = sizeof obuf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) { // no progress: needs the next read
        rc = Z_OK;
        break;
      }
      if (rc != Z_OK && rc != Z_STREAM_END)
        return 4;
      const size_t n = sizeof obuf - z.avail_out;
      total += n;
      if (!writeAll(obuf, n))
        return 5;
    } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  }
  inflateEnd(&z);
  const unsigned long expected =
      (unsigned long)head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
  return rc == Z_STREAM_END && headSeen == 4 && total == expected && ::close(dst) == 0 ? 0 : 6;
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0); // lines reach a log file as they come
  if (argc == 4 && QByteArray(argv[1]) == "--inflate")
    return inflateFile(argv[2], argv[3]);
  QCoreApplication app(argc, argv);
  bool smoke = false;
  qint64 mb = 100;
  int pairs = 1, xjfPairs = -1;
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--smoke")
      smoke = true;
    else if (QByteArray(argv[i]) == "--pairs" && i + 1 < argc)
      pairs = qMax(1, QByteArray(argv[++i]).toInt());
    else if (QByteArray(argv[i]) == "--xjf-pairs" && i + 1 < argc)
      xjfPairs = QByteArray(argv[++i]).toInt();
    else if (QByteArray(argv[i]) == "--mb" && i + 1 < argc)
      mb = QByteArray(argv[++i]).toLongLong();
  }
  const qint64 archiveTarget = smoke ? 5200000 : mb * 1000000;
  const QString build = bench::buildDir(app);

  QString why;
  const kit::TestCa *certs = webe2e::prepareTrustedLoopback(&why);
  if (!certs) {
    std::printf("skipped: %s\n", why.toUtf8().constData());
    return 0;
  }

  QTemporaryDir tmp;
  kit::WebSite site;
  kit::SiteOptions o;
  o.tlsPort = 443;
  o.password = "bench-pw-1";
  if (!site.start(o)) {
    std::fprintf(stderr, "apache does not start: %s\n", site.describe().toUtf8().constData());
    return 1;
  }
  const QString served = site.docRoot() + "/tolvar";
  const QByteArray keyLine = bench::makeSigningKey(tmp.path());
  if (keyLine.isEmpty())
    return 1;
  QByteArray out;
  if (!e2e::run(build + "/tools/pack_viewer",
                {"--viewer", bench::stampViewer(build), "--out", served, "--version", "1.0.0",
                 "--pad-kind", "text", "--min-bytes", QString::number(archiveTarget), "--qz",
                 "--sign", tmp.filePath("site.pem")},
                &out, 1800000)) {
    std::fprintf(stderr, "packing failed: %s\n", out.constData());
    return 1;
  }
  // apache reads them as its own user.
  for (const char *name :
       {"kalmiranrt.tar.bz2", "kalmiranrt.tar.bz2.qz", "kalmiranrt.tar.bz2.sig", "macversion.txt"})
    QFile::setPermissions(served + "/" + name, QFile::ReadOwner | QFile::WriteOwner |
                                                   QFile::ReadGroup | QFile::ReadOther);
  const QString archive = served + "/kalmiranrt.tar.bz2";
  const qint64 archiveBytes = QFileInfo(archive).size();

  const QString loader = tmp.filePath("tolvarloader"), base = tmp.filePath("cachebase");
  if (!e2e::tagLoaderCopy(loader,
                          "-netz template_https -s 127.0.0.1 -noiplookup -cachedir " + base)) {
    std::fprintf(stderr, "tagging failed\n");
    return 1;
  }
  const QByteArray settings = "download_password=bench-pw-1\nOPENGL=1\n";
  e2e::writeFile(tmp.filePath("etc-xdg/HalcyraPacs/TolvarViewer.ini"),
                 "[StartupSettings]\n" + settings);
  const QProcessEnvironment env = e2e::scratchEnvironment(tmp.path());
  const QProcessEnvironment signedEnv =
      bench::signedEnvironment(env, tmp.path(), settings, keyLine);
  const QString self = app.applicationFilePath(), unpack = tmp.filePath("peer");
  const QString what =
      QString("web update (.qz over HTTPS), %1 MB").arg(double(archiveBytes) / 1e6, 0, 'f', 0);
  std::printf("archive: %.1f MB (bzip2 of generated text) over HTTPS%s\n",
              double(archiveBytes) / 1e6, smoke ? ", smoke" : "");
  const QStringList curl = {"curl",          "-sSf", "--cacert",
                            certs->caFile(), "-u",   "download:bench-pw-1"};
  const QString qzUrl = "https://127.0.0.1/tolvar/kalmiranrt.tar.bz2.qz";
  const QString curlArgs = "curl -sSf --cacert \"$1\" -u download:bench-pw-1 -o ";
  const QString scripts[2] = {
      "cd \"$0\" && " + curlArgs + "a.qz " + qzUrl +
          " && \"$2\" --inflate a.qz kalmiranrt.tar.bz2 && tar -I lbzip2 -xf kalmiranrt.tar.bz2",
      "cd \"$0\" && " + curlArgs +
          "kalmiranrt.tar.bz2 https://127.0.0.1/tolvar/kalmiranrt.tar.bz2 && tar xjf "
          "kalmiranrt.tar.bz2"};
  const bench::UpdateBench b{"web_update_https",
                             what,
                             archiveBytes,
                             loader,
                             base,
                             env,
                             signedEnv,
                             tmp.path(),
                             archive,
                             unpack,
                             "curl | inflate | lbzip2 -d | tar -x",
                             {{curl + QStringList{qzUrl}},
                              {{self, "--inflate", "-", "-"}},
                              {{"lbzip2", "-d"}},
                              {{"tar", "-x", "-f", "-"}}}};
  const char *keys[2] = {"weak_lbzip2", "weak_xjf"};
  const char *names[2] = {"curl .qz, inflate, tar -I lbzip2 -xf", "curl, tar xjf"};
  for (int pair = 0; pair < pairs; ++pair) {
    std::vector<bench::WeakSpec> weak;
    // tar's own bzip2 is slow; its row may take fewer rounds.
    const int weakThisRound = xjfPairs < 0 || pair < xjfPairs ? 2 : 1;
    for (int k = 0; k < weakThisRound; ++k)
      weak.push_back({keys[k], names[k], [&, k](const QString &dir) {
                        return std::vector<bench::Stage>{
                            {{"/bin/sh", "-ec", scripts[k], dir, certs->caFile(), self}}};
                      }});
    if (!bench::updateRound(b, weak))
      return 1;
  }
  return 0;
}
