// Wall-clock instants with nanoseconds and a kept zone offset, and their RFC 3339 texts. Used
// for the timestamps that peers read (log history entries, reports) and the log line stamp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
  static constexpr int64_t kZeroUnix = -62135596800;

  // The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  // The current time, in UTC.
  static Time Now();
  // A UTC time from Unix seconds and nanoseconds (nsec may be outside [0, 1e9)).
  static Time FromUnix(int64_t sec, int64_t nsec);
  static Time FromUnixNano(int64_t ns);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; wraps for times outside about 1678-2262, as Go's does.
  int64_t UnixNano() const;
  int64_t UnixMilli() const { return UnixNano() / 1000000; }

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  // Comparisons of the instants, whatever the zones.
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // The same instant in UTC.
  Time UTC() const;
  // The same instant shown at a fixed offset east of UTC (seconds).
  Time WithOffset(int32_t offset_seconds) const;
  int32_t Offset() const { return offset_; }
  bool IsUTC() const { return utc_; }

  // This time plus ns nanoseconds.
  Time Add(int64_t ns) const;
  // The nanoseconds from o to this time, saturated to the int64 range.
  int64_t Sub(const Time& o) const;

  // The calendar fields in the time's own zone.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nanosecond;
  };
  Civil Fields() const;
  // A time from calendar fields at a zone offset (utc when offset is 0 and utc is set).
  static Time FromCivil(const Civil& c, int32_t offset_seconds = 0, bool utc = true);

  // The default text (what %v prints): "2006-01-02 15:04:05.999999999 +0000 UTC", or with a
  // fixed offset "2006-01-02 17:04:05 +0200 +0200".
  std::string String() const;

  // Same instant and same zone.
  bool operator==(const Time& o) const = default;

 private:
  int64_t sec_ = kZeroUnix;  // Unix seconds
  int32_t nsec_ = 0;         // [0, 1e9)
  int32_t offset_ = 0;       // zone offset east of UTC, seconds
  bool utc_ = true;
};

// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros (none when zero),
// "Z" for a zero offset, "+02:00" otherwise. Years below 0 or above 9999 print with a sign or
// more digits; they have no RFC 3339 form.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00", no fraction.
std::string FormatRFC3339(const Time& t);
// The log line stamp in UTC: "2006-01-02 15:04:05.000000" (microseconds, truncated).
std::string FormatLogStamp(const Time& t);

// Reads RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional "." fraction (digits past the ninth are
// dropped), then "Z" or "+hh:mm"/"-hh:mm"; the offset is kept. Errors read like
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Time> ParseRFC3339(std::string_view text);

}  // namespace helmix
