// A callback run periodically on a thread of its own. Its rate can be changed, and the ticker
// stopped and started again, from any thread while it runs; the router drives its deployment
// pump, heartbeat, certificate reload, statistics and version ping with tickers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "pkg/helpers/clock.h"
#include "pkg/helpers/rwlock.h"

namespace helmix {

class Ticker {
 public:
  // A stopped ticker; a `rate` of 0 (or less) means off. `clock` (default the system's)
  // must outlive the ticker.
  Ticker(std::function<void()> f, std::chrono::nanoseconds rate, Clock* clock = nullptr);
  ~Ticker();  // stops the loop
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Starts the loop: the first tick comes one full rate later. Does nothing when running; with
  // a rate of 0 only remembers that it was started.
  void Start();
  // Stops the loop and waits until it has ended (a running callback finishes first). Called
  // from the callback itself, it only asks the loop to end once the callback returns.
  void Stop();
  // Changes the rate: 0 stops; on a running ticker the interval restarts from now with the new
  // rate; a stopped ticker that was ever started starts again; a ticker never started only
  // keeps the rate.
  void ResetTickRate(std::chrono::nanoseconds rate);

  std::chrono::nanoseconds getTickRate() const;
  bool getRunning() const;
  bool getEverStarted() const;

 private:
  void startLocked();
  void stopLocked();
  // Start and Stop from the callback: they change the loop's flags and never wait.
  void selfStartLocked();
  void selfStopLocked();
  bool onLoopThread() const;
  void loop();
  // The rate minus the time since the last callback returned; the full rate when that is over.
  std::chrono::nanoseconds nextTick();

  Clock& clock_;
  const std::function<void()> f_;

  std::mutex ctlMu_;                       // serialises Start, Stop and ResetTickRate
  std::thread thread_;                     // guarded by ctlMu_
  std::atomic<std::thread::id> loopId_{};  // the running loop's thread

  mutable RWLock mTick_;
  std::chrono::nanoseconds tickRate_;  // guarded by mTick_
  Clock::time_point lastTick_;         // guarded by mTick_

  mutable std::mutex mRun_;
  std::condition_variable cv_;
  bool running_ = false;      // guarded by mRun_
  bool everStarted_ = false;  // guarded by mRun_
  bool stop_ = false;         // guarded by mRun_
  bool reset_ = false;        // guarded by mRun_
  bool stopping_ = false;     // guarded by mRun_: a Stop waits for the loop
};

}  // namespace helmix
