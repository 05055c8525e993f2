// The cached-start benchmark's peer: a Qt widgets program that constructs its
// QApplication and exits, linked against Qt only.

#include <QApplication>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  return 0;
}
