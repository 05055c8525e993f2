// The cached-start benchmark's peers: a Qt widgets program that constructs
// its QApplication and ends, linked against Qt only. It ends as the loader
// does (buffered output flushed, then _Exit, no teardown), or, built with
// BARE_RETURN, by returning from main (Qt's teardown included).

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
#ifdef BARE_RETURN
  return 0;
#else
  std::fflush(nullptr);
  std::_Exit(0);
#endif
}
