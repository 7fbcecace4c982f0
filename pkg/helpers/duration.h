// Duration text: a signed count of nanoseconds written as "1h2m3.5s", "1.5µs", "0s" and read
// back from the same units (ns, us, µs, μs, ms, s, m, h). Used by the Duration record's JSON
// form, options and log texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// "0s"; below one second in the largest of ns, µs (U+00B5) and ms that fits ("1.5µs", "2ms");
// otherwise hours and minutes as integers and seconds with their fraction ("1h0m0s", "1m30s",
// "1.5s"); a leading "-" when negative. Trailing zeros of a fraction are left out.
std::string FormatDuration(int64_t ns);

// The sum of one or more groups of a decimal number (optional fraction) and a unit, with an
// optional sign; "0" alone is zero. Errors: `time: invalid duration "x"`, `time: missing unit
// in duration "1"`, `time: unknown unit "x" in duration "1x"`; overflow of the signed 64-bit
// range is an invalid duration ("-9223372036854775808ns" is the smallest value accepted).
Result<int64_t> ParseDuration(std::string_view text);

// The quoting of the time texts' error messages: printable ASCII as is (with \" and \\), every
// byte of a control or non-ASCII character as \xNN. A text over kErrorValueMax bytes is cut,
// with the marker of CutForError after the closing quote.
std::string TimeQuote(std::string_view s);

}  // namespace helmix
