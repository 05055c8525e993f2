#pragma once

#include <cstdint>

// How slow a transfer may get before it is given up, on every route. Each
// window of kLowSpeedWindowMs must move at least kLowSpeedBytes (the way
// curl's low-speed limit works); a server that trickles a byte now and then
// would otherwise hold the loader for ever, since every byte restarts the
// silence time-outs. A deadline for the whole transfer can come on top.
namespace net {

constexpr int kLowSpeedBytes = 1024;
constexpr int kLowSpeedWindowMs = 60000;

class TransferPace {
public:
  enum Verdict { Going, TooSlow, PastDeadline };

  // Starts the first window at `nowMs`; `deadlineMs` > 0 ends the whole
  // transfer that long after now.
  void start(int64_t nowMs, int64_t deadlineMs = 0) {
    active_ = true;
    windowStart_ = nowMs;
    windowBytes_ = 0;
    deadlineMs_ = deadlineMs > 0 ? deadlineMs : 0;
    deadlineAt_ = nowMs + deadlineMs_;
  }
  void stop() { active_ = false; }
  bool active() const { return active_; }
  int64_t deadlineMs() const { return deadlineMs_; }
  void count(int64_t bytes) {
    if (bytes > 0)
      windowBytes_ += bytes;
  }
  Verdict check(int64_t nowMs) {
    if (!active_)
      return Going;
    if (deadlineMs_ > 0 && nowMs >= deadlineAt_)
      return PastDeadline;
    if (nowMs - windowStart_ < kLowSpeedWindowMs)
      return Going;
    if (windowBytes_ < kLowSpeedBytes)
      return TooSlow;
    windowStart_ = nowMs;
    windowBytes_ = 0;
    return Going;
  }

private:
  bool active_ = false;
  int64_t windowStart_ = 0;
  int64_t windowBytes_ = 0;
  int64_t deadlineMs_ = 0;
  int64_t deadlineAt_ = 0;
};

} // namespace net
