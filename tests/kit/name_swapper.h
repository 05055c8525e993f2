#pragma once

#include <QByteArray>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>

namespace kit {

// Another process of the user at work in a tree: a thread that exchanges two
// names (a folder or file and a link, say) over and over until it is
// destroyed, so a walk that looks at a name and then acts on it by that name
// meets the other one now and then.
class NameSwapper {
public:
  NameSwapper(const QByteArray &a, const QByteArray &b)
      : a_(a), b_(b), thread_([this] { run(); }) {}
  ~NameSwapper() {
    stop_ = true;
    thread_.join();
  }
  NameSwapper(const NameSwapper &) = delete;
  NameSwapper &operator=(const NameSwapper &) = delete;

private:
  void run() {
    while (!stop_.load(std::memory_order_relaxed)) {
      // One that fails (a name gone with the tree) gives the walk its turn:
      // a thread spinning on the folder would only slow every step of it.
      const int rc =
          ::renameat2(AT_FDCWD, a_.constData(), AT_FDCWD, b_.constData(), RENAME_EXCHANGE);
      if (rc != 0)
        std::this_thread::yield();
    }
  }

  const QByteArray a_, b_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace kit
