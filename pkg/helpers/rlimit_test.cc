#include "pkg/helpers/rlimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace helmix {
namespace {

// Restores the limits a test changed.
struct KeepLimit {
  KeepLimit() { getrlimit(RLIMIT_NOFILE, &saved); }
  ~KeepLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST(RaiseNoFileLimitTest, SoftLimitReachesTheHardLimit) {
  KeepLimit keep;
  rlimit low = keep.saved;
  if (low.rlim_max != RLIM_INFINITY && low.rlim_max < 64) {
    GTEST_SKIP() << "hard limit too small to lower the soft one";
  }
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(CurrentNoFileLimit()->soft, 64u);

  auto raised = RaiseNoFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.error().Text();
  EXPECT_GT(raised->soft, 64u);
  if (keep.saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(raised->soft, static_cast<uint64_t>(keep.saved.rlim_max));
  }
  auto now = CurrentNoFileLimit();
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->soft, raised->soft);
  EXPECT_EQ(now->hard, static_cast<uint64_t>(keep.saved.rlim_max));

  // Raising again changes nothing.
  auto again = RaiseNoFileLimit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->soft, raised->soft);
}

}  // namespace
}  // namespace helmix
