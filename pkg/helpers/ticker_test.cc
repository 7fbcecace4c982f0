/*
 * Drives Ticker against a fake clock to check exact tick times, and against the real clock to
 * check starts, stops and rate changes from the test thread, from the callback and from several
 * threads at once. Recorder is the callback for the timing tests: it logs each call's offset from
 * the fake clock's start, and it can block the test until a given number of calls have happened.
 */
#include "pkg/helpers/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <vector>

#include "pkg/helpers/fake_clock_test.h"

namespace helmix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

constexpr seconds kSecond{1};
constexpr std::chrono::hours kHour{1};
constexpr std::chrono::nanoseconds kOff{0};

// Records the fake time of every callback and lets the test wait for a number of them.
struct Recorder {
  explicit Recorder(FakeClock& c, milliseconds work = milliseconds(0)) : clock(c), work(work) {}
  void operator()() {
    std::lock_guard g(m);
    ticks.push_back(clock.Now() - clock.Start());
    // Advancing the fake clock from inside the callback stands in for a callback that takes `work`
    // of time.
    clock.Advance(work);
    cv.notify_all();
  }
  void Await(size_t n) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return ticks.size() >= n; });
  }
  size_t Count() {
    std::lock_guard g(m);
    return ticks.size();
  }
  FakeClock& clock;
  milliseconds work;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::duration> ticks;
};

TEST(TickerTest, SlowCallbackDelaysTheNextTick) {
  FakeClock clock;
  // With 500 ms of work, the calls return at 1.5 s and 3 s, so at a 1 s rate the ticks land at 1
  // s, 2.5 s and 4 s, not every second.
  Recorder rec(clock, milliseconds(500));
  Ticker t([&] { rec(); }, kSecond, &clock);
  t.Start();
  const Clock::time_point t0 = clock.Start();
  for (auto at : {milliseconds(1000), milliseconds(2500), milliseconds(4000)}) {
    clock.AwaitDeadline(t0 + at);
    clock.AdvanceTo(t0 + at);
  }
  rec.Await(3);
  t.Stop();
  EXPECT_EQ(rec.ticks, (std::vector<Clock::duration>{milliseconds(1000), milliseconds(2500),
                                                     milliseconds(4000)}));
}

TEST(TickerTest, ResetWithSameRatePostponesTheTick) {
  FakeClock clock;
  Recorder rec(clock);
  Ticker t([&] { rec(); }, kSecond, &clock);
  t.Start();
  const Clock::time_point t0 = clock.Start();
  clock.AwaitDeadline(t0 + seconds(1));
  // At 0.5 s the reset restarts the 1 s interval from now, moving the first tick from 1 s to 1.5
  // s.
  clock.Advance(milliseconds(500));
  t.ResetTickRate(kSecond);
  clock.AwaitDeadline(t0 + milliseconds(1500));
  clock.Advance(milliseconds(900));
  EXPECT_EQ(rec.Count(), 0u);  // the loop waits for 1.5 s, the clock says 1.4 s
  clock.Advance(milliseconds(100));
  rec.Await(1);
  t.Stop();
  EXPECT_EQ(rec.ticks[0], milliseconds(1500));
}

TEST(TickerTest, StateTable) {
  std::atomic<int> calls{0};
  // This uses the real clock. The only rates are 0 or an hour, so no tick is expected.
  Ticker t([&] { calls++; }, kOff);
  // Never started: a rate is only kept.
  t.ResetTickRate(kHour);
  EXPECT_FALSE(t.getRunning());
  EXPECT_FALSE(t.getEverStarted());
  EXPECT_EQ(t.getTickRate(), kHour);
  // A rate of 0 starts nothing, but counts as started.
  t.ResetTickRate(kOff);
  t.Start();
  EXPECT_FALSE(t.getRunning());
  EXPECT_TRUE(t.getEverStarted());
  t.ResetTickRate(kHour);
  // The ticker is stopped but was once started at rate 0, so a positive rate starts the loop.
  EXPECT_TRUE(t.getRunning());
  t.Start();  // running: nothing happens
  EXPECT_TRUE(t.getRunning());
  t.ResetTickRate(kOff);
  EXPECT_FALSE(t.getRunning());
  t.ResetTickRate(kHour);
  EXPECT_TRUE(t.getRunning());
  t.Stop();
  EXPECT_FALSE(t.getRunning());
  t.Stop();  // stopped: returns at once
  t.Start();
  EXPECT_TRUE(t.getRunning());
  t.ResetTickRate(std::chrono::nanoseconds(-5));
  EXPECT_FALSE(t.getRunning());
  EXPECT_EQ(calls.load(), 0);
}

TEST(TickerTest, SwitchedOffRightAfterAStartNeverTicks) {
  // The new loop may read the rate only after it was switched off: it must not take the
  // switched-off rate for an interval that has passed.
  std::atomic<int> calls{0};
  // Many rounds give the new loop a chance to read the rate either before or after the switch.
  // Even and odd rounds cover 0 and a negative rate.
  for (int i = 0; i < 300; i++) {
    Ticker t([&] { calls++; }, kHour);
    t.Start();
    t.ResetTickRate(i % 2 == 0 ? kOff : std::chrono::nanoseconds(-5));
    EXPECT_FALSE(t.getRunning());
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(TickerTest, CallbackMayStopAndRestartItsOwnTicker) {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  Ticker* self = nullptr;
  Ticker t(
      [&] {
        std::lock_guard g(m);
        calls++;
        // Calls 2 and 4 stop from inside. Call 3 switches off and on again from inside, which must
        // keep the same loop going without a join.
        if (calls == 2 || calls == 4) {
          self->Stop();
        } else if (calls == 3) {
          self->ResetTickRate(kOff);
          self->ResetTickRate(milliseconds(1));  // starts again from inside
        }
        cv.notify_all();
      },
      milliseconds(1));
  // This is set before Start, so the callback never sees a null pointer.
  self = &t;
  auto await = [&](int n) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return calls >= n; });
  };
  t.Start();
  await(2);
  t.Stop();  // joins the loop that ended itself
  EXPECT_FALSE(t.getRunning());
  {
    std::lock_guard g(m);
    EXPECT_EQ(calls, 2);
  }
  t.Start();
  await(4);
  t.Stop();
  std::lock_guard g(m);
  EXPECT_EQ(calls, 4);
}

TEST(TickerTest, ControlFromSeveralThreads) {
  std::atomic<int> calls{0};
  Ticker t([&] { calls++; }, milliseconds(1), nullptr);  // 1 ms: ticks while the threads fight
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&t, i] {
      // Each thread has its own seed, so each run makes the same sequence of calls, though their
      // interleaving varies.
      std::mt19937 rng(static_cast<unsigned>(i));
      for (int k = 0; k < 200; k++) {
        switch (rng() % 4) {
          case 0:
            t.Start();
            break;
          case 1:
            t.Stop();
            break;
          case 2:
            t.ResetTickRate(milliseconds(1));
            break;
          default:
            t.ResetTickRate(kOff);
            break;
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  // Whatever state the threads left behind, a Stop from the test thread must end the loop.
  t.Stop();
  EXPECT_FALSE(t.getRunning());
  int after = calls.load();
  t.Start();
  t.Stop();
  EXPECT_GE(calls.load(), after);
}

}  // namespace
}  // namespace helmix
