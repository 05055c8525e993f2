/*
 * Talks to the peer through files alone: its log tells how many gets are held, and a release file,
 * named to it in controlLines, lets them go. That file's existence is the whole released state, so
 * release may be called repeatedly.
 */
#include "tests/kit/peer_hold.h"

#include "tests/kit/file_text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <unistd.h>

namespace kit {

namespace {
std::atomic<int> holds{0};
}

PeerHold::PeerHold(const QString &peerLog, const QString &scratchDir, const QByteArray &name,
                   qint64 atByte)
    : log_(peerLog), name_(name), at_(atByte) {
  // A file of its own, so no earlier release lets this hold pass.
  releaseFile_ =
      QDir(scratchDir).filePath(QStringLiteral("peer-release-%1-%2").arg(::getpid()).arg(++holds));
  // A leftover from an earlier process with the same pid would release this hold at once.
  QFile::remove(releaseFile_);
}

PeerHold::PeerHold(PeerHold &&other) noexcept
    : log_(std::move(other.log_)), releaseFile_(std::move(other.releaseFile_)),
      name_(std::move(other.name_)), at_(other.at_) {
  // The empty path marks a moved-from hold, whose destructor must not release the new owner's
  // gets.
  other.releaseFile_.clear();
}

PeerHold::~PeerHold() {
  if (!releaseFile_.isEmpty())
    release();
}

QByteArray PeerHold::controlLines() const {
  return "--for=" + name_ + "\n--hold=" + QFile::encodeName(releaseFile_) +
         "\n--hold-at=" + QByteArray::number(at_) + "\n";
}

int PeerHold::heldCount() const {
  int n = 0;
  const QByteArray line = "held " + name_;
  // Compares whole lines, so a longer name that begins with this one is not counted.
  for (const QByteArray &l : readFile(log_).split('\n'))
    n += l == line;
  return n;
}

bool PeerHold::waitHeld(int count, int timeoutMs) const {
  QElapsedTimer t;
  t.start();
  while (heldCount() < count) {
    if (t.elapsed() > timeoutMs)
      return false;
    QThread::msleep(5);
  }
  return true;
}

void PeerHold::release() {
  QFile f(releaseFile_);
  f.open(QIODevice::WriteOnly);
}

bool PeerHold::released() const { return QFileInfo::exists(releaseFile_); }

} // namespace kit
