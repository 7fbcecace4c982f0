/*
 * Checks Time's zero value, arithmetic and saturation, the RFC 3339, String and log-stamp texts,
 * the reader's exact error messages, and a randomized format-then-parse round trip with random
 * offsets.
 */
#include "pkg/helpers/gotime.h"

#include <gtest/gtest.h>

#include <random>

namespace helmix {
namespace {

TEST(Time, ZeroAndArithmetic) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_TRUE(zero.IsUTC());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");

  const Time epoch = Time::FromUnixNano(0);
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(epoch), "1970-01-01T00:00:00Z");
  // Floor division puts -1 ns in the previous second with a full nine-digit fraction.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnixNano(-1)), "1969-12-31T23:59:59.999999999Z");

  const Time t = Time::FromUnixNano(1700000000123456789);
  EXPECT_EQ(t.UnixNano(), 1700000000123456789);
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  const Time later = t.Add(1500000000);
  EXPECT_EQ(later.Sub(t), 1500000000);
  EXPECT_EQ(t.Sub(later), -1500000000);
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(later.After(t));
  // 123456789 - 123456790 is -1, so Add borrows a second and the nanosecond becomes 999999999.
  EXPECT_EQ(t.Add(-123456790).Nanosecond(), 999999999);
  EXPECT_TRUE(t.WithOffset(7200).Equal(t));
  // Equal compares only instants, while == also compares offset and UTC flag.
  EXPECT_FALSE(t.WithOffset(7200) == t);
  // Far-apart instants saturate.
  EXPECT_EQ(Time::FromUnix(1LL << 40, 0).Sub(zero), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(zero.Sub(Time::FromUnix(1LL << 40, 0)), std::numeric_limits<int64_t>::min());

  // Instants far outside the calendar's usual range still print.
  EXPECT_FALSE(
      FormatRFC3339Nano(Time::FromUnix(std::numeric_limits<int64_t>::max(), 2000000000)).empty());
  EXPECT_FALSE(
      FormatRFC3339Nano(Time::FromUnix(std::numeric_limits<int64_t>::min(), -1).WithOffset(-3600))
          .empty());

  const Time now = Time::Now();
  EXPECT_TRUE(now.IsUTC());
  // Now must be later than the fixed instant t.
  EXPECT_TRUE(now.After(t));
}

TEST(Time, Texts) {
  struct Case {
    int64_t unix_nano;
    int32_t offset;
    std::string_view nano, plain;
  };
  // Each case checks the nano and plain texts and parses the nano text back. Offsets shift the
  // printed clock, and ".00012" shows the trimmed fraction.
  const Case cases[] = {
      {1136214245000000000, 0, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {1136214245999999999, 0, "2006-01-02T15:04:05.999999999Z", "2006-01-02T15:04:05Z"},
      {1136214245100000000, -7 * 3600, "2006-01-02T08:04:05.1-07:00", "2006-01-02T08:04:05-07:00"},
      {1136214245000120000, 5 * 3600 + 1800, "2006-01-02T20:34:05.00012+05:30",
       "2006-01-02T20:34:05+05:30"},
      {951782400000000000, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Time t = Time::FromUnixNano(c.unix_nano);
    if (c.offset != 0) {
      t = t.WithOffset(c.offset);
    }
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339(t), c.plain);
    const Result<Time> back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    // Parsing must restore both the instant and the zone, since == compares both.
    EXPECT_EQ(*back, t) << c.nano;
  }
  EXPECT_EQ(Time::FromUnixNano(1136214245100000000).String(), "2006-01-02 15:04:05.1 +0000 UTC");
  // An offset of -5400 prints as "-0130" twice, because a non-UTC time repeats its numeric zone.
  EXPECT_EQ(Time::FromUnixNano(1136214245000000000).WithOffset(-5400).String(),
            "2006-01-02 13:34:05 -0130 -0130");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  // The offset is ignored and the nanoseconds are truncated to microseconds.
  EXPECT_EQ(FormatLogStamp(Time::FromUnixNano(1136214245123456789).WithOffset(3600)),
            "2006-01-02 15:04:05.123456");
  EXPECT_EQ(FormatLogStamp(Time::FromUnixNano(1136214245000000999)), "2006-01-02 15:04:05.000000");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromCivil({9999, 12, 31, 23, 59, 59, 1})),
            "9999-12-31T23:59:59.000000001Z");
}

