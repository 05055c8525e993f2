// A viewer update by the built loader over HTTPS from apache (Basic login),
// beside the baselines "curl the .qz form, inflate it, tar -I lbzip2 -xf"
// and "curl the plain archive, tar xjf", in interleaved rounds. Prints wall
// time and peak RSS of each and their ratios; asserts nothing.
//   bench_web_update [--smoke] [--mb N] [--pairs N]
//   bench_web_update --inflate IN OUT   (the baseline's zlib step)
// Runs in private network and mount namespaces (root): the loader's web
// template dials 127.0.0.1:443 and trusts the test CA only there.

#include "bench/update_round.h"
#include "tests/loader/fixtures/web_e2e.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <zlib.h>

namespace {

// The .qz form: a 4-byte big-endian length, then one zlib stream. Streams
// IN to OUT in pieces; 0 when the stream is whole and has that length.
int inflateFile(const char *in, const char *out) {
  FILE *src = std::fopen(in, "rb"), *dst = std::fopen(out, "wb");
  unsigned char head[4];
  if (!src || !dst || std::fread(head, 1, 4, src) != 4)
    return 2;
  const unsigned long expected =
      (unsigned long)head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
  z_stream z{};
  if (inflateInit(&z) != Z_OK)
    return 3;
  static unsigned char ibuf[1 << 18], obuf[1 << 20];
  unsigned long total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.avail_in = unsigned(std::fread(ibuf, 1, sizeof ibuf, src));
    if (z.avail_in == 0)
      break;
    z.next_in = ibuf;
    do {
      z.next_out = obuf;
      z.avail_out = sizeof obuf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END)
        return 4;
      const size_t n = sizeof obuf - z.avail_out;
      total += n;
      if (std::fwrite(obuf, 1, n, dst) != n)
        return 5;
    } while (z.avail_in > 0 && rc != Z_STREAM_END);
  }
  inflateEnd(&z);
  std::fclose(src);
  return rc == Z_STREAM_END && total == expected && std::fclose(dst) == 0 ? 0 : 6;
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
  QByteArray out;
  if (!e2e::run(build + "/tools/pack_viewer",
                {"--viewer", build + "/tests/peers/fake_viewer", "--out", served, "--version",
                 "1.0.0", "--pad-kind", "text", "--min-bytes", QString::number(archiveTarget),
                 "--qz"},
                &out, 1800000)) {
    std::fprintf(stderr, "packing failed: %s\n", out.constData());
    return 1;
  }
  // apache reads them as its own user.
  for (const char *name : {"kalmiranrt.tar.bz2", "kalmiranrt.tar.bz2.qz", "macversion.txt"})
    QFile::setPermissions(served + "/" + name, QFile::ReadOwner | QFile::WriteOwner |
                                                   QFile::ReadGroup | QFile::ReadOther);
  const qint64 archiveBytes = QFileInfo(served + "/kalmiranrt.tar.bz2").size();

  const QString loader = tmp.filePath("tolvarloader"), base = tmp.filePath("cachebase");
  if (!e2e::tagLoaderCopy(loader,
                          "-netz template_https -s 127.0.0.1 -noiplookup -cachedir " + base)) {
    std::fprintf(stderr, "tagging failed\n");
    return 1;
  }
  e2e::writeFile(tmp.filePath("etc-xdg/HalcyraPacs/TolvarViewer.ini"),
                 "[StartupSettings]\ndownload_password=bench-pw-1\nOPENGL=1\n");
  const QProcessEnvironment env = e2e::scratchEnvironment(tmp.path());
  const double archiveMb = double(archiveBytes) / 1e6;
  std::printf("archive: %.1f MB (bzip2 of generated text) over HTTPS%s\n", archiveMb,
              smoke ? ", smoke" : "");
  std::printf("%-44s %10s %14s\n", "", "wall s", "peak RSS MB");
  const QString curl = "curl -sSf --cacert \"$1\" -u download:bench-pw-1 -o ";
  const QString scripts[2] = {
      "cd \"$0\" && " + curl +
          "a.qz https://127.0.0.1/tolvar/kalmiranrt.tar.bz2.qz && \"$2\" --inflate a.qz "
          "kalmiranrt.tar.bz2 && tar -I lbzip2 -xf kalmiranrt.tar.bz2",
      "cd \"$0\" && " + curl +
          "kalmiranrt.tar.bz2 https://127.0.0.1/tolvar/kalmiranrt.tar.bz2 && tar xjf "
          "kalmiranrt.tar.bz2"};
  for (int pair = 0; pair < pairs; ++pair) {
    e2e::LoaderRun r, b[2];
    // tar's own bzip2 is slow; its weaker row may take fewer rounds.
    const int peersThisRound = xjfPairs < 0 || pair < xjfPairs ? 2 : 1;
    if (!bench::runUpdateRound(
            loader, base, env, tmp, peersThisRound, 1800000,
            [&](int k, const QString &unpack) {
              return e2e::runLoader(
                  "/bin/sh",
                  {"-ec", scripts[k], unpack, certs->caFile(), app.applicationFilePath()}, env,
                  tmp.filePath("baseline.json"), false, {}, nullptr, e2e::Keyboard::Return,
                  1800000);
            },
            &r, b))
      return 1;
    std::printf("%-44s %10.2f %14.1f\n", "loader: version, fetch .qz, install", r.wallMs / 1000.0,
                r.peakRssKb / 1024.0);
    std::printf("%-44s %10.2f %14.1f\n", "baseline: curl .qz, inflate, tar -I lbzip2 -xf",
                b[0].wallMs / 1000.0, b[0].peakRssKb / 1024.0);
    if (peersThisRound > 1)
      std::printf("%-44s %10.2f %14.1f\n", "baseline: curl, then tar xjf", b[1].wallMs / 1000.0,
                  b[1].peakRssKb / 1024.0);
    std::printf("ratio loader/lbzip2 baseline wall: %.2f (target at most 1.0)\n",
                double(r.wallMs) / double(qMax<qint64>(1, b[0].wallMs)));
    std::printf("loader peak RSS / archive: %.2f\n", r.peakRssKb * 1024.0 / double(archiveBytes));
    const char *keys[2] = {"web_update_https", "web_update_https_xjf"};
    const char *peers[2] = {"curl .qz, inflate, tar -I lbzip2 -xf", "curl, tar xjf"};
    for (int k = 0; k < peersThisRound; ++k) {
      std::printf("RESULT\t%s\tours\t%.3f\t%ld\t%lld\ttime\tweb update (.qz over HTTPS)\n", keys[k],
                  r.wallMs / 1000.0, r.peakRssKb, (long long)archiveBytes);
      std::printf("RESULT\t%s\tpeer\t%.3f\t%ld\t%lld\ttime\t%s\n", keys[k], b[k].wallMs / 1000.0,
                  b[k].peakRssKb, (long long)archiveBytes, peers[k]);
    }
  }
  return 0;
}
