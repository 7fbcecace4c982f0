/*
 * Defines the invalidation's locked error append and its rounded duration, and instantiates the
 * codec for the four invalidation records.
 */
#include "pkg/ds/invalidations.h"

#include <cstdint>
#include <utility>

#include "pkg/ds/codec.h"

namespace helmix::ds {

void Invalidation::AppendQuorvexErr(std::string text) {
  WriteGuard g(lock.mu);
  QuorvexErrors.SetFilled();
  QuorvexErrors.push_back(std::move(text));
}

Duration Invalidation::CalcDuration(Time now) const {
  if (ID == 0) {
    return Duration(0);
  }
  // The state enum has no named values, so the states that end the run are picked by number.
  const int64_t raw = static_cast<int64_t>(State) == 2 || static_cast<int64_t>(State) == 3
                          ? UpdatedAt.value_or(Time()).Sub(CreatedAt.value_or(Time()))
                          : now.Sub(CreatedAt.value_or(Time()));
  // To the nearest millisecond, halves away from zero, saturating at the ends of the range.
  constexpr int64_t kMs = 1000000;
  const int64_t whole = raw / kMs;
  const int64_t rest = raw % kMs;
  int64_t ms = whole;
  // With 1 ms equal to 1,000,000 units: 1,500,000 rounds to 2 ms, and -1,500,000 rounds to -2 ms.
  if (rest >= kMs / 2) {
    ms++;
  } else if (rest <= -kMs / 2) {
    ms--;
  }
  int64_t out = 0;
  if (__builtin_mul_overflow(ms, kMs, &out)) {
    // On overflow the result clamps to the largest whole millisecond that fits.
    out = ms > 0 ? (INT64_MAX / kMs) * kMs : (INT64_MIN / kMs) * kMs;
  }
  return Duration(out);
}

HELMIX_DS_DEFINE(BasicInvalidationRequest)
HELMIX_DS_DEFINE(InvalidationError)
HELMIX_DS_DEFINE(AgentInvalidation)
HELMIX_DS_DEFINE(Invalidation)

}  // namespace helmix::ds
