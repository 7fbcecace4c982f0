/*
 * Runs a callback on a thread of its own, with each interval measured from when the previous call
 * returned, and lets Start, Stop and ResetTickRate act from any thread, the callback's included.
 * Calls from other threads serialise on ctlMu_ and may spawn or join the loop thread. Calls from
 * the loop thread only change flags under mRun_, because joining itself, or taking a ctlMu_ held
 * by a Stop that waits for it, would deadlock. mRun_ may be held while mTick_ is taken, never the
 * reverse.
 */
#include "pkg/helpers/ticker.h"

namespace helmix {
namespace {

// The system clock. Waiting is a plain condition-variable wait, so a notify or spurious wake-up
// returns early and the loop checks again.
class RealClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 time_point deadline) override {
    cv.wait_until(lk, deadline);
  }
};

}  // namespace

// One shared instance, created on first use, is the default for every Ticker built without a
// clock.
Clock& Clock::Real() {
  static RealClock c;
  return c;
}

Ticker::Ticker(std::function<void()> f, std::chrono::nanoseconds rate, Clock* clock)
    : clock_(clock != nullptr ? *clock : Clock::Real()), f_(std::move(f)), tickRate_(rate) {}

Ticker::~Ticker() {
  std::lock_guard g(ctlMu_);
  stopLocked();
}

std::chrono::nanoseconds Ticker::getTickRate() const {
  ReadGuard g(mTick_);
  return tickRate_;
}

bool Ticker::getRunning() const {
  std::lock_guard g(mRun_);
  return running_;
}

bool Ticker::getEverStarted() const {
  std::lock_guard g(mRun_);
  return everStarted_;
}

std::chrono::nanoseconds Ticker::nextTick() {
  ReadGuard g(mTick_);
  std::chrono::nanoseconds rate = tickRate_;
  // Example: with a 1 s rate, 0.2 s after the last return this gives 0.8 s; after 1.3 s it gives a
  // full 1 s, not a negative wait.
  std::chrono::nanoseconds left = rate - (clock_.Now() - lastTick_);
  return left <= std::chrono::nanoseconds::zero() ? rate : left;
}

bool Ticker::onLoopThread() const { return loopId_.load() == std::this_thread::get_id(); }

void Ticker::Start() {
  if (onLoopThread()) {
    std::lock_guard lk(mRun_);
    selfStartLocked();
    return;
  }
  std::lock_guard g(ctlMu_);
  startLocked();
}

void Ticker::Stop() {
  if (onLoopThread()) {
    std::lock_guard lk(mRun_);
    selfStopLocked();
    return;
  }
  std::lock_guard g(ctlMu_);
  stopLocked();
}

void Ticker::ResetTickRate(std::chrono::nanoseconds rate) {
  // From the callback: no lock that a Stop waiting for this thread could hold.
  std::unique_lock<std::mutex> ctl;
  if (!onLoopThread()) {
    ctl = std::unique_lock(ctlMu_);
  }
  {
    WriteGuard w(mTick_);
    tickRate_ = rate;
  }
  std::unique_lock lk(mRun_);
  // Without ctlMu_, the call came from the callback, so only flags change; the loop reads them
  // once the callback returns.
  if (!ctl.owns_lock()) {
    if (rate <= std::chrono::nanoseconds::zero()) {
      selfStopLocked();
    } else if (running_) {
      reset_ = true;
    } else if (everStarted_) {
      selfStartLocked();
    }
    return;
  }
  if (rate <= std::chrono::nanoseconds::zero()) {
    lk.unlock();
    stopLocked();
    return;
  }
  if (running_) {
    reset_ = true;
    // Wakes a loop waiting for the old deadline so that it recomputes the deadline from now.
    cv_.notify_all();
    return;
  }
  bool ever = everStarted_;
  lk.unlock();
  if (ever) {
    startLocked();
  }
}

void Ticker::startLocked() {
  {
    std::lock_guard lk(mRun_);
    if (running_) {
      return;
    }
    // With rate 0 there is nothing to run, but a later positive rate through ResetTickRate starts
    // it.
    if (getTickRate() <= std::chrono::nanoseconds::zero()) {
      everStarted_ = true;
      return;
    }
  }
  if (thread_.joinable()) {
    thread_.join();  // a loop that was stopped has ended or is about to
  }
  {
    std::lock_guard lk(mRun_);
    running_ = true;
    everStarted_ = true;
    stop_ = false;
    reset_ = false;
  }
  thread_ = std::thread([this] { loop(); });
}

void Ticker::stopLocked() {
  {
    std::lock_guard lk(mRun_);
    if (running_) {
      running_ = false;
      stop_ = true;
      cv_.notify_all();
    }
    // This is set even when the loop is not running, so a self-start from a callback that is still
    // finishing cannot restart the loop this join waits for.
    stopping_ = true;
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard lk(mRun_);
  stopping_ = false;
}

void Ticker::selfStartLocked() {
  if (running_ || stopping_) {
    return;  // a Stop from another thread wins
  }
  everStarted_ = true;
  if (getTickRate() <= std::chrono::nanoseconds::zero()) {
    return;
  }
  running_ = true;
  stop_ = false;
  reset_ = true;  // the first tick one full rate from now
}

// No notify is needed: the loop is inside the callback and checks stop_ once it takes mRun_ again.
void Ticker::selfStopLocked() {
  if (running_) {
    running_ = false;
    stop_ = true;
  }
}

void Ticker::loop() {
  loopId_.store(std::this_thread::get_id());
  std::unique_lock lk(mRun_);
  Clock::time_point deadline = clock_.Now() + std::chrono::nanoseconds(getTickRate());
  for (;;) {
    if (stop_) {
      loopId_.store(std::thread::id());
      return;
    }
    if (reset_) {
      reset_ = false;
      deadline = clock_.Now() + std::chrono::nanoseconds(getTickRate());
      continue;
    }
    if (getTickRate() <= std::chrono::nanoseconds::zero()) {
      // Switched off while the loop was starting or waiting: the Stop that follows the new
      // rate ends the loop, and no tick may come before it.
      cv_.wait(lk);
      continue;
    }
    if (clock_.Now() < deadline) {
      clock_.WaitUntil(lk, cv_, deadline);
      continue;
    }
    // The callback runs without mRun_, so Start, Stop and ResetTickRate, called from it or from
    // other threads meanwhile, can take that lock.
    lk.unlock();
    if (f_) {
      f_();
    }
    {
      WriteGuard w(mTick_);
      lastTick_ = clock_.Now();
    }
    // lastTick_ was just set, so the next deadline falls about one full rate after the callback
    // returned; a slow callback pushes later ticks back.
    deadline = clock_.Now() + nextTick();
    lk.lock();
  }
}

}  // namespace helmix
