// A viewer update by the built loader over HTTPS from apache (Basic login),
// beside two baselines in the same run: "curl the .qz form, zlib inflate,
// tar -I lbzip2 -xf" and "curl the plain archive, then tar xjf". Prints wall time and peak RSS of both and their ratios; asserts
// nothing.
//   bench_web_update [--smoke] [--mb N]
// Runs in private network and mount namespaces (root): the loader's web
// template dials 127.0.0.1:443 and trusts the test CA only there.

#include "net/bounded_inflate.h"
#include "tests/loader/fixtures/web_e2e.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// The baseline's zlib step: the .qz form inflated from file to file.
int inflateFile(const char *in, const char *out) {
  QFile from(QString::fromLocal8Bit(in)), to(QString::fromLocal8Bit(out));
  if (!from.open(QIODevice::ReadOnly) || !to.open(QIODevice::WriteOnly))
    return 2;
  zinflate::QzDecoder decoder(qint64(1) << 32);
  QByteArray piece(1 << 20, Qt::Uninitialized);
  qint64 n = 0;
  while ((n = from.read(piece.data(), piece.size())) > 0)
    if (!decoder.feed(piece.constData(), n,
                      [&to](const char *d, qint64 size) { return to.write(d, size) == size; }))
      return 3;
  return decoder.finish() && to.flush() ? 0 : 4;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 4 && QByteArray(argv[1]) == "--inflate")
    return inflateFile(argv[2], argv[3]);
  QCoreApplication app(argc, argv);
  bool smoke = false;
  qint64 mb = 100;
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--smoke")
      smoke = true;
    else if (QByteArray(argv[i]) == "--mb" && i + 1 < argc)
      mb = QByteArray(argv[++i]).toLongLong();
  }
  const qint64 archiveTarget = smoke ? 5200000 : mb * 1000000;
  if (qEnvironmentVariableIsEmpty("TOLVAR_BUILD_DIR"))
    qputenv("TOLVAR_BUILD_DIR", QFile::encodeName(app.applicationDirPath() + "/.."));
  const QString build = e2e::buildDir();

  QString why;
  const webfix::Certificates *certs = webe2e::prepareTrustedLoopback(&why);
  if (!certs) {
    std::printf("skipped: %s\n", why.toUtf8().constData());
    return 0;
  }

  QTemporaryDir tmp;
  webfix::WebSite site;
  webfix::SiteOptions o;
  o.tlsPort = 443;
  o.password = "bench-pw-1";
  if (!site.start(o, certs)) {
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
  if (!e2e::tagLoaderCopy(loader, "-netz template_https -s 127.0.0.1 -noiplookup -cachedir " +
                                      base)) {
    std::fprintf(stderr, "tagging failed\n");
    return 1;
  }
  e2e::writeFile(tmp.filePath("etc-xdg/HalcyraPacs/TolvarViewer.ini"),
                 "[StartupSettings]\ndownload_password=bench-pw-1\nOPENGL=1\n");
  const QProcessEnvironment env = e2e::scratchEnvironment(tmp.path());
  const e2e::LoaderRun r = e2e::runLoader(loader, {}, env, tmp.filePath("viewer.json"), true, {},
                                          nullptr, e2e::Keyboard::Return, 1800000);
  const bool installed =
      e2e::readFile(base + "/cache/updateversion.txt") == "1.0.0" && r.viewer.started;
  if (!installed) {
    std::fprintf(stderr, "the loader did not install the viewer:\n%s\n",
                 r.describe().toUtf8().constData());
    return 1;
  }

  const QString unpack = tmp.filePath("baseline");
  QDir().mkpath(unpack);
  // The strongest common pipeline: curl, a zlib inflate of the .qz form (this
  // program's --inflate), then tar with lbzip2.
  const QString unpackL = tmp.filePath("baseline-lbzip2");
  QDir().mkpath(unpackL);
  const e2e::LoaderRun bl = e2e::runLoader(
      "/bin/sh",
      {"-ec",
       "cd \"$0\" && curl -sSf --cacert \"$1\" -u download:bench-pw-1 -o a.qz "
       "https://127.0.0.1/tolvar/kalmiranrt.tar.bz2.qz && \"$2\" --inflate a.qz "
       "kalmiranrt.tar.bz2 && tar -I lbzip2 -xf kalmiranrt.tar.bz2",
       unpackL, certs->caFile(), app.applicationFilePath()},
      env, tmp.filePath("baseline-lbzip2.json"), false, {}, nullptr, e2e::Keyboard::Return,
      1800000);
  if (!bl.finished || bl.exitCode != 0) {
    std::fprintf(stderr, "baseline failed: %s\n", bl.describe().toUtf8().constData());
    return 1;
  }
  const e2e::LoaderRun b = e2e::runLoader(
      "/bin/sh",
      {"-ec",
       "cd \"$0\" && curl -sSf --cacert \"$1\" -u download:bench-pw-1 -o kalmiranrt.tar.bz2 "
       "https://127.0.0.1/tolvar/kalmiranrt.tar.bz2 && tar xjf kalmiranrt.tar.bz2",
       unpack, certs->caFile()},
      env, tmp.filePath("baseline.json"), false, {}, nullptr, e2e::Keyboard::Return, 1800000);
  if (!b.finished || b.exitCode != 0) {
    std::fprintf(stderr, "baseline failed: %s\n", b.describe().toUtf8().constData());
    return 1;
  }

  const double archiveMb = double(archiveBytes) / 1e6;
  std::printf("archive: %.1f MB (bzip2 of generated text) over HTTPS%s\n", archiveMb,
              smoke ? ", smoke" : "");
  std::printf("%-38s %10s %14s\n", "", "wall s", "peak RSS MB");
  std::printf("%-38s %10.2f %14.1f\n", "loader: version, fetch .qz, install", r.wallMs / 1000.0,
              r.peakRssKb / 1024.0);
  std::printf("%-38s %10.2f %14.1f\n", "baseline: curl, then tar xjf", b.wallMs / 1000.0,
              b.peakRssKb / 1024.0);
  std::printf("%-38s %10.2f %14.1f\n", "baseline: curl .qz, inflate, lbzip2 tar", bl.wallMs / 1000.0,
              bl.peakRssKb / 1024.0);
  std::printf("ratio loader/baseline wall: %.2f (target at most 1.0)\n",
              double(r.wallMs) / double(qMax<qint64>(1, b.wallMs)));
  std::printf("ratio loader/lbzip2 baseline wall: %.2f (target at most 1.0)\n",
              double(r.wallMs) / double(qMax<qint64>(1, bl.wallMs)));
  std::printf("loader peak RSS / archive: %.2f (target at most 1.2)\n",
              r.peakRssKb * 1024.0 / double(archiveBytes));
  return 0;
}
