/*
 * Lowers this process's soft descriptor limit and checks that RaiseOpenFileLimit raises it up to
 * the hard limit, never lowers it, and returns the limit in force.
 */
#include "platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "testing/descriptors.h"

namespace sc {
namespace {

rlimit Current() {
  rlimit l{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &l), 0);
  return l;
}

TEST(OpenFilesTest, RaisesTheSoftLimitAsFarAsTheHardLimitAndNeverLowersIt) {
  const rlimit start = Current();
  if (start.rlim_max != RLIM_INFINITY && start.rlim_max < 512) GTEST_SKIP() << "hard limit " << start.rlim_max;
  const uint64_t hard = start.rlim_max;
  testing::ScopedDescriptorLimit low(256);
  ASSERT_TRUE(low.Set());

  EXPECT_EQ(RaiseOpenFileLimit(300), 300u);
  EXPECT_EQ(Current().rlim_cur, 300u);
  EXPECT_EQ(RaiseOpenFileLimit(280), 300u) << "a higher soft limit is kept";
  EXPECT_EQ(Current().rlim_cur, 300u);
  EXPECT_EQ(Current().rlim_max, start.rlim_max) << "the hard limit is left alone";

  // Without a hard limit there is nothing to stop at, and on Linux hard + 1000 would wrap round to
  // 999.
  if (hard != RLIM_INFINITY) {
    EXPECT_EQ(RaiseOpenFileLimit(hard + 1000), hard) << "as far as the hard limit allows";
    EXPECT_EQ(Current().rlim_cur, hard);
  }
}

}  // namespace
}  // namespace sc
