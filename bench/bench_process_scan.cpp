// What the look at the process list costs a start on a busy desktop: the
// built loader against our file server, with a crowd of processes of the
// user (some with thousands of mappings, as a browser or an IDE has), beside
// the same start with no crowd. Two starts: an update start (a new version
// is served, no viewer runs) and a start that waits for a viewer running
// from the live bundle. With --other LOADER the same starts of another
// build of the loader run with the crowd too, as the peer of a second row
// (the build before a change, say). Each round spawns the crowd afresh and
// ends it. One more run of each start under strace counts the files it
// opens in /proc. Prints RESULT lines for bench/run.sh; asserts nothing.
//   bench_process_scan [--smoke] [--pairs N] [--procs N] [--heavy N] [--maps N] [--other PATH]

#include "bench/update_round.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Processes that sleep until they are ended; `heavy` of them first map
// `maps` pages of one file each on its own (alternate protections keep the
// kernel from merging them), so each has that many lines in its maps.
class Crowd {
public:
  Crowd(int procs, int heavy, int maps, const QString &file) {
    const QByteArray path = QFile::encodeName(file);
    for (int i = 0; i < procs; ++i) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0)
        break;
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int fd = i < heavy ? ::open(path.constData(), O_RDONLY) : -1;
        const long page = ::sysconf(_SC_PAGESIZE);
        for (int m = 0; fd >= 0 && m < maps; ++m)
          if (::mmap(nullptr, size_t(page), m % 2 ? PROT_READ : PROT_READ | PROT_WRITE, MAP_PRIVATE,
                     fd, off_t(m) * page) == MAP_FAILED)
            ::_exit(1);
        if (::write(ready[1], "x", 1) != 1)
          ::_exit(1);
        for (;;)
          ::pause();
      }
      ::close(ready[1]);
      char c;
      if (pid > 0 && ::read(ready[0], &c, 1) == 1)
        pids_.push_back(pid);
      ::close(ready[0]);
    }
  }
  ~Crowd() {
    for (pid_t pid : pids_)
      ::kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

private:
  std::vector<pid_t> pids_;
};

// A tagged loader copy with its own cache.
struct Side {
  QString loader, base, cache;
};

const QStringList kTrace = {"-f", "-qq", "-e", "trace=open,openat", "-o"};

bool startOnce(const Side &s, const QProcessEnvironment &env, const QString &record, qint64 *ms,
               const QString &trace = QString()) {
  const QString program = trace.isEmpty() ? s.loader : QStringLiteral("/usr/bin/strace");
  const QStringList args = trace.isEmpty() ? QStringList() : kTrace + QStringList{trace, s.loader};
  const e2e::LoaderRun r = e2e::runLoader(program, args, env, record, true);
  *ms = r.wallMs;
  if (!r.finished || r.exitCode != 0 || !r.viewer.started) {
    std::fprintf(stderr, "the loader did not start the viewer:\n%s\n",
                 r.describe().toUtf8().constData());
    return false;
  }
  return true;
}

