#pragma once

// Memory a code path takes, measured where a fault cannot hurt the test
// process: run the path in a death-test child (EXPECT_EXIT), cap the child's
// address space, and let it exit 0 only when the path stayed in its budget.
//
//   kit::useThreadsafeDeathTests();
//   EXPECT_EXIT(kit::exitWithinBudget(64 << 20, [] { hostileCall(); }),
//               testing::ExitedWithCode(0), "");

#include <QtGlobal>
#include <functional>

namespace kit {

// VmPeak and VmSize of this process from /proc/self/status, in bytes.
qint64 vmPeakBytes();
qint64 vmSizeBytes();

// Runs `path` with the address space capped at the current size plus 1 GiB
// (room for a faulty path to show its growth, not to hurt the machine), then
// `cleanup` (stop peers here: a peer left running holds the child's stderr
// open), then ends the process: exit 0 when VmPeak grew by less than
// `budget`, 1 when it grew more, 2 when the path threw (bad_alloc under the
// cap). Prints the growth on stderr.
[[noreturn]] void exitWithinBudget(qint64 budget, const std::function<void()> &path,
                                   const std::function<void()> &cleanup = {});

} // namespace kit
