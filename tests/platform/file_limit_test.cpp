/*
 * Lowers the process's soft descriptor limit, checks that raise_open_file_limit brings it back up
 * to the hard limit and returns that value, then restores the limits it found.
 */
#include "platform/file_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

rlimit current() {
  rlimit l{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &l), 0);
  return l;
}

TEST(OpenFileLimit, RaisedFromALowSoftLimitToTheHardOneAndNeverLowered) {
  const rlimit before = current();
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 256) GTEST_SKIP() << "hard limit gives no room";
  // The hard limit is kept as it was, since an unprivileged process that lowers it cannot raise it
  // again.
  rlimit low{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const std::uint64_t raised = raise_open_file_limit();
  EXPECT_EQ(raised, before.rlim_max);
  EXPECT_EQ(current().rlim_cur, before.rlim_max);
  // Already at the hard limit: unchanged.
  EXPECT_EQ(raise_open_file_limit(), before.rlim_max);
  EXPECT_EQ(current().rlim_cur, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace velmora::platform
