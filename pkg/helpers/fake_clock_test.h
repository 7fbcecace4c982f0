// A clock for tests of the timing types: time moves only when the test advances it, and the
// test can wait until a loop waits for a given deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "pkg/helpers/clock.h"

namespace helmix::testing {

class FakeClock : public Clock {
 public:
  time_point Now() override {
    std::lock_guard g(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point WallNow() override {
    std::lock_guard g(mu_);
    return wall_;
  }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 time_point deadline) override {
    {
      std::lock_guard g(mu_);
      deadline_ = deadline;
      changed_.notify_all();
    }
    // Woken by the owner's notify, or soon after to look at the fake time again.
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }

  // Moves both clocks forward.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  void AdvanceTo(time_point t) { Advance(t - Now()); }
  // Sets the wall clock alone forward or back.
  void StepWall(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // Waits until a loop waits for `deadline`.
  void AwaitDeadline(time_point deadline) {
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return deadline_ == deadline; });
  }
  time_point Start() const { return start_; }

 private:
  const time_point start_ = time_point(std::chrono::hours(1000));
  std::mutex mu_;
  std::condition_variable changed_;
  time_point now_ = start_;
  std::chrono::system_clock::time_point wall_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  time_point deadline_{};
};

}  // namespace helmix::testing
