// A start of the built loader with the viewer in the cache and the same
// version on our file server (-noiplookup), beside a bare QApplication that
// constructs and exits. Each run is timed from fork to the loader's exit,
// which comes right after the viewer's launch; asserts nothing.
//   bench_cached_start [--smoke] [--pairs N] [--loader BUILT_LOADER]
// --loader times another build of the loader (for a before/after).

#include "bench/update_round.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

struct Timed {
  bool ok = false;
  double secs = 0;
  long peakKb = 0;
};

// fork, exec and a blocking wait: nothing polls, so short runs are timed
// to the microsecond.
Timed timedRun(const QString &program, const QProcessEnvironment &env) {
  Timed r;
  std::vector<QByteArray> envBytes;
  for (const QString &e : env.toStringList())
    envBytes.push_back(e.toLocal8Bit());
  std::vector<char *> envp;
  for (auto &e : envBytes)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  QByteArray path = QFile::encodeName(program);
  char *argv[] = {path.data(), nullptr};
  timespec t0{}, t1{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  if (pid < 0)
    return r;
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  r.secs = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  r.peakKb = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0); // lines reach a log file as they come
  QCoreApplication app(argc, argv);
  int pairs = 21;
  QString built;
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--smoke")
      pairs = 3;
    else if (QByteArray(argv[i]) == "--pairs" && i + 1 < argc)
      pairs = qMax(1, QByteArray(argv[++i]).toInt());
    else if (QByteArray(argv[i]) == "--loader" && i + 1 < argc)
      built = QFile::decodeName(argv[++i]);
  }
  const QString build = bench::buildDir(app);
  bench::enterPrivateNetwork();

  QTemporaryDir tmp;
  const QString server = tmp.filePath("server"), htdocs = server + "/srv/www/htdocs";
  QByteArray out;
  if (!e2e::run(
          build + "/tools/pack_viewer",
          {"--viewer", build + "/tests/peers/fake_viewer", "--out", htdocs, "--version", "1.0.0"},
          &out)) {
    std::fprintf(stderr, "packing failed: %s\n", out.constData());
    return 1;
  }
  e2e::Peer peer;
  if (!peer.start(server, tmp.path())) {
    std::fprintf(stderr, "the file-server peer does not start on 127.0.0.1:5798\n");
    return 1;
  }
  const QString loader = tmp.filePath("tolvarloader"), base = tmp.filePath("cachebase");
  const QString tag = "-netz localhost -noiplookup -cachedir " + base;
  if (built.isEmpty() ? !e2e::tagLoaderCopy(loader, tag)
                      : !e2e::run(build + "/tools/tagtool", {built, loader, tag})) {
    std::fprintf(stderr, "tagging failed\n");
    return 1;
  }
  QProcessEnvironment env = e2e::scratchEnvironment(tmp.path());
  // The fake viewer's record is not awaited; it goes to scratch.
  env.insert("FAKE_VIEWER_RECORD", tmp.filePath("viewer.json"));
  // The first run installs the viewer; every later one finds it cached.
  const e2e::LoaderRun first = e2e::runLoader(loader, {}, env, tmp.filePath("viewer.json"), true);
  if (e2e::readFile(base + "/cache/updateversion.txt") != "1.0.0" || !first.viewer.started) {
    std::fprintf(stderr, "the loader did not install the viewer:\n%s\n",
                 first.describe().toUtf8().constData());
    return 1;
  }
  const QString bare = build + "/bench/bare_qapplication";
  // One unmeasured run of each fills the page cache.
  timedRun(loader, env);
  timedRun(bare, env);
  peer.clearLog();

  std::vector<double> ours, theirs;
  for (int i = 0; i < pairs; ++i) {
    const Timed l = timedRun(loader, env), b = timedRun(bare, env);
    if (!l.ok || !b.ok) {
      std::fprintf(stderr, "run %d failed (loader %d, bare %d)\n", i, l.ok, b.ok);
      return 1;
    }
    ours.push_back(l.secs);
    theirs.push_back(b.secs);
    std::printf("RESULT\tcached_start\tours\t%.6f\t%ld\t0\ttime\tcached start to viewer launch\n",
                l.secs, l.peakKb);
    std::printf("RESULT\tcached_start\tpeer\t%.6f\t%ld\t0\ttime\tbare QApplication\n", b.secs,
                b.peakKb);
  }
  // A cached start fetches the version file and nothing else.
  const QList<QByteArray> fetched = peer.fetched();
  for (const QByteArray &name : fetched)
    if (name != "macversion.txt") {
      std::fprintf(stderr, "a cached start fetched %s\n", name.constData());
      return 1;
    }
  std::printf("cached start %.1f ms, bare QApplication %.1f ms (medians of %d pairs), "
              "ratio %.2f\n",
              median(ours) * 1000, median(theirs) * 1000, pairs, median(ours) / median(theirs));
  return 0;
}
