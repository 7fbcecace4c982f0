// The clocks behind the ticker and the uptime: a monotonic clock, the wall clock and a wait on
// a condition variable measured by the same clock. Tests pass a clock of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace helmix {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  // The monotonic time.
  virtual time_point Now() = 0;
  // The wall-clock time.
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Waits on `cv` (with `lk` held) until it is notified, wakes spuriously or Now() reaches
  // `deadline`. Callers re-check their condition and the time after each return.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         time_point deadline) = 0;

  // The system's clocks.
  static Clock& Real();
};

}  // namespace helmix
