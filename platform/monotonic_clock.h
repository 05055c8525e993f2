#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Milliseconds of the monotonic clock: laps and deadlines that a changed
// wall clock never moves.
inline int64_t monotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace platform
