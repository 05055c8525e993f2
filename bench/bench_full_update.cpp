// A full viewer update with the built loader against our file server, beside
// the baselines "fetch the same bytes, then tar -I lbzip2 -xf" and "..., then
// tar xjf", in interleaved rounds. Prints wall time and peak RSS of each and
// their ratios; asserts nothing.
//   bench_full_update [--smoke] [--mb N] [--pairs N]
// The archive holds generated text that bzip2 compresses about as well as a
// program bundle; --smoke uses one just above the loader's minimum size.

#include "bench/update_round.h"
#include "core/loader_globals.h"
#include "net/fclient.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

// The baseline child: the archive into memory, written out, unpacked by tar
// (with lbzip2, or tar's own bzip2).
int baseline(const char *dir, bool lbzip2) {
  if (chdir(dir) != 0)
    return 2;
  servername = "127.0.0.1";
  FClient client;
  int length = 0;
  char *data = client.get_file_in_memory("/srv/www/htdocs", "kalmiranrt.tar.bz2", &length);
  if (!data)
    return 3;
  FILE *f = fopen("kalmiranrt.tar.bz2", "wb");
  const bool ok = f && fwrite(data, 1, size_t(length), f) == size_t(length) && fclose(f) == 0;
  free(data);
  if (!ok)
    return 4;
  return system(lbzip2 ? "tar -I lbzip2 -xf kalmiranrt.tar.bz2" : "tar xjf kalmiranrt.tar.bz2") == 0
             ? 0
             : 5;
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0); // lines reach a log file as they come
  QCoreApplication app(argc, argv);
  if (argc == 3 && QByteArray(argv[1]) == "--baseline")
    return baseline(argv[2], false);
  if (argc == 3 && QByteArray(argv[1]) == "--baseline-lbzip2")
    return baseline(argv[2], true);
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
  bench::enterPrivateNetwork();

  QTemporaryDir tmp;
  const QString server = tmp.filePath("server"), htdocs = server + "/srv/www/htdocs";
  QByteArray out;
  if (!e2e::run(build + "/tools/pack_viewer",
                {"--viewer", build + "/tests/peers/fake_viewer", "--out", htdocs, "--version",
                 "1.0.0", "--pad-kind", "text", "--min-bytes", QString::number(archiveTarget)},
                &out)) {
    std::fprintf(stderr, "packing failed: %s\n", out.constData());
    return 1;
  }
  const qint64 archiveBytes = QFileInfo(htdocs + "/kalmiranrt.tar.bz2").size();
  e2e::Peer peer;
  if (!peer.start(server, tmp.path())) {
    std::fprintf(stderr, "the file-server peer does not start on 127.0.0.1:5798\n");
    return 1;
  }

  const QString loader = tmp.filePath("tolvarloader"), base = tmp.filePath("cachebase");
  if (!e2e::tagLoaderCopy(loader, "-netz localhost -noiplookup -cachedir " + base)) {
    std::fprintf(stderr, "tagging failed\n");
    return 1;
  }
  const QProcessEnvironment env = e2e::scratchEnvironment(tmp.path());
  const double archiveMb = double(archiveBytes) / 1e6;
  std::printf("archive: %.1f MB (bzip2 of generated text)%s\n", archiveMb, smoke ? ", smoke" : "");
  std::printf("%-38s %10s %14s\n", "", "wall s", "peak RSS MB");
  for (int pair = 0; pair < pairs; ++pair) {
    e2e::LoaderRun r, b[2];
    // tar's own bzip2 is slow; its weaker row may take fewer rounds.
    const int peersThisRound = xjfPairs < 0 || pair < xjfPairs ? 2 : 1;
    if (!bench::runUpdateRound(
            loader, base, env, tmp, peersThisRound, 600000,
            [&](int k, const QString &unpack) {
              return e2e::runLoader(app.applicationFilePath(),
                                    {k == 0 ? "--baseline-lbzip2" : "--baseline", unpack}, env,
                                    tmp.filePath("baseline.json"), false, {}, nullptr,
                                    e2e::Keyboard::Return, 600000);
            },
            &r, b))
      return 1;
    std::printf("%-38s %10.2f %14.1f\n", "loader: version, fetch, install", r.wallMs / 1000.0,
                r.peakRssKb / 1024.0);
    std::printf("%-38s %10.2f %14.1f\n", "baseline: fetch, then tar -I lbzip2 -xf",
                b[0].wallMs / 1000.0, b[0].peakRssKb / 1024.0);
    if (peersThisRound > 1)
      std::printf("%-38s %10.2f %14.1f\n", "baseline: fetch, then tar xjf", b[1].wallMs / 1000.0,
                  b[1].peakRssKb / 1024.0);
    std::printf("ratio loader/lbzip2 baseline wall: %.2f (target at most 1.0)\n",
                double(r.wallMs) / double(qMax<qint64>(1, b[0].wallMs)));
    std::printf("loader peak RSS / archive: %.2f\n", r.peakRssKb * 1024.0 / double(archiveBytes));
    const char *keys[2] = {"full_update_fssrv", "full_update_fssrv_xjf"};
    const char *peers[2] = {"fetch, tar -I lbzip2 -xf", "fetch, tar xjf"};
    for (int k = 0; k < peersThisRound; ++k) {
      std::printf("RESULT\t%s\tours\t%.3f\t%ld\t%lld\ttime\tfull update over the file "
                  "server\n",
                  keys[k], r.wallMs / 1000.0, r.peakRssKb, (long long)archiveBytes);
      std::printf("RESULT\t%s\tpeer\t%.3f\t%ld\t%lld\ttime\t%s\n", keys[k], b[k].wallMs / 1000.0,
                  b[k].peakRssKb, (long long)archiveBytes, peers[k]);
    }
  }
  return 0;
}
