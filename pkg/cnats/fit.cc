#include "pkg/cnats/fit.h"

#include <algorithm>

#include "pkg/cnats/gzip.h"

namespace helmix::cnats {

Result<FittedBody> FitBody(std::string body, int64_t limit) {
  FittedBody f;
  f.plainBytes = body.size();
  if (limit <= 0 || static_cast<int64_t>(body.size()) <= limit) {
    f.body = std::move(body);
    return f;
  }
  Result<std::string> gz = gzipData(body);
  if (!gz.ok()) {
    return gz.error();
  }
  f.gzipBytes = gz->size();
  if (static_cast<int64_t>(gz->size()) <= limit) {
    f.form = FittedBody::Form::kGzip;
    f.body = std::move(*gz);
    return f;
  }
  f.form = FittedBody::Form::kTooLarge;
  return f;
}

bool OversizeBackoff::Allow(Clock::time_point now, int64_t limit, uint64_t epoch) const {
  return !blocked_ || now >= retryAt_ || limit != limit_ || epoch != epoch_;
}

void OversizeBackoff::Failed(Clock::time_point now, int64_t limit, uint64_t epoch) {
  if (blocked_ && limit == limit_ && epoch == epoch_) {
    next_ = std::min(next_ * 2, max_);
  } else {
    next_ = first_;
  }
  blocked_ = true;
  retryAt_ = now + next_;
  limit_ = limit;
  epoch_ = epoch;
  ++failures_;
}

void OversizeBackoff::Sent() {
  blocked_ = false;
  next_ = first_;
}

bool OversizeBackoff::ShouldLog(Clock::time_point now, std::chrono::nanoseconds every,
                                uint64_t& unlogged) {
  if (logged_ && now - lastLog_ < every) {
    return false;
  }
  logged_ = true;
  lastLog_ = now;
  unlogged = failures_;
  failures_ = 0;
  return true;
}

}  // namespace helmix::cnats
