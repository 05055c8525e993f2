#include "platform/detached_process.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace platform {

namespace {

// The signals this process has handlers for, from the kernel's own account;
// all of them when it cannot be read.
uint64_t caughtSignals() {
  uint64_t caught = ~uint64_t(0);
  if (FILE *f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned long long mask = 0;
      if (std::sscanf(line, "SigCgt: %llx", &mask) == 1) {
        caught = mask;
        break;
      }
    }
    std::fclose(f);
  }
  return caught;
}

} // namespace

// vfork, not fork: the child borrows this process's memory and stack until
// its exec, so nothing is copied or mapped for it, and the exec's own error
// comes back through that memory. While the two share it, no handler of this
// process may run in the child: every signal is blocked until the child has
// set the caught ones back to their defaults. A session of its own keeps the
// program running when the loader's terminal or session goes away.
bool startDetached(const QString &program, const QStringList &args) {
  const QByteArray path = QFile::encodeName(program);
  std::vector<QByteArray> bytes;
  bytes.reserve(size_t(args.size()));
  for (const QString &a : args)
    bytes.push_back(a.toLocal8Bit());
  std::vector<char *> argv;
  argv.reserve(bytes.size() + 2);
  argv.push_back(const_cast<char *>(path.constData()));
  for (QByteArray &b : bytes)
    argv.push_back(b.data());
  argv.push_back(nullptr);

  sigset_t all, old;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &old) != 0)
    return false;
  const volatile uint64_t caught = caughtSignals();
  volatile int execError = 0;
  const pid_t pid = ::vfork();
  if (pid == 0) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig <= 64 && sig < NSIG; ++sig)
      if (caught & (uint64_t(1) << (sig - 1)))
        ::sigaction(sig, &dfl, nullptr);
    // Programs started by the loader have always begun with SIGPIPE ignored.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::setsid();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::execve(argv[0], argv.data(), environ);
    execError = errno ? errno : ENOEXEC;
    ::_exit(127);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return pid > 0 && execError == 0;
}

} // namespace platform
