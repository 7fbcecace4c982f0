#include "pkg/uptime/uptime.h"

#include <gtest/gtest.h>

#include "pkg/helpers/fake_clock_test.h"
#include "pkg/log/capture_test.h"

namespace helmix {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::FakeClock;

int64_t UnixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST(UptimeTest, WallClockStepsNeitherLeapNorRunBack) {
  log::testing::Capture& capture = log::testing::Capture::Get();
  log::InitNewLogger(capture.writer(), log::kWarning);
  log::SetLogTimestamp(false);
  capture.Take();
  FakeClock clock;
  const int64_t wall0 = UnixOf(clock.WallNow());
  Uptime up(&clock);

  struct Step {
    std::chrono::nanoseconds wall;  // the wall clock alone moves by this
    std::chrono::nanoseconds both;  // then both clocks move by this
    int64_t uptime;
    int64_t startedShift;  // seconds from the first start time
  };
  const Step steps[] = {
      {seconds(0), seconds(30), 30, 0},
      {seconds(-5), seconds(1), 31, 0},   // a small step back: no decrease
      {seconds(50), seconds(10), 41, 0},  // 60 s of wall time in 10 s: no jump
      // Set back one hour: the start time is the wall time minus the uptime, so it also takes
      // up the 45 s that the wall clock had gained in small steps.
      {-hours(1), seconds(4), 45, -3555},
      {hours(2), seconds(5), 50, 3645},  // and forward two
  };
  for (const Step& s : steps) {
    clock.StepWall(s.wall);
    clock.Advance(s.both);
    auto [sec, started] = up.GetUptimeAndStarted();
    EXPECT_EQ(sec, s.uptime);
    EXPECT_EQ(started.Unix(), wall0 + s.startedShift) << sec;
  }
  // Two jumps, two warnings (the resync thread may have seen a jump first: still one each).
  std::vector<std::string> got = capture.Await(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("WARNING clock has changed, re-syncing uptime and started time, started "
                         "was: 2027-01-15 08:00:00 +0000 UTC now: 2027-01-15 07:00:45 +0000 UTC"
                         " [uptime.cc => helmix::Uptime::syncTime:",
                         0),
            0u)
      << got[0];
}

}  // namespace
}  // namespace helmix
