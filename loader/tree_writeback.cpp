/*
 * Runs one thread that alternates between a timed wait and a syncfs on a directory descriptor it
 * owns. Flags set under the mutex steer it, and the condition variable cuts a wait short.
 */
#include "loader/tree_writeback.h"

#include "core/unique_fd.h"

#include <QFile>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {

// How often the tree written so far is written back while tar runs, and
// once the whole archive is with the decompressor.
constexpr int kWritebackMs = 200;
constexpr int kWritebackTailMs = 20;

} // namespace

bool TreeWriteback::start(const QString &dir) {
  stop();
  UniqueFd fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return false;
  // No lock needed, as stop() has joined the earlier thread; rounds_ counts on across starts.
  stop_ = false;
  tail_ = false;
  thread_ = std::thread([this, fd = std::move(fd)] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      // Compared with this copy, a changed tail_ ends the 200 ms wait at once.
      const bool tail = tail_;
      wake_.wait_for(lock, std::chrono::milliseconds(tail ? kWritebackTailMs : kWritebackMs),
                     [&] { return stop_ || tail_ != tail; });
      if (stop_)
        break;
      // Unlocked while syncing, so hurry() and rounds() need not wait for the disk.
      lock.unlock();
      ::syncfs(fd.get());
      lock.lock();
      ++rounds_;
    }
  });
  return true;
}

void TreeWriteback::hurry() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tail_ = true;
  }
  wake_.notify_one();
}

void TreeWriteback::stop() {
  if (!thread_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

int TreeWriteback::rounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rounds_;
}
