/*
 * Tests both directions of the duration text against tables that cover the int64 extremes,
 * fraction precision and each error message. A round trip over seeded random values then checks
 * that every formatted text parses back to its number.
 */
#include "pkg/helpers/duration.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace helmix {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// kMax nanoseconds are 2562047 h 47 m 16.854775807 s. kMin is one nanosecond further, which
// FormatDuration reaches through its unsigned negation.
TEST(FormatDuration, Texts) {
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {2 * kMillisecond, "2ms"},
      {1100 * kMicrosecond, "1.1ms"},
      {kSecond, "1s"},
      {1500 * kMillisecond, "1.5s"},
      {-1500 * kMillisecond, "-1.5s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {kHour + kNanosecond, "1h0m0.000000001s"},
      {-kNanosecond, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
  }
}

TEST(ParseDuration, Values) {
  struct Case {
    std::string_view text;
    int64_t want;
  };
  // The fraction is scaled in double arithmetic, so "0.3333333333333333333h" lands on exactly 20
  // minutes. Extremes written in hours and in nanoseconds must parse to the same int64.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {"-1.5s", -1500 * kMillisecond},
      {"+2ms", 2 * kMillisecond},
      {"1.5\xC2\xB5s", 1500},
      {"1.5\xCE\xBCs", 1500},
      {"3us", 3000},
      {"10ns", 10},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5000 + 6},
      {"39h9m14.425s", 140954425 * kMillisecond},
      {"0.3333333333333333333h", 20 * kMinute},
      {"1.000000000000000000001s", kSecond},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const Case& c : cases) {
    const Result<int64_t> r = ParseDuration(c.text);
    // ASSERT rather than EXPECT, so a failed parse stops before *r is read.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    std::string_view text, error;
  };
  // Unit errors quote the unit alone. "1\xC2\xB5" shows each non-ASCII byte escaped as \xNN.
  // "9223372036854775808ns" is one past the largest positive value, even though its negative is
  // accepted.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      // Two halves of 2^64 must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
      {"1s 2s", R"(time: unknown unit "s " in duration "1s 2s")"},
  };
  for (const Case& c : cases) {
    const Result<int64_t> r = ParseDuration(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(ParseDuration, ReadsBackEveryFormattedValue) {
  // A fixed seed makes a failure repeat with the same values.
  std::mt19937_64 rng(12345);
  std::vector<int64_t> values = {0, 1, -1, kMin, kMax, kMin + 1, kMax - 1, kSecond, -kHour};
  for (int i = 0; i < 20000; ++i) {
    const auto v = static_cast<int64_t>(rng());
    values.push_back(v);
    // Shifting right by 0 to 62 bits spreads magnitudes across every range, so sub-second units
    // and short hour texts are covered, not only huge values. The shift keeps the sign.
    values.push_back(v >> (rng() % 63));  // smaller magnitudes too
  }
  for (int64_t v : values) {
    const std::string text = FormatDuration(v);
    const Result<int64_t> back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(*back, v) << text;
  }
}

}  // namespace
}  // namespace helmix
