#pragma once

#include "core/unique_fd.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <functional>
#include <memory>

class QTimer;

namespace cache_state {

// How long a waiting start gives a holder of the update lock that shows no
// progress before it counts as stuck and the cached viewer starts.
constexpr int kStuckHolderMs = 120000;
// A holder shows progress at least this often while it works.
constexpr int kRenewLockMs = 10000;

// Serialises loaders that share one cache directory by a kernel lock on the
// file ".update.lock": it ends with the process that holds it, so no file
// left behind holds a start; what the file holds is for the log only, and a
// link or a folder in its place is replaced by the file. An update holds it
// exclusively from the version compare to the launch, so a second loader
// sees the finished update. A start that only launches the cached viewer
// holds it shared: no update swaps the tree between its check and its
// launch, and starts of that kind never wait for each other.
class UpdateLock {
public:
  enum class Hold { None, Shared, Exclusive };
  explicit UpdateLock(const QString &cacheDir);
  ~UpdateLock();
  UpdateLock(const UpdateLock &) = delete;
  UpdateLock &operator=(const UpdateLock &) = delete;

  // The exclusive lock, now or not at all.
  bool acquire();
  // The shared lock, now or not at all: false while an update holds it.
  // Syncs nothing. A lock file that cannot be had at all counts as free: no
  // loader can update such a cache.
  bool tryShared();
  // The exclusive lock when it is free; else waits for the update under way
  // as long as its loader lives and shows progress, or for the starts that
  // only launch and hold it shared. The log says which (the pid of a live
  // holder only); `waiting` runs whenever that changes, with true while an
  // update holds it. Once it is released the lock is held shared when
  // `suffices` holds, else exclusively. None: the holder was stuck or the
  // lock cannot be had, the warning says why, and nothing may be changed.
  Hold take(const std::function<bool()> &suffices,
            const std::function<void(bool update)> &waiting = {});
  bool held() const { return hold_ == Hold::Exclusive; }
  // Shows waiting starts that the update moves (the lock file's time); at
  // most every few seconds, so it may be called per packet.
  void renew();

private:
  bool open();
  bool replaceEntry();
  bool lockNow(int operation);
  bool namesLockedFile() const;
  void becomeHolder();
  QByteArray liveHolder() const;

  QString cacheDir_;
  QByteArray path_;
  UniqueFd fd_;
  int openError_ = 0;
  Hold hold_ = Hold::None;
  QElapsedTimer renewed_;
  std::unique_ptr<QTimer> beat_;
};

} // namespace cache_state
