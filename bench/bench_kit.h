// Shared helpers of the benchmarks: the clock, timed child processes and
// pipelines, and the RESULT lines that bench/run.sh turns into its table.
#pragma once

#include "tests/kit/exec_env.h"

#include <QByteArray>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in ns: the same clock in every process of the machine, so
// a child's own time stamp compares with the parent's.
inline qint64 nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One line of the table: `key` names the row, `side` is "ours" or "peer",
// `kind` "time" (seconds, lower is better) or "rate" (payload bytes per
// second, higher is better). `guard` is the ratio ours/peer the row must
// keep ("<=1.10", ">=0.90"), or "-" for a row that only shows a figure.
inline void result(const char *key, const char *side, double secs, long peakKb, qint64 payload,
                   const char *kind, const QString &figure, const QString &peer,
                   const char *guard) {
  std::printf("RESULT\t%s\t%s\t%.6f\t%ld\t%lld\t%s\t%s\t%s\t%s\n", key, side, secs, peakKb,
              (long long)payload, kind, figure.toUtf8().constData(), peer.toUtf8().constData(),
              guard);
}

// The absolute path of a program on PATH (looked up before any timing).
inline QByteArray program(const QString &name) {
  const QString p = name.contains('/') ? name : QStandardPaths::findExecutable(name);
  return QFile::encodeName(p.isEmpty() ? name : p);
}

struct Exit {
  bool ok = false; // exited with 0
  int status = 0;
  long peakKb = 0;
  qint64 endNs = 0; // when it was reaped
};

// Kills `pid` unless disarmed within `ms`: a blocking wait stays exact, and
// a hung child still ends the run.
class Watchdog {
public:
  Watchdog(pid_t pid, int ms)
      : t_([this, pid, ms] {
          std::unique_lock<std::mutex> l(m_);
          if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return done_; }))
            ::kill(pid, SIGKILL);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(m_);
      done_ = true;
    }
    cv_.notify_one();
    t_.join();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread t_;
};

// One stage of a pipeline or a single timed program.
struct Stage {
  QStringList argv; // argv[0] is looked up on PATH
};

struct Pipeline {
  bool ok = false;
  qint64 startNs = 0;   // just before the first fork
  qint64 endNs = 0;     // every stage reaped
  qint64 durableNs = 0; // after `sync -f` of syncDir (0 without)
  long peakKb = 0;      // the largest stage
  QByteArray errors;    // the stages' standard error
};

using EnvBlock = kit::ExecEnv;

// Runs the stages connected by pipes in `cwd` (stdin of the first from
// `input`, stdout of the last to `output`), waits for every one and, with
// `syncDir`, runs `sync -f syncDir` after them. Each stage's exit code counts.
inline Pipeline runPipeline(const std::vector<Stage> &stages, const QString &cwd,
                            const QProcessEnvironment &env, const QString &input = "/dev/null",
                            const QString &output = "/dev/null", const QString &syncDir = {},
                            const QString &errorFile = "/tmp/bench-stage-errors",
                            int timeoutMs = 1800000) {
  Pipeline r;
  std::vector<std::vector<QByteArray>> args;
  for (const Stage &s : stages) {
    std::vector<QByteArray> a;
    for (int i = 0; i < s.argv.size(); ++i)
      a.push_back(i == 0 ? program(s.argv[0]) : s.argv[i].toLocal8Bit());
    args.push_back(a);
  }
  EnvBlock envp(env);
  const QByteArray dir = QFile::encodeName(cwd), in = QFile::encodeName(input),
                   out = QFile::encodeName(output), err = QFile::encodeName(errorFile);
  const QByteArray syncProgram = program("sync"), sync = QFile::encodeName(syncDir);

  // Every pipe end is close-on-exec: a stage keeps only its own two.
  auto spawn = [&](std::vector<QByteArray> &a, int from, int to) {
    std::vector<char *> argv;
    for (auto &x : a)
      argv.push_back(x.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int e = ::open(err.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (from < 0)
        from = ::open(in.constData(), O_RDONLY);
      if (to < 0)
        to = ::open(out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || from < 0 || to < 0 || chdir(dir.constData()) != 0)
        _exit(126);
      dup2(from, 0);
      dup2(to, 1);
      dup2(e, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  };

  QFile::remove(errorFile);
  r.startNs = nowNs();
  std::vector<pid_t> pids;
  int prev = -1;
  for (size_t i = 0; i < args.size(); ++i) {
    int p[2] = {-1, -1};
    if (i + 1 < args.size() && pipe2(p, O_CLOEXEC) != 0)
      break;
    pids.push_back(spawn(args[i], prev, p[1]));
    if (prev >= 0)
      ::close(prev);
    if (p[1] >= 0)
      ::close(p[1]);
    prev = p[0];
  }
  if (prev >= 0)
    ::close(prev);
  bool ok = pids.size() == args.size();
  QByteArray failed;
  for (size_t i = 0; i < pids.size(); ++i) {
    if (pids[i] < 0) {
      ok = false;
      continue;
    }
    Watchdog dog(pids[i], timeoutMs);
    int status = 0;
    rusage ru{};
    pid_t w;
    while ((w = wait4(pids[i], &status, 0, &ru)) < 0 && errno == EINTR) {
    }
    if (w != pids[i] || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ok = false;
      failed += args[i][0] + " ended with status " + QByteArray::number(status) + "\n";
    }
    r.peakKb = std::max(r.peakKb, long(ru.ru_maxrss));
  }
  r.endNs = nowNs();
  if (ok && !syncDir.isEmpty()) {
    const pid_t pid = fork();
    if (pid == 0) {
      char *argv[] = {const_cast<char *>(syncProgram.constData()), const_cast<char *>("-f"),
                      const_cast<char *>(sync.constData()), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    int status = 0;
    pid_t w = -1;
    while (pid > 0 && (w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ok = pid > 0 && w == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.durableNs = nowNs();
  }
  r.ok = ok;
  QFile f(errorFile);
  if (f.open(QIODevice::ReadOnly))
    r.errors = f.read(4000);
  r.errors += failed;
  return r;
}

inline double secs(qint64 fromNs, qint64 toNs) { return double(toNs - fromNs) / 1e9; }

// Writes back what earlier runs left dirty, so no run pays for another's.
inline void settleDisk(const QString &dir) {
  const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    syncfs(fd);
    ::close(fd);
  }
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty())
    return 0;
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace bench