TEST(Time, ParseRFC3339) {
  // Digits past the ninth are dropped, not rounded.
  const Result<Time> frac = ParseRFC3339("2006-01-02T15:04:05.1234567891234Z");
  ASSERT_TRUE(frac.ok());
  EXPECT_EQ(frac->Nanosecond(), 123456789);
  const Result<Time> offset = ParseRFC3339("2006-01-02T17:04:05+02:00");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(offset->Offset(), 7200);
  EXPECT_FALSE(offset->IsUTC());
  EXPECT_EQ(offset->Unix(), 1136214245);
  // "+00:00" parses as not UTC but still writes back as Z.
  const Result<Time> plus_zero = ParseRFC3339("2006-01-02T15:04:05+00:00");
  ASSERT_TRUE(plus_zero.ok());
  EXPECT_FALSE(plus_zero->IsUTC());
  EXPECT_EQ(FormatRFC3339(*plus_zero), "2006-01-02T15:04:05Z");
  ASSERT_TRUE(ParseRFC3339("0000-01-01T00:00:00Z").ok());

  // p and as are the shared openings of the syntax error texts. After them comes the unread rest
  // of the input and then the expected layout element.
  const std::string p = R"(parsing time ")";
  const std::string as = R"(" as "2006-01-02T15:04:05Z07:00": cannot parse ")";
  struct Case {
    std::string_view text;
    std::string error;
  };
  const Case cases[] = {
      {"x", p + "x" + as + R"(x" as "2006")"},
      {"", p + as + R"(" as "2006")"},
      {"2006/01/02T15:04:05Z", p + "2006/01/02T15:04:05Z" + as + R"(/01/02T15:04:05Z" as "-")"},
      {"2006-1-02T15:04:05Z", p + "2006-1-02T15:04:05Z" + as + R"(1-02T15:04:05Z" as "01")"},
      {"2006-01-02 15:04:05Z", p + "2006-01-02 15:04:05Z" + as + R"( 15:04:05Z" as "T")"},
      {"2006-01-02T5:04:05Z", p + "2006-01-02T5:04:05Z" + as + R"(5:04:05Z" as "15")"},
      {"2006-01-02T15:04:05", p + "2006-01-02T15:04:05" + as + R"(" as "Z07:00")"},
      {"2006-01-02T15:04:05+0200", p + "2006-01-02T15:04:05+0200" + as + R"(+0200" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", p + R"(2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", p + R"(2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-32T15:04:05Z", p + R"(2006-01-32T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", p + R"(2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", p + R"(2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", p + R"(2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00",
       p + R"(2006-01-02T15:04:05+24:00": timezone hour out of range)"},
      {"2006-01-02T15:04:05Zjunk", p + R"(2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05,5Z",
       p + R"(2006-01-02T15:04:05,5Z" as "2006-01-02T15:04:05Z07:00": cannot parse "," as ".")"},
      {"2006-01-02T15:04:05.Z", p + "2006-01-02T15:04:05.Z" + as + R"(.Z" as "Z07:00")"},
      {"2006-01-02t15:04:05z", p + "2006-01-02t15:04:05z" + as + R"(t15:04:05z" as "T")"},
      {"\xff", p + R"(\xff)" + as + R"(\xff" as "2006")"},
  };
  for (const Case& c : cases) {
    const Result<Time> r = ParseRFC3339(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Time, CivilRoundTrip) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // Instants between year 0000 and 9999, with random offsets.
    const int64_t sec = -62167132800 + static_cast<int64_t>(rng() % 315537897600ULL);
    const auto ns = static_cast<int64_t>(rng() % 1000000000);
    // The unsigned remainder, shifted and cast to int32, lands in [-86340, 86340). Truncating to
    // whole minutes matches what AppendZone can print, and staying under a day passes the reader's
    // hour check.
    const auto offset = static_cast<int32_t>(rng() % (2 * 86340) - 86340) / 60 * 60;
    const Time t = Time::FromUnix(sec, ns).WithOffset(offset);
    const Result<Time> back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back.ok()) << FormatRFC3339Nano(t) << " " << back.error().Text();
    // Equal plus Offset is used instead of == because WithOffset(0) is not UTC while a parsed "Z"
    // is.
    ASSERT_TRUE(back->Equal(t)) << FormatRFC3339Nano(t);
    ASSERT_EQ(back->Offset(), offset);
  }
}

}  // namespace
}  // namespace helmix
