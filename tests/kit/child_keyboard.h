#pragma once

// Header-only: benchmarks use it without the test kit library.

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kit {

// A keyboard for a child GUI process: Qt's evdev keyboard plugin
// (QT_QPA_GENERIC_PLUGINS=pluginSetting()) reads input events from this FIFO, so a box
// in the child is answered with a key press as a user would answer it.
class ChildKeyboard {
public:
  enum Key { Return = KEY_ENTER, Escape = KEY_ESC };
  explicit ChildKeyboard(const QString &path) : path_(path) {
    ::mkfifo(QFile::encodeName(path).constData(), 0600);
    // Read-write: the child never sees end of file and writes never block.
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  ~ChildKeyboard() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  ChildKeyboard(const ChildKeyboard &) = delete;
  ChildKeyboard &operator=(const ChildKeyboard &) = delete;
  bool ok() const { return fd_ >= 0; }
  // The plugin takes only device names below /dev/.
  QString pluginSetting() const { return QStringLiteral("evdevkeyboard:/dev/..") + path_; }
  // Drops key presses that an earlier child left unread, so they cannot
  // answer the next child's first box.
  void drain() {
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }
  void press(Key key) {
    input_event ev[4] = {};
    ev[0].type = EV_KEY, ev[0].code = key, ev[0].value = 1;
    ev[1].type = EV_SYN;
    ev[2].type = EV_KEY, ev[2].code = key, ev[2].value = 0;
    ev[3].type = EV_SYN;
    if (::write(fd_, ev, sizeof ev) < 0) {
      // FIFO full: nobody reads, the run's time-out ends it.
    }
  }

private:
  QString path_;
  int fd_ = -1;
};

} // namespace kit
