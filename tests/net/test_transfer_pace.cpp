// The low-speed limit and the deadline of a transfer, on a clock of our own.
#include "net/transfer_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Arrival {
  int64_t atMs;
  int64_t bytes;
};

// Feeds the arrivals in order, checking at each one; the time of the first
// check that gives up (-1: none) and what it said.
std::pair<int64_t, net::TransferPace::Verdict> run(const std::vector<Arrival> &arrivals,
                                                   int64_t deadlineMs = 0) {
  net::TransferPace pace;
  pace.start(1000, deadlineMs);
  for (const Arrival &a : arrivals) {
    pace.count(a.bytes);
    const net::TransferPace::Verdict v = pace.check(a.atMs);
    if (v != net::TransferPace::Going)
      return {a.atMs, v};
  }
  return {-1, net::TransferPace::Going};
}

// Arrivals of `bytes` every `everyMs` from the start at 1000 until `untilMs`.
std::vector<Arrival> steady(int64_t bytes, int64_t everyMs, int64_t untilMs) {
  std::vector<Arrival> out;
  for (int64_t t = 1000 + everyMs; t <= untilMs; t += everyMs)
    out.push_back({t, bytes});
  return out;
}

} // namespace

TEST(TransferPace, TooLittleInAWindowEndsItAndEnoughGoesOn) {
  using V = net::TransferPace::Verdict;
  struct Case {
    const char *name;
    std::vector<Arrival> arrivals;
    int64_t deadlineMs;
    int64_t endsAt;
    V verdict;
  } cases[] = {
      // 20 KiB/s for five minutes: never too slow.
      {"steady 20 KiB/s", steady(2048, 100, 301000), 0, -1, V::Going},
      // Just enough in every window.
      {"1024 bytes a minute", steady(1024, 60000, 301000), 0, -1, V::Going},
      // A byte every 5 s: given up when the first window ends.
      {"a byte every 5 s", steady(1, 5000, 301000), 0, 61000, V::TooSlow},
      // Good at first, then a trickle: the window that brought too little ends it.
      {"fast, then a trickle",
       [] {
         std::vector<Arrival> a = steady(4096, 1000, 61000);
         for (const Arrival &t : steady(1, 2000, 400000))
           if (t.atMs > 61000)
             a.push_back(t);
         return a;
       }(),
       0, 121000, V::TooSlow},
      // Fast enough for the limit, not for the deadline.
      {"40 bytes a second past a 60 s deadline", steady(40, 1000, 301000), 60000, 61000,
       V::PastDeadline},
      {"done before the deadline", steady(2048, 100, 50000), 60000, -1, V::Going},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.arrivals, c.deadlineMs);
    EXPECT_EQ(r.first, c.endsAt);
    EXPECT_EQ(r.second, c.verdict);
  }
}

TEST(TransferPace, StoppedOrNeverStartedNeverEnds) {
  net::TransferPace pace;
  EXPECT_EQ(pace.check(1000000), net::TransferPace::Going);
  pace.start(0, 1000);
  pace.stop();
  EXPECT_EQ(pace.check(1000000), net::TransferPace::Going);
}
