#pragma once

// A get of our file-server peer (tests/peers/fssrv_peer) held until the test
// lets it go, so a test acts while a client provably waits inside the
// transfer, instead of looking for it in a window:
//
//   kit::PeerHold hold(peerLog, scratchDir, "kalmiranrt.tar.bz2");
//   writeControl(hold.controlLines());  // the peer's --control file
//   ... start the client ...
//   ASSERT_TRUE(hold.waitHeld());       // the client waits inside the get
//   ... what has to happen meanwhile ...
//   hold.release();                     // the destructor releases too
//
// While held the peer keeps the transfer alive with a few bytes now and then,
// so the client's silence and speed limits do not end it. A client that
// closes ends the hold; a hold never released shows that the client gave up
// the transfer on its own before the held part.

#include <QByteArray>
#include <QString>

namespace kit {

class PeerHold {
public:
  // Holds every get of `name` once `atByte` file bytes of it were sent.
  // `peerLog` is the peer's --log file; the release file goes into
  // `scratchDir`.
  PeerHold(const QString &peerLog, const QString &scratchDir, const QByteArray &name,
           qint64 atByte = 0);
  PeerHold(PeerHold &&other) noexcept;
  PeerHold(const PeerHold &) = delete;
  PeerHold &operator=(const PeerHold &) = delete;
  PeerHold &operator=(PeerHold &&) = delete;
  ~PeerHold();

  // The fault lines of the peer's control file that make the hold.
  QByteArray controlLines() const;
  // Gets of the file that reached the hold, by the peer's log.
  int heldCount() const;
  // Waits until `count` gets reached the hold; false after `timeoutMs` (a
  // bound for a broken run, not a measure).
  bool waitHeld(int count = 1, int timeoutMs = 60000) const;
  // Lets every held get go on, and every later one pass.
  void release();
  bool released() const;

private:
  QString log_, releaseFile_;
  QByteArray name_;
  qint64 at_ = 0;
};

} // namespace kit
