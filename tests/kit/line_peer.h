#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <functional>

namespace kit {

// One of our peers as a child process that reports what it sees as lines on
// stdout. Killed when it goes out of scope.
class LinePeer {
public:
  LinePeer() = default;
  ~LinePeer();
  LinePeer(const LinePeer &) = delete;
  LinePeer &operator=(const LinePeer &) = delete;

  bool start(const QString &program, const QStringList &args);
  // Reads lines until `pred` holds or `ms` passed.
  bool waitFor(const std::function<bool()> &pred, int ms = 5000);
  // Every line so far (reads what has arrived).
  const QStringList &lines();

private:
  void read();
  QProcess proc_;
  QByteArray buffer_;
  QStringList lines_;
};

} // namespace kit
