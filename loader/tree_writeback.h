#pragma once

#include <QString>
#include <condition_variable>
#include <mutex>
#include <thread>

// The tree must be on the disk before it goes live (the commit's syncfs).
// The page cache would hold all of it until then; written back while tar
// still runs, little is left for that final sync. A thread of its own syncs
// the file system of a directory every interval until it is stopped.
class TreeWriteback {
public:
  TreeWriteback() = default;
  ~TreeWriteback() { stop(); }
  TreeWriteback(const TreeWriteback &) = delete;
  TreeWriteback &operator=(const TreeWriteback &) = delete;

  // Starts writing back the file system of `dir`; false when it cannot be
  // opened (nothing runs then, which costs only time at the final sync).
  bool start(const QString &dir);
  // The whole archive went to the decompressor: its last blocks keep fewer
  // cores busy, and what is written back then is not left for the final
  // sync, so write back more often.
  void hurry();
  // Ends the thread and waits for it; safe to call again.
  void stop();
  bool running() const { return thread_.joinable(); }
  // How many write-backs ran so far.
  int rounds() const;

private:
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool tail_ = false;
  int rounds_ = 0;
};
