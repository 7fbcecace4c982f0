// The process's uptime in whole seconds for heartbeats and the debug report. It is counted on
// the monotonic clock, so it neither leaps nor runs backwards when the wall clock is set; the
// start time is moved along with a wall-clock jump (and the jump logged as a warning).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/helpers/clock.h"
#include "pkg/helpers/gotime.h"
#include "pkg/helpers/rwlock.h"

namespace helmix {

class Uptime {
 public:
  // Starts counting now and resynchronises every 10 seconds on a thread of its own. `clock`
  // (default the system's) must outlive the object.
  explicit Uptime(Clock* clock = nullptr);
  ~Uptime();
  Uptime(const Uptime&) = delete;
  Uptime& operator=(const Uptime&) = delete;

  // Resynchronises, then returns the whole seconds of uptime and the start time (UTC).
  std::pair<int64_t, Time> GetUptimeAndStarted();

  // Measures the uptime again; a wall clock that moved more than 60 seconds away from the
  // monotonic clock since the last run moves the start time and logs a warning.
  void syncTime();

 private:
  void loop();

  Clock& clock_;
  const Clock::time_point monoStart_;

  RWLock m_;
  Clock::time_point prevMono_;                       // guarded by m_
  std::chrono::system_clock::time_point prevTS_;     // guarded by m_
  std::chrono::system_clock::time_point startedTS_;  // guarded by m_
  int64_t uptimeSec_ = 0;                            // guarded by m_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;  // guarded by stopMu_
  std::thread thread_;
};

std::unique_ptr<Uptime> NewUptime(Clock* clock = nullptr);

}  // namespace helmix
