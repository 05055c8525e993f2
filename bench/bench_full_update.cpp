// A full viewer update with the built loader against our file server, beside
// the streaming pipeline "fetch | lbzip2 -d | tar -x" (until tar ends, and
// after sync -f), the limit "lbzip2 -d of the archive alone", and the weaker
// peers "fetch, then tar -I lbzip2 -xf" and "fetch, then tar xjf", in
// interleaved rounds. The loader runs twice a round: without a signing key
// (tar unpacks the stream) and with one (the archive is staged, its
// signature checked, then unpacked from the staged file). Prints RESULT
// lines for bench/run.sh; asserts nothing.
//   bench_full_update [--smoke] [--mb N] [--pairs N] [--xjf-pairs N]
//   bench_full_update --fetch DIR NAME   (the pipeline's fetch: to stdout)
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

// The file from the file server, written to stdout as the packets arrive.
int fetchToStdout(const char *dir, const char *name) {
  servername = "127.0.0.1";
  QFile out;
  if (!out.open(1, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
    return 2;
  FClient client;
  return client.get_file(dir, name, &out) == 0 ? 0 : 3;
}

// The weaker peers: the archive into memory, written out, then unpacked by
// tar (with lbzip2, or tar's own bzip2).
int fetchThenTar(const char *dir, bool lbzip2) {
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
  if (argc == 4 && QByteArray(argv[1]) == "--fetch")
    return fetchToStdout(argv[2], argv[3]);
  if (argc == 3 && QByteArray(argv[1]) == "--baseline")
    return fetchThenTar(argv[2], false);
  if (argc == 3 && QByteArray(argv[1]) == "--baseline-lbzip2")
    return fetchThenTar(argv[2], true);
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
  const QByteArray keyLine = bench::makeSigningKey(tmp.path());
  if (keyLine.isEmpty())
    return 1;
  e2e::Peer peer;
  if (!bench::serveViewer(peer, build, server, tmp.path(),
                          {"--viewer", bench::stampViewer(build), "--version", "1.0.0",
                           "--pad-kind", "text", "--min-bytes", QString::number(archiveTarget),
                           "--sign", tmp.filePath("site.pem")},
                          1800000))
    return 1;
  const QString archive = htdocs + "/kalmiranrt.tar.bz2";
  const qint64 archiveBytes = QFileInfo(archive).size();

  const QString loader = tmp.filePath("tolvarloader"), base = tmp.filePath("cachebase");
  if (!e2e::tagLoaderCopy(loader, "-netz localhost -noiplookup -cachedir " + base)) {
    std::fprintf(stderr, "tagging failed\n");
    return 1;
  }
  const QProcessEnvironment env = e2e::scratchEnvironment(tmp.path());
  const QProcessEnvironment signedEnv = bench::signedEnvironment(env, tmp.path(), {}, keyLine);
  const QString self = app.applicationFilePath(), unpack = tmp.filePath("peer");
  const QString what =
      QString("full update over the file server, %1 MB").arg(double(archiveBytes) / 1e6, 0, 'f', 0);
  std::printf("archive: %.1f MB (bzip2 of generated text)%s\n", double(archiveBytes) / 1e6,
              smoke ? ", smoke" : "");
  const bench::UpdateBench b{"full_update_fssrv",
                             what,
                             archiveBytes,
                             loader,
                             base,
                             env,
                             signedEnv,
                             tmp.path(),
                             archive,
                             unpack,
                             "fetch | lbzip2 -d | tar -x",
                             {{{self, "--fetch", "/srv/www/htdocs", "kalmiranrt.tar.bz2"}},
                              {{"lbzip2", "-d"}},
                              {{"tar", "-x", "-f", "-"}}}};
  for (int pair = 0; pair < pairs; ++pair) {
    std::vector<bench::WeakSpec> weak{
        {"weak_lbzip2", "fetch, then tar -I lbzip2 -xf", [&](const QString &dir) {
           return std::vector<bench::Stage>{{{self, "--baseline-lbzip2", dir}}};
         }}};
    // tar's own bzip2 is slow; its row may take fewer rounds.
    if (xjfPairs < 0 || pair < xjfPairs)
      weak.push_back({"weak_xjf", "fetch, then tar xjf", [&](const QString &dir) {
                        return std::vector<bench::Stage>{{{self, "--baseline", dir}}};
                      }});
    if (!bench::updateRound(b, weak))
      return 1;
  }
  return 0;
}
