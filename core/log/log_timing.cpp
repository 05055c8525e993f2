// Time columns, scope traces and the cycle counter of the logs.

#include "core/log/logging.h"

#include "core/log/logging_parts.h"
#include "platform/monotonic_clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

using logging_parts::orNull;

using platform::monotonicMs;

namespace {
// One time column: the milliseconds right-aligned in eight places.
const char *column(char (&text)[64], int ms) {
  // 1234 becomes "    1234  ". A number wider than eight places is not cut but widens the column;
  // 64 bytes hold any int.
  snprintf(text, sizeof text, "%8d  ", ms);
  return text;
}
} // namespace

// ---------------------------------------------------------------- StopWatch

void StopWatch::reset() {
  last = 0;
  text[0] = 0;
  start_ms = monotonicMs();
}

int StopWatch::elapsed_ms() const { return static_cast<int>(monotonicMs() - start_ms); }

int StopWatch::restart() {
  int a = elapsed_ms();
  start_ms = monotonicMs();
  return a;
}

// localtime_r fills the local struct instead of the C library's shared one. Months count from 0
// and years from 1900, hence the two additions.
const char *StopWatch::time_stamp() {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  snprintf(text, sizeof text, "%.2d.%.2d.%.2d %2d:%.2d:%.2d ", t.tm_mday, t.tm_mon + 1,
           t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// The result points into this object's text, which the next *_text or time_stamp call overwrites,
// so use or copy it first.
const char *StopWatch::elapsed_text() {
  last = elapsed_ms();
  return column(text, last);
}

// Here last holds the total at the previous call, not the length of a lap: with last at 100 and
// 250 ms elapsed the column shows 150 and last becomes 250.
const char *StopWatch::lap_text() {
  const int a = elapsed_ms();
  const int lap = a - last;
  last = a;
  return column(text, lap);
}

const char *StopWatch::restart_text() {
  last = restart();
  return column(text, last);
}

// ------------------------------------------------------------ FunctionTrace

FunctionTrace::FunctionTrace(const char *function, const char *detail, const char *file, int line)
    : function_(function), detail_(detail), file_(file), line_(line) {
  // Started before the entry line is logged, so the reported time includes writing that line.
  start_.start();
  if (detail_)
    log_message_at(file_, line_, "--> %s: %s\n", orNull(function_), detail_);
  else
    log_message_at(file_, line_, "--> %s\n", orNull(function_));
}

FunctionTrace::~FunctionTrace() {
  // Taken before the exit line is formatted, so that line's own cost stays out. The texts are read
  // again here and must outlive the object.
  int ms = elapsed_ms();
  if (detail_)
    log_message_at(file_, line_, "<-- %s: %s   time %d ms\n", orNull(function_), detail_, ms);
  else
    log_message_at(file_, line_, "<-- %s   time %d ms\n", orNull(function_), ms);
}

int FunctionTrace::elapsed_ms() const { return static_cast<int>(start_.elapsed()); }

// x86 counts processor ticks, other platforms nanoseconds of the steady clock, so compare values
// from the same machine and use them as differences.
quint64 read_tsc() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  using namespace std::chrono;
  return static_cast<quint64>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
#endif
}
