// Bodies sized against the bus server's maximum payload. A report that is too large as plain
// JSON goes out gzip-compressed (every reader of the payload envelope inflates a body that
// starts with 1f 8b); one that is too large even so is held back, and OversizeBackoff keeps
// its sender from building it again at every tick. Used by the router's heartbeats and
// statistics.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/helpers/result.h"

namespace helmix::cnats {

struct FittedBody {
  enum class Form { kPlain, kGzip, kTooLarge };
  Form form = Form::kPlain;
  std::string body;            // what to publish; empty when too large
  std::size_t plainBytes = 0;  // the body as given
  std::size_t gzipBytes = 0;   // compressed, when it was compressed (else 0)
};

// `body` unchanged when it fits `limit` or no limit is known (limit <= 0); else the body
// gzip-compressed when that fits; else kTooLarge with both sizes. Errors: gzipData's.
Result<FittedBody> FitBody(std::string body, int64_t limit);

// When a report that did not fit may be built again: once a back-off has passed that doubles
// from `first` up to `max` with each failure in a row, or at once when the maximum payload or
// the report's content epoch (a counter the owner raises when the content changes in a way
// that may change its size) differs from the failure's. The owner serialises its calls.
class OversizeBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  OversizeBackoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max)
      : first_(first), max_(max), next_(first) {}

  // Nothing is held back, or it may be built again now.
  bool Allow(Clock::time_point now, int64_t limit, uint64_t epoch) const;
  // A report did not fit: the next build waits for the back-off.
  void Failed(Clock::time_point now, int64_t limit, uint64_t epoch);
  // A report went out: nothing is held back, the back-off starts again from `first`.
  void Sent();
  bool Blocked() const { return blocked_; }
  Clock::time_point RetryAt() const { return retryAt_; }
  // True for the first failure and then at most once per `every`; `unlogged` gets the number
  // of failures since the last line that was logged (the one now included).
  bool ShouldLog(Clock::time_point now, std::chrono::nanoseconds every, uint64_t& unlogged);

 private:
  std::chrono::nanoseconds first_;
  std::chrono::nanoseconds max_;
  std::chrono::nanoseconds next_;
  bool blocked_ = false;
  Clock::time_point retryAt_{};
  int64_t limit_ = 0;
  uint64_t epoch_ = 0;
  bool logged_ = false;
  Clock::time_point lastLog_{};
  uint64_t failures_ = 0;  // since the last line
};

}  // namespace helmix::cnats
