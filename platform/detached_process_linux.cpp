#include "platform/detached_process.h"

#include <QFile>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace platform {

// posix_spawn, not fork: the child shares this process's memory until its
// exec, so nothing of the loader's pages is copied, and the call returns the
// exec's own error. A session of its own keeps the program running when the
// loader's terminal or session goes away.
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

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0)
    return false;
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Programs started by the loader have always begun with SIGPIPE ignored;
  // a spawned child keeps an ignored signal, so it is ignored around the call.
  struct sigaction ignore = {};
  struct sigaction old = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool swapped = ::sigaction(SIGPIPE, &ignore, &old) == 0;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.constData(), nullptr, &attr, argv.data(), environ);
  if (swapped)
    ::sigaction(SIGPIPE, &old, nullptr);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

} // namespace platform