// The files below /proc a traced run opened (the process list itself, and
// a status, maps or command line for each process looked at).
int procOpens(const QString &trace) {
  int n = 0;
  for (const QByteArray &line : e2e::readFile(trace).split('\n'))
    if (line.contains("open") && !line.contains("ENOENT") &&
        (line.contains("\"/proc\"") || line.contains("/status\"") || line.contains("/maps\"") ||
         line.contains("/cmdline\"")))
      ++n;
  return n;
}

} // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  QCoreApplication app(argc, argv);
  bool smoke = false;
  int pairs = 3, procs = 1500, heavy = 150, maps = 4000;
  QString other;
  for (int i = 1; i < argc; ++i) {
    const QByteArray a = argv[i];
    const bool value = i + 1 < argc;
    if (a == "--smoke")
      smoke = true;
    else if (a == "--pairs" && value)
      pairs = qMax(1, QByteArray(argv[++i]).toInt());
    else if (a == "--procs" && value)
      procs = QByteArray(argv[++i]).toInt();
    else if (a == "--heavy" && value)
      heavy = QByteArray(argv[++i]).toInt();
    else if (a == "--maps" && value)
      maps = QByteArray(argv[++i]).toInt();
    else if (a == "--other" && value)
      other = QFile::decodeName(argv[++i]);
  }
  if (smoke) {
    pairs = 1;
    procs = 30;
    heavy = 3;
    maps = 200;
  }
  const QString build = bench::buildDir(app);
  bench::enterPrivateNetwork();
  QTemporaryDir tmp;
  const QString server = tmp.filePath("server"), htdocs = server + "/srv/www/htdocs";
  e2e::Peer peer;
  if (!bench::serveViewer(peer, build, server, tmp.path(),
                          {"--viewer", build + "/tests/peers/fake_viewer", "--version", "1.0.0",
                           "--min-bytes", "5200000"},
                          600000))
    return 1;
  const QString mapped = tmp.filePath("mapped");
  {
    QFile f(mapped);
    if (!f.open(QIODevice::WriteOnly) || !f.resize(qint64(maps) * ::sysconf(_SC_PAGESIZE)))
      return 1;
  }

  std::vector<Side> sides(other.isEmpty() ? 1 : 2);
  for (size_t i = 0; i < sides.size(); ++i) {
    Side &s = sides[i];
    s.loader = tmp.filePath(QStringLiteral("loader-%1").arg(i));
    s.base = tmp.filePath(QStringLiteral("base-%1").arg(i));
    s.cache = s.base + "/cache";
    const QString source = i == 0 ? build + "/tolvarloader" : other;
    QByteArray out;
    if (!e2e::run(build + "/tools/tagtool",
                  {source, s.loader, "-netz localhost -noiplookup -cachedir " + s.base}, &out)) {
      std::fprintf(stderr, "tagging %s failed: %s\n", source.toUtf8().constData(), out.constData());
      return 1;
    }
  }
  const QProcessEnvironment env = e2e::scratchEnvironment(tmp.path());
  const QString record = tmp.filePath("viewer.json"), stay = tmp.filePath("stay");
  // Every start finds a version on the server that its cache does not hold.
  int served = 0;
  const auto serveNew = [&] {
    return e2e::writeFile(htdocs + "/macversion.txt", "1.0." + QByteArray::number(++served));
  };
  // The first install of each side.
  qint64 ms = 0;
  for (Side &s : sides)
    if (!serveNew() || !startOnce(s, env, record, &ms))
      return 1;

  // The viewer of a side's live bundle, started by hand as the user keeps it
  // open; it stays until `stay` exists.
  const QString opened = tmp.filePath("open.json");
  const auto openViewer = [&](const Side &s) {
    QFile::remove(stay);
    QFile::remove(opened);
    const QByteArray exe = QFile::encodeName(s.cache + "/kalmiranrt.app/Contents/MacOS/kalmiranrt");
    QProcessEnvironment viewerEnv = env;
    viewerEnv.insert("FAKE_VIEWER_RECORD", opened);
    viewerEnv.insert("FAKE_VIEWER_STAY", stay);
    e2e::ExecEnv envp(viewerEnv);
    char *vargv[] = {const_cast<char *>(exe.constData()), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(vargv[0], vargv, envp.data());
      ::_exit(127);
    }
    e2e::waitFor([&] { return QFile::exists(opened); }, 10000);
    return pid;
  };
  const auto closeViewer = [&](pid_t pid) {
    if (pid <= 0)
      return;
    e2e::writeFile(stay, "");
    ::waitpid(pid, nullptr, 0);
  };

  struct Row {
    const char *start;
    bool deferred;
  };
  const Row rows[] = {{"update", false}, {"deferred", true}};
  const QString figure = QStringLiteral("%1 start, %2 processes of the user (%3 with %4 maps)");
  for (int pair = 0; pair < pairs; ++pair) {
    for (const Row &row : rows) {
      std::vector<double> timed; // [side 0 crowd, side 0 alone, side 1 crowd]
      for (int run = 0; run < int(sides.size()) + 1; ++run) {
        const Side &s = sides[size_t(run == 2 ? 1 : 0)];
        const bool crowded = run != 1;
        if (!serveNew())
          return 1;
        // The desktop's programs were there before the viewer was opened.
        std::unique_ptr<Crowd> crowd;
        if (crowded)
          crowd = std::make_unique<Crowd>(procs, heavy, maps, mapped);
        const pid_t viewer = row.deferred ? openViewer(s) : -1;
        const bool ok = startOnce(s, env, record, &ms);
        crowd.reset();
        closeViewer(viewer);
        if (!ok)
          return 1;
        timed.push_back(double(ms) / 1000);
      }
      const QString what = figure.arg(QLatin1String(row.start)).arg(procs).arg(heavy).arg(maps);
      const QByteArray key = QByteArray("scan_") + row.start;
      bench::result(key.constData(), "ours", timed[0], 0, 0, "time", what,
                    "the same start with no crowd", "-");
      bench::result(key.constData(), "peer", timed[1], 0, 0, "time", what,
                    "the same start with no crowd", "-");
      if (sides.size() > 1) {
        bench::result((key + "_other").constData(), "ours", timed[0], 0, 0, "time", what,
                      "the other loader, same crowd", "-");
        bench::result((key + "_other").constData(), "peer", timed[2], 0, 0, "time", what,
                      "the other loader, same crowd", "-");
      }
    }
  }

  // The opens below /proc of one traced run of each start and side.
  if (!QFileInfo::exists(QStringLiteral("/usr/bin/strace"))) {
    std::printf("no strace: the /proc opens are not counted\n");
    return 0;
  }
  Crowd crowd(procs, heavy, maps, mapped);
  for (const Row &row : rows)
    for (size_t i = 0; i < sides.size(); ++i) {
      const Side &s = sides[i];
      const pid_t viewer = row.deferred ? openViewer(s) : -1;
      const QString trace = tmp.filePath(QStringLiteral("trace-%1-%2").arg(row.start).arg(i));
      const bool ok = serveNew() && startOnce(s, env, record, &ms, trace);
      closeViewer(viewer);
      if (!ok)
        return 1;
      std::printf("%s start, %zu processes in the crowd: %d opens below /proc (%s)\n", row.start,
                  crowd.size(), procOpens(trace), i == 0 ? "this loader" : "the other loader");
    }
  return 0;
}
