#include "pkg/helpers/ticker.h"

namespace helmix {
namespace {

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

Clock& Clock::Real() {
  static RealClock c;
  return c;
}

Ticker::Ticker(std::function<void()> f, int64_t tickRateNs, Clock* clock)
    : clock_(clock != nullptr ? *clock : Clock::Real()), f_(std::move(f)), tickRate_(tickRateNs) {}

Ticker::~Ticker() { Stop(); }

int64_t Ticker::getTickRate() const {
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
  std::chrono::nanoseconds rate(tickRate_);
  std::chrono::nanoseconds left = rate - (clock_.Now() - lastTick_);
  return left <= std::chrono::nanoseconds::zero() ? rate : left;
}

void Ticker::Start() {
  std::lock_guard g(ctl_);
  startLocked();
}

void Ticker::Stop() {
  std::lock_guard g(ctl_);
  stopLocked();
}

void Ticker::ResetTickRate(int64_t tickRateNs) {
  std::lock_guard g(ctl_);
  {
    WriteGuard w(mTick_);
    tickRate_ = tickRateNs;
  }
  if (tickRateNs <= 0) {
    stopLocked();
    return;
  }
  std::unique_lock lk(mRun_);
  if (running_) {
    reset_ = true;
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
    if (getTickRate() <= 0) {
      everStarted_ = true;
      return;
    }
  }
  if (thread_.joinable()) {
    thread_.join();  // a loop that was stopped has already ended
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
    if (!running_) {
      return;
    }
    running_ = false;
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Ticker::loop() {
  std::unique_lock lk(mRun_);
  Clock::time_point deadline = clock_.Now() + std::chrono::nanoseconds(getTickRate());
  for (;;) {
    if (stop_) {
      return;
    }
    if (reset_) {
      reset_ = false;
      deadline = clock_.Now() + std::chrono::nanoseconds(getTickRate());
      continue;
    }
    if (clock_.Now() < deadline) {
      clock_.WaitUntil(lk, cv_, deadline);
      continue;
    }
    lk.unlock();
    if (f_) {
      f_();
    }
    {
      WriteGuard w(mTick_);
      lastTick_ = clock_.Now();
    }
    deadline = clock_.Now() + nextTick();
    lk.lock();
  }
}

}  // namespace helmix
