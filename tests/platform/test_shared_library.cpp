/*
 * Checks that openLibrary fills the caller's function pointers from a named library and reports
 * failure when the library or a function is missing.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

TEST(SharedLibrary, TakesEveryFunctionOrReportsFailure) {
  decltype(&::getpid) getpidFn = nullptr;
  decltype(&::strlen) strlenFn = nullptr;
  ASSERT_TRUE(platform::openLibrary("libc.so.6", {{"getpid", &getpidFn}, {"strlen", &strlenFn}}));
  EXPECT_EQ(getpidFn(), ::getpid());
  EXPECT_EQ(strlenFn("four"), 4u);

  const struct {
    const char *library, *function;
  } failures[] = {{"libtolvar-none.so.0", "getpid"}, {"libc.so.6", "tolvar_no_such_function"}};
  for (const auto &f : failures) {
    decltype(&::getpid) fn = nullptr;
    // In the second case strlen does exist in libc, so one missing name must fail the whole call.
    EXPECT_FALSE(platform::openLibrary(f.library, {{"strlen", &strlenFn}, {f.function, &fn}}))
        << f.library << " " << f.function;
  }
}
