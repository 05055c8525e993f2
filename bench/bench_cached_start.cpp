// A start of the built loader with the viewer in the cache and the same
// version on our file server (-noiplookup), beside a bare QApplication that
// constructs and ends as the loader does (_Exit), and, as the weaker peer,
// one that returns from main (paying Qt's teardown); as a reference, the
// floor: the bare program linked like the loader that launches the cached
// viewer as the loader does and ends. Each run is timed from
// fork to the process's end, which for the loader comes right after the
// viewer's launch. Each run's viewer (the stamp viewer) has ended before the
// next run starts. Asserts nothing.
//   bench_cached_start [--smoke] [--pairs N] [--loader BUILT_LOADER]
// --loader times another build of the loader (for a before/after).

#include "bench/bench_kit.h"
#include "bench/update_round.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/prctl.h>
#include <vector>

namespace {

struct Timed {
  bool ok = false;
  double secs = 0;
  long peakKb = 0;
};

// After a run that launched the viewer: waits (untimed) for the viewer's
// record and for the viewer's end. It is this process's child by then: the
// launcher ended and this process is the subreaper.
bool reapViewer(const QString &record) {
  if (!e2e::waitFor([&] { return QFile::exists(record); }, 10000))
    return false;
  const int pid = QJsonDocument::fromJson(e2e::readFile(record)).object().value("pid").toInt();
  QFile::remove(record);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0;
}

// fork, exec and a blocking wait: nothing polls, so short runs are timed
// to the microsecond. With a `record`, the run launches the viewer, which is
// reaped before the next run.
Timed timedRun(const QString &program, const QProcessEnvironment &env,
               const QString &record = QString()) {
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
  if (!record.isEmpty())
    r.ok = reapViewer(record) && r.ok;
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
  const QString server = tmp.filePath("server");
  e2e::Peer peer;
  if (!bench::serveViewer(peer, build, server, tmp.path(),
                          {"--viewer", bench::stampViewer(build), "--version", "1.0.0"}, 120000))
    return 1;
  const QString loader = tmp.filePath("tolvarloader"), base = tmp.filePath("cachebase");
  const QString tag = "-netz localhost -noiplookup -cachedir " + base;
  if (built.isEmpty() ? !e2e::tagLoaderCopy(loader, tag)
                      : !e2e::run(build + "/tools/tagtool", {built, loader, tag})) {
    std::fprintf(stderr, "tagging failed\n");
    return 1;
  }
  // Viewers outlive their launchers; they become this process's children.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  QProcessEnvironment env = e2e::scratchEnvironment(tmp.path());
  const QString record = tmp.filePath("viewer.json");
  env.insert("FAKE_VIEWER_RECORD", record);
  // The first run installs the viewer; every later one finds it cached.
  if (!timedRun(loader, env, record).ok ||
      e2e::readFile(base + "/cache/updateversion.txt") != "1.0.0") {
    std::fprintf(stderr, "the loader did not install and start the viewer\n");
    return 1;
  }
  const QString bare = build + "/bench/bare_qapplication",
                bareReturn = build + "/bench/bare_qapplication_return",
                bareLaunch = build + "/bench/bare_qapplication_launch";
  QProcessEnvironment launchEnv = env;
  launchEnv.insert("BARE_VIEWER", base + "/cache/kalmiranrt.app/Contents/MacOS/kalmiranrt");
  // One unmeasured run of each fills the page cache.
  timedRun(loader, env, record);
  timedRun(bare, env);
  timedRun(bareReturn, env);
  timedRun(bareLaunch, launchEnv, record);
  peer.clearLog();

  const QString figure = "cached start to the viewer's launch";
  std::vector<double> ours, theirs;
  for (int i = 0; i < pairs; ++i) {
    // Odd pairs run the peers first: neither side always follows the other.
    Timed l, b, r, f;
    if (i % 2 == 0) {
      l = timedRun(loader, env, record);
      b = timedRun(bare, env);
      r = timedRun(bareReturn, env);
      f = timedRun(bareLaunch, launchEnv, record);
    } else {
      b = timedRun(bare, env);
      r = timedRun(bareReturn, env);
      f = timedRun(bareLaunch, launchEnv, record);
      l = timedRun(loader, env, record);
    }
    if (!l.ok || !b.ok || !r.ok || !f.ok) {
      std::fprintf(stderr,
                   "run %d failed (loader %d, bare %d, bare returning %d, bare launching %d)\n", i,
                   l.ok, b.ok, r.ok, f.ok);
      return 1;
    }
    ours.push_back(l.secs);
    theirs.push_back(b.secs);
    bench::result("cached_start", "ours", l.secs, l.peakKb, 0, "time", figure,
                  "bare QApplication ending with _Exit", "-");
    bench::result("cached_start", "peer", b.secs, b.peakKb, 0, "time", figure,
                  "bare QApplication ending with _Exit", "-");
    bench::result("cached_start.weak_return", "ours", l.secs, l.peakKb, 0, "time", figure,
                  "weaker peer: bare QApplication returning from main", "-");
    bench::result("cached_start.weak_return", "peer", r.secs, r.peakKb, 0, "time", figure,
                  "weaker peer: bare QApplication returning from main", "-");
    const char *floorName = "floor: bare QApplication linked like the loader, launching the "
                            "cached viewer, ending with _Exit";
    bench::result("cached_start.floor", "ours", l.secs, l.peakKb, 0, "time", figure, floorName,
                  "<=1.35");
    bench::result("cached_start.floor", "peer", f.secs, f.peakKb, 0, "time", figure, floorName,
                  "<=1.35");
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
