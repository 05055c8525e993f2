// A start of the built loader with the viewer in the cache and the same
// version on our file server (-noiplookup), beside a bare QApplication that
// constructs and ends as the loader does (_Exit), and, as the weaker peer,
// one that returns from main (paying Qt's teardown). Each run is timed from
// fork to the process's end, which for the loader comes right after the
// viewer's launch; asserts nothing.
//   bench_cached_start [--smoke] [--pairs N] [--loader BUILT_LOADER]
// --loader times another build of the loader (for a before/after).

#include "bench/bench_kit.h"
#include "bench/update_round.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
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
  bench::EnvBlock envp(env);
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
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  r.secs = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  r.peakKb = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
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
  const QString bare = build + "/bench/bare_qapplication",
                bareReturn = build + "/bench/bare_qapplication_return";
  // One unmeasured run of each fills the page cache.
  timedRun(loader, env);
  timedRun(bare, env);
  timedRun(bareReturn, env);
  peer.clearLog();

  const QString figure = "cached start to the viewer's launch";
  std::vector<double> ours, theirs;
  for (int i = 0; i < pairs; ++i) {
    // Odd pairs run the peers first: neither side always follows the other.
    Timed l, b, r;
    if (i % 2 == 0) {
      l = timedRun(loader, env);
      b = timedRun(bare, env);
      r = timedRun(bareReturn, env);
    } else {
      b = timedRun(bare, env);
      r = timedRun(bareReturn, env);
      l = timedRun(loader, env);
    }
    if (!l.ok || !b.ok || !r.ok) {
      std::fprintf(stderr, "run %d failed (loader %d, bare %d, bare returning %d)\n", i, l.ok, b.ok,
                   r.ok);
      return 1;
    }
    ours.push_back(l.secs);
    theirs.push_back(b.secs);
    bench::result("cached_start", "ours", l.secs, l.peakKb, 0, "time", figure,
                  "bare QApplication ending with _Exit", "<=1.15");
    bench::result("cached_start", "peer", b.secs, b.peakKb, 0, "time", figure,
                  "bare QApplication ending with _Exit", "<=1.15");
    bench::result("cached_start.weak_return", "ours", l.secs, l.peakKb, 0, "time", figure,
                  "weaker peer: bare QApplication returning from main", "-");
    bench::result("cached_start.weak_return", "peer", r.secs, r.peakKb, 0, "time", figure,
                  "weaker peer: bare QApplication returning from main", "-");
  }
  // A cached start fetches the version file and nothing else.
  const QList<QByteArray> fetched = peer.fetched();
  for (const QByteArray &name : fetched)
    if (name != "macversion.txt") {
      std::fprintf(stderr, "a cached start fetched %s\n", name.constData());
      return 1;
    }
  std::printf("cached start %.1f ms, bare QApplication ending with _Exit %.1f ms (medians of %d "
              "pairs), "
              "ratio %.2f\n",
              bench::median(ours) * 1000, bench::median(theirs) * 1000, pairs,
              bench::median(ours) / bench::median(theirs));
  return 0;
}
