/*
 * Checks records, resizes, clones, forced states, averages and time clamping against hand-worked
 * slot contents.
 */
#include "src/router/health/healthprobewindow.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace helmix::reqrouter {
namespace {

TEST(ProbeWindowTest, RecordReportsStateAndCountChanges) {
  struct Step {
    bool healthy;
    int oldState, newState;
    bool changed;
  };
  struct Case {
    const char* name;
    int size, threshold;
    bool startHealthy;
    std::vector<Step> steps;
  };
  // Each step gives the old state, new state and changed flag expected from Record. With size 6
  // and threshold 3, the third true brings the count to 3 and turns the window Running. Starting
  // healthy, four failures take the count from 6 to 2, below 3. With size 2 and threshold 3, the
  // third true writes over slot 0's true, so nothing changes.
  const std::vector<Case> cases = {
      {"three healthy turn it Running",
       6,
       3,
       false,
       {{true, 3, 3, true}, {true, 3, 3, true}, {true, 3, 1, true}, {true, 1, 1, true}}},
      {"false over false and true over true change nothing",
       2,
       1,
       false,
       {{false, 3, 3, false}, {true, 3, 1, true}, {false, 1, 1, false}, {true, 1, 1, false}}},
      {"start healthy needs four failures to turn Down",
       6,
       3,
       true,
       {{false, 1, 1, true}, {false, 1, 1, true}, {false, 1, 1, true}, {false, 1, 3, true}}},
      {"threshold 0 turns Running at once",
       2,
       0,
       false,
       {{false, 3, 1, true}, {false, 1, 1, false}}},
      {"threshold -1 turns Running at once", 2, -1, false, {{false, 3, 1, true}}},
      {"threshold above size stays Down",
       2,
       3,
       false,
       {{true, 3, 3, true}, {true, 3, 3, true}, {true, 3, 3, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeWindow w(c.size, c.threshold, c.startHealthy);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto r = w.Record(c.steps[i].healthy, std::chrono::microseconds(10));
      EXPECT_EQ(r.oldState, c.steps[i].oldState);
      EXPECT_EQ(r.newState, c.steps[i].newState);
      EXPECT_EQ(r.changed, c.steps[i].changed);
      EXPECT_EQ(w.Healthy(), r.newState == kStateRunning);
    }
  }
}

TEST(ProbeWindowTest, ResizeKeepsNewestOldestFirst) {
  auto w = std::make_shared<ProbeWindow>(6, 3, false);
  // Slots in time order: t t f t f t (newest last), times 1..6.
  const bool pattern[] = {true, true, false, true, false, true};
  for (int i = 0; i < 6; ++i) {
    w->Record(pattern[i], std::chrono::microseconds(i + 1));
  }
  // After six records head_ is back at 0, so the newest three are old slots 3, 4 and 5: flags t f
  // t, times 4 5 6, and two healthy against threshold 2.
  auto shrunk = ProbeWindow::Resize(w, 3, 2);
  ASSERT_NE(shrunk, w);
  EXPECT_EQ(shrunk->Snapshot(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(shrunk->Times(), (std::vector<int64_t>{4, 5, 6}));
  EXPECT_EQ(shrunk->Head(), 0);
  EXPECT_EQ(shrunk->HealthyCount(), 2);
  EXPECT_EQ(shrunk->State(), kStateRunning);
  EXPECT_EQ(w->Size(), 6);  // the old window is left as it was

  auto grown = ProbeWindow::Resize(shrunk, 6, 3);
  // Growing copies all three results into slots 0..2 and leaves three unwritten, unhealthy slots;
  // head_ is 3, and one healthy slot is below threshold 3.
  EXPECT_EQ(grown->Snapshot(), (std::vector<bool>{true, false, true, false, false, false}));
  EXPECT_EQ(grown->Head(), 3);
  EXPECT_EQ(grown->State(), kStateDown);

  EXPECT_EQ(ProbeWindow::Resize(grown, 6, 3), grown);

  // Same size, other threshold: rebuilt oldest first with head 0.
  auto w2 = std::make_shared<ProbeWindow>(3, 1, false);
  w2->Record(true, std::chrono::microseconds(1));   // slot 0
  w2->Record(false, std::chrono::microseconds(2));  // slot 1; head is 2 now
  auto re = ProbeWindow::Resize(w2, 3, 2);
  ASSERT_NE(re, w2);
  // With head_ at 2, the oldest slot is the never-written slot 2, followed by slot 0 (true) and
  // slot 1 (false).
  EXPECT_EQ(re->Snapshot(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(re->Head(), 0);
  EXPECT_EQ(re->State(), kStateDown);
}

TEST(ProbeWindowTest, CloneSetStateAndAverage) {
  ProbeWindow w(4, 1, false);
  w.Record(true, std::chrono::microseconds(100));
  w.Record(true, std::chrono::microseconds(200));
  // 300 microseconds spread over four slots, two of them still zero.
  EXPECT_EQ(w.AvgTimeUs(), 75);
  auto c = w.Clone();
  w.Record(false, std::chrono::microseconds(0));
  // The clone was taken before the third record, so it keeps head 2 and two healthy slots.
  EXPECT_EQ(c->Snapshot(), (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(c->Head(), 2);
  c->SetState(kStateDown);
  EXPECT_EQ(c->HealthyCount(), 0);
  // Forcing Down clears the flags but keeps the times.
  EXPECT_EQ(c->Times(), (std::vector<int64_t>{100, 200, 0, 0}));
  c->SetState(kStateRunning);
  EXPECT_EQ(c->HealthyCount(), 4);
}

TEST(ProbeWindowTest, LargeWindowsKeepCountAndSumAcrossWords) {
  // 70 slots span three bit words; the count and the time sum follow the ring as it wraps.
  ProbeWindow w(70, 35, false);
  for (int i = 0; i < 140 + 5; ++i) {
    w.Record(i % 2 == 0, std::chrono::microseconds(i));
  }
  // The ring holds attempts 75..144: 35 even ones, times summing to 35 * (75 + 144).
  EXPECT_EQ(w.HealthyCount(), 35);
  EXPECT_EQ(w.State(), kStateRunning);
  // Integer division: 7665 / 70 is 109.
  EXPECT_EQ(w.AvgTimeUs(), 35 * (75 + 144) / 70);
  auto snap = w.Snapshot();
  ASSERT_EQ(snap.size(), 70u);
  EXPECT_EQ(std::count(snap.begin(), snap.end(), true), 35);
  // Shrinking 70 healthy slots to 33 crosses a bitmap word boundary, and all 33 carried flags are
  // counted.
  auto shrunk = ProbeWindow::Resize(std::make_shared<ProbeWindow>(70, 1, true), 33, 33);
  EXPECT_EQ(shrunk->HealthyCount(), 33);
  EXPECT_EQ(shrunk->State(), kStateRunning);

  // Times below zero count as zero; times beyond 32 bits of microseconds are cut there.
  ProbeWindow t(2, 1, false);
  t.Record(true, std::chrono::microseconds(-5));
  t.Record(true, std::chrono::microseconds(int64_t{1} << 40));
  EXPECT_EQ(t.Times(), (std::vector<int64_t>{0, 4294967295}));
  // The sum 0 + 4294967295 is held in 64 bits, so it does not wrap before the division.
  EXPECT_EQ(t.AvgTimeUs(), 4294967295 / 2);
}

}  // namespace
}  // namespace helmix::reqrouter
