/*
 * Collects a child's stdout in a byte buffer and cuts it into a growing list of lines; waitFor and
 * lines both drain the pipe before they look.
 */
#include "tests/kit/line_peer.h"

#include <QElapsedTimer>

namespace kit {

LinePeer::~LinePeer() {
  proc_.kill();
  proc_.waitForFinished(2000);
}

bool LinePeer::start(const QString &program, const QStringList &args) {
  proc_.start(program, args);
  return proc_.waitForStarted(5000);
}

bool LinePeer::waitFor(const std::function<bool()> &pred, int ms) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    read();
    if (pred())
      return true;
    if (t.elapsed() > ms)
      return false;
    proc_.waitForReadyRead(50);
  }
}

const QStringList &LinePeer::lines() {
  read();
  return lines_;
}

void LinePeer::read() {
  buffer_ += proc_.readAllStandardOutput();
  int nl;
  // An unfinished line stays in the buffer: after "a\nb", "a" is listed and "b" waits for its
  // newline.
  while ((nl = buffer_.indexOf('\n')) >= 0) {
    lines_ << QString::fromUtf8(buffer_.left(nl));
    buffer_.remove(0, nl + 1);
  }
}

} // namespace kit
