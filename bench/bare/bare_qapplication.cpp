// The cached-start benchmark's peers: a Qt widgets program that constructs
// its QApplication and ends, linked against Qt only. It ends as the loader
// does (buffered output flushed, then _Exit, no teardown), or, built with
// BARE_RETURN, by returning from main (Qt's teardown included). Built with
// BARE_LAUNCH (and linked like the loader) it starts $BARE_VIEWER in a
// session of its own before it ends: what a loader without any work of its
// own would cost.

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#ifdef BARE_LAUNCH
#include <unistd.h>
#endif

int main(int argc, char **argv) {
  QApplication app(argc, argv);
#ifdef BARE_RETURN
  return 0;
#else
#ifdef BARE_LAUNCH
  const char *viewer = std::getenv("BARE_VIEWER");
  if (!viewer)
    return 2;
  char *viewerArgv[] = {const_cast<char *>(viewer), nullptr};
  const pid_t pid = vfork();
  if (pid == 0) {
    setsid();
    execve(viewer, viewerArgv, environ);
    _exit(127);
  }
  if (pid < 0)
    return 3;
#endif
  std::fflush(nullptr);
  std::_Exit(0);
#endif
}
