/*
 * Measures process uptime on the monotonic clock and keeps a wall-clock start time. A background
 * thread resyncs every 10 seconds, and each read resyncs too.
 */
#include "pkg/uptime/uptime.h"

#include "pkg/log/log.h"

namespace helmix {
namespace {

constexpr auto kResyncEvery = std::chrono::seconds(10);
constexpr auto kJump = std::chrono::seconds(60);

Time ToTime(std::chrono::system_clock::time_point t) {
  return Time::FromUnixNano(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string Describe(std::chrono::system_clock::time_point t) {
  std::string s = FormatRFC3339Nano(ToTime(t));
  if (s.size() > 10 && s[10] == 'T') {
    s[10] = ' ';
  }
  if (!s.empty() && s.back() == 'Z') {
    s.pop_back();
  }
  return s + " +0000 UTC";
}

}  // namespace

Uptime::Uptime(Clock* clock)
    : clock_(clock != nullptr ? *clock : Clock::Real()), monoStart_(clock_.Now()) {
  prevMono_ = monoStart_;
  prevTS_ = startedTS_ = clock_.WallNow();
  // Started last, once every field the loop reads is set.
  thread_ = std::thread([this] { loop(); });
}

Uptime::~Uptime() {
  {
    std::lock_guard g(stopMu_);
    stop_ = true;
    // Wakes WaitUntil so the loop sees stop_ at once rather than after up to 10 seconds.
    stopCv_.notify_all();
  }
  thread_.join();
}

void Uptime::loop() {
  std::unique_lock lk(stopMu_);
  Clock::time_point next = clock_.Now() + kResyncEvery;
  while (!stop_) {
    if (clock_.Now() < next) {
      clock_.WaitUntil(lk, stopCv_, next);
      continue;
    }
    // syncTime runs without stopMu_, so the destructor can set stop_ meanwhile.
    lk.unlock();
    syncTime();
    lk.lock();
    next = clock_.Now() + kResyncEvery;
  }
}

void Uptime::syncTime() {
  WriteGuard g(m_);
  Clock::time_point mono = clock_.Now();
  std::chrono::system_clock::time_point wall = clock_.WallNow();
  // Wall time gained minus monotonic time gained. If the wall clock is set back one hour and both
  // then run 4 s, the result is -3596 - 4 = -3600 s, which exceeds 60 s. Then the start time
  // becomes wall minus uptime.
  auto drift = (wall - prevTS_) - (mono - prevMono_);
  auto up = mono - monoStart_;
  if (drift > kJump || drift < -kJump) {
    std::chrono::system_clock::time_point old = startedTS_;
    startedTS_ = wall - std::chrono::duration_cast<std::chrono::system_clock::duration>(up);
    log::Warning("clock has changed, re-syncing uptime and started time, started was: %s now: %s",
                 Describe(old), Describe(startedTS_));
  }
  prevTS_ = wall;
  prevMono_ = mono;
  uptimeSec_ = std::chrono::duration_cast<std::chrono::seconds>(up).count();
}

std::pair<int64_t, Time> Uptime::GetUptimeAndStarted() {
  syncTime();
  ReadGuard g(m_);
  return {uptimeSec_, ToTime(startedTS_)};
}

std::unique_ptr<Uptime> NewUptime(Clock* clock) { return std::make_unique<Uptime>(clock); }

}  // namespace helmix
