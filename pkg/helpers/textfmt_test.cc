/*
 * Checks the formatting helpers from textfmt.h against fixed expected texts. The tests cover
 * Sprintf's verbs and its bad-call forms, Errorf's cause wrapping, Quote, the float forms, JSON
 * string escaping, and hex, Base32 and FNV-1a. A final seeded random loop checks that arbitrary
 * formats and bytes never crash and that each output keeps its stated property. Most tests build a
 * table of got/want pairs and then compare each pair in a loop.
 */
#include "pkg/helpers/textfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "pkg/helpers/duration.h"
#include "pkg/helpers/gotime.h"
#include "pkg/helpers/utf8.h"

namespace helmix {
namespace {

// A member String() makes MakeArg erase this as kStringer, so %v and %s print "named!". %T has no
// specialisation and falls back to the demangled name, which the test expects as "helmix.Named".
struct Named {
  std::string String() const { return "named!"; }
};

// The free String below is found by argument-dependent lookup, so Color becomes kStringer with
// has_int set. %v and %s print the String text, while %d prints the number (kBlue gives 2).
enum class Color { kRed = 1, kBlue = 2 };
std::string String(Color c) { return c == Color::kRed ? "red" : "blue"; }

// No String exists, so MakeArg casts this to its underlying int, and %v and %d both print 7.
enum Plain : int { kPlainSeven = 7 };

// Every case is formatted while the array is built; the loop at the end then compares them, so one
// bad case does not hide the others.
TEST(Sprintf, Verbs) {
  const Error err("boom");
  const int* null_int = nullptr;
  const std::vector<std::string> words = {"a", "b c"};
  const std::vector<int> nums = {1, -2};
  // The keys are given out of order on purpose; MapElems sorts them, so the output is "map[a:1
  // b:2]".
  const std::map<std::string, int> m = {{"b", 2}, {"a", 1}};
  // An empty optional erases as kNil but keeps the optional's type name "*int", so %d on it prints
  // "%!d(*int=<nil>)".
  const std::optional<int> none;
  // A filled optional is erased as its value, so %v prints 5.
  const std::optional<int> some = 5;
  // Holds std::string rather than views because each Sprintf result is a temporary.
  struct Case {
    std::string got, want;
  };
  // Some cases mark edges. %05d of -42 counts the sign in the width ("-0042"). %.0d of 0 prints
  // nothing. A width too large to parse yields NOVERB and then EXTRA. A string holding verbs is
  // printed verbatim, never re-read as a format.
  const Case cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%t", true), "true"},
      {Sprintf("%v|%d|%5d|%-5d|%05d|%+d|% d", 42, -42, 42, 42, -42, 42, 42),
       "42|-42|   42|42   |-0042|+42| 42"},
      {Sprintf("%.3d|%.0d|%x|%X|%#x|%08x|%o|%#o|%b|%O", 7, 0, 255, 255, 255, 255, 8, 8, 5, 8),
       "007||ff|FF|0xff|000000ff|10|010|101|0o10"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%d %d", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {Sprintf("%c|%c|%q|%q|%U|%#U", 'A', 0x4E16, 'x', '\n', 0x1F600, 'A'),
       "A|世|'x'|'\\n'|U+1F600|U+0041 'A'"},
      {Sprintf("%v %d", uint8_t{200}, int8_t{-3}), "200 -3"},
      {Sprintf("%s|%v|%q|%x|%X|% x", "hi", std::string("yo"), "a\"b\n", "hi", "hi", "abc"),
       "hi|yo|\"a\\\"b\\n\"|6869|6869|61 62 63"},
      {Sprintf("%5s|%-5s|%.2s|%.1s|%5.1s", "ab", "ab", "abc", "µs", "xyz"),
       "   ab|ab   |ab|µ|    x"},
      {Sprintf("%#q|%+q", "a`b", "é"), "\"a`b\"|\"\\u00e9\""},
      {Sprintf("%#q", "ok"), "`ok`"},
      {Sprintf("%v|%s|%q|%w", err, err, err, err), "boom|boom|\"boom\"|boom"},
      {Sprintf("%v|%s|%d", Named{}, Named{}, Color::kBlue), "named!|named!|2"},
      {Sprintf("%v|%s", Color::kRed, Color::kBlue), "red|blue"},
      {Sprintf("%v|%d", kPlainSeven, kPlainSeven), "7|7"},
      {Sprintf("%v|%v|%d", null_int, nullptr, none), "<nil>|<nil>|%!d(*int=<nil>)"},
      {Sprintf("%v|%v", none, some), "<nil>|5"},
      {Sprintf("%v|%s|%v", static_cast<const Error*>(nullptr), std::optional<Error>(),
               std::optional<Error>(err)),
       "<nil>|%!s(<nil>)|boom"},
      {Sprintf("%v|%q|%d|%3d", words, words, nums, nums),
       "[a b c]|[\"a\" \"b c\"]|[1 -2]|[  1  -2]"},
      {Sprintf("%v", m), "map[a:1 b:2]"},
      {Sprintf("%v|%s|%x", std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{'o', 'k'},
               std::vector<uint8_t>{0xde, 0xad}),
       "[1 2]|ok|dead"},
      {Sprintf("%T|%T|%T|%T|%T|%T|%T|%T", 1, int64_t{1}, 1.5, "s", std::string("s"), true, words,
               err),
       "int|int64|float64|string|string|bool|[]string|*errors.errorString"},
      {Sprintf("%T|%T|%T|%T", uint64_t{1}, 1.5f, null_int, nullptr), "uint64|float32|*int|<nil>"},
      {Sprintf("%T|%T", Named{}, std::vector<Named>{}), "helmix.Named|[]helmix.Named"},
      {Sprintf("%#v|%#v|%#v", 42, 42u, "q"), "42|0x2a|\"q\""},
      // Floats.
      {Sprintf("%v|%v|%v|%v|%v", 1.0, 1e6, 123456.0, 1234567.0, 1e-5),
       "1|1e+06|123456|1.234567e+06|1e-05"},
      {Sprintf("%v|%v|%v|%v", 0.0001, 1e21, 1e20, 0.1), "0.0001|1e+21|1e+20|0.1"},
      {Sprintf("%f|%.2f|%8.3f|%-8.1f|%08.3f|%+.1f", 3.14159, 3.14159, 3.14159, 2.5, -3.14159, 1.0),
       "3.141590|3.14|   3.142|2.5     |-003.142|+1.0"},
      {Sprintf("%e|%.2e|%E|%g|%.3g|%G", 1234.5678, 1234.5678, 1e-7, 1e-7, 1234.5678, 1e-7),
       "1.234568e+03|1.23e+03|1.000000E-07|1e-07|1.23e+03|1E-07"},
      {Sprintf("%.3g|%g|%.0f|%.0f", 1.0, 100000.0, 0.5, 1.5), "1|100000|0|2"},
      {Sprintf("%v|%v|%v|%5.1f|%+v|%05v", std::nan(""), INFINITY, -INFINITY, INFINITY, std::nan(""),
               -INFINITY),
       "NaN|+Inf|-Inf| +Inf|NaN| -Inf"},
      {Sprintf("%v|%v", 0.1f, -0.0), "0.1|-0"},
      {Sprintf("%x|%X|%x|%.1x|%x|%b", 1.0, -3.5, 0.0, 1.96875, 0.1f, 1.0),
       "0x1p+00|-0X1.CP+01|0x0p+00|0x1.0p+01|0x1.99999ap-04|4503599627370496p-52"},
      // Bad calls.
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1.5), "%!t(float64=1.5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "a", 2.5), "1%!(EXTRA string=a, float64=2.5)"},
      {Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {Sprintf("%w", 3), "%!w(int=3)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%!", 3), "%!!(int=3)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("%-", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[3]d", 1, 2), "%!d(BADINDEX)"},
      {Sprintf("%[x]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%*d|%-*d|%.*f", 4, 7, 3, 7, 2, 3.14159), "   7|7  |3.14"},
      {Sprintf("%*d", "w", 7), "%!(BADWIDTH)7"},
      {Sprintf("%99999999d", 7), "%!(NOVERB)%!(EXTRA int=7)"},
      {Sprintf("%d", "%d"), "%!d(string=%d)"},
      {Sprintf("%s", "%d %s %!"), "%d %s %!"},
      {Sprintf("%s", "\xff\xfe"), "\xff\xfe"},
      {Sprintf("%5s|%-4q", "µµ", "é"), "   µµ|\"é\" "},
      {Sprintf("%v", std::string_view("view")), "view"},
  };
  // EXPECT_EQ keeps going after a failure, so every mismatching case is reported.
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

// The address changes from run to run, so only the "0x" prefix and the match between %v and %p are
// checked.
TEST(Sprintf, PointersPrintAsHex) {
  int x = 0;
  const std::string s = Sprintf("%p", &x);
  EXPECT_EQ(s.substr(0, 2), "0x");
  EXPECT_EQ(Sprintf("%v", &x), s);
  // An empty string_view still erases as a zero-length kString, so the bad-verb form shows
  // "string=" with nothing after it.
  EXPECT_EQ(Sprintf("%d", std::string_view()), "%!d(string=)");
}

// %w records the Error operand as the cause; Text() reads as if %v had been used.
TEST(Errorf, WrapsTheCause) {
  const Error cause("connection refused");
  const Error e = Errorf("dial %s: %w", "nats://x", cause);
  EXPECT_EQ(e.Text(), "dial nats://x: connection refused");
  EXPECT_TRUE(e.Is("connection refused"));
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "connection refused");

  // Wrapping an already wrapped error still lets Is reach the innermost message through the cause
  // chain.
  const Error wrapped_twice = Errorf("outer: %w", e);
  EXPECT_EQ(wrapped_twice.Text(), "outer: dial nats://x: connection refused");
  EXPECT_TRUE(wrapped_twice.Is("connection refused"));

  // With %v the text contains the cause's message, yet no cause is kept and Is returns false.
  const Error plain = Errorf("no cause %v", cause);
  EXPECT_EQ(plain.Text(), "no cause connection refused");
  EXPECT_EQ(plain.Cause(), nullptr);
  EXPECT_FALSE(plain.Is("connection refused"));

  // %w on a non-Error is a bad verb and leaves no cause.
  EXPECT_EQ(Errorf("bad %w", 5).Text(), "bad %!w(int=5)");

  // %w keeps the cause's code; %v does not.
  const Error timed_out(ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  // Only %w carries the cause's code over; with %v the result has kUnknown.
  EXPECT_EQ(Errorf("dial: %w", timed_out).code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(Errorf("dial: %v", timed_out).code(), ErrorCode::kUnknown);
  EXPECT_EQ(Errorf("plain").Text(), "plain");
}

TEST(Quote, GoForms) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\xc3", "\"\\xc3\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is invalid UTF-8
      {"héllo, 世界 😀", "\"héllo, 世界 😀\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xee\x80\x80", "\"\\ue000\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xcd\xb8", "\"\\u0378\""},                   // unassigned
      {"\xe3\x80\x80", "\"\\u3000\""},               // ideographic space
      {"\xf0\x9d\x84\x9e", "\"\xf0\x9d\x84\x9e\""},  // musical symbol G clef
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
  // QuoteToASCII also escapes printable non-ASCII, using \U for runes above U+FFFF.
  EXPECT_EQ(QuoteToASCII("é😀"), "\"\\u00e9\\U0001f600\"");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  // A surrogate code point is not a valid rune, so QuoteRune prints U+FFFD.
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

// Each value is checked in its %v, JSON and fixed forms. An empty json column means an error is
// expected. An empty fixed column skips that check, and the long results are checked further down.
TEST(Floats, Forms) {
  struct Case {
    double v;
    std::string_view v_form, json, fixed;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {1, "1", "1", "1"},
      {0.5, "0.5", "0.5", "0.5"},
      {100, "100", "100", "100"},
      {123456, "123456", "123456", "123456"},
      {1e6, "1e+06", "1000000", "1000000"},
      {-1234567, "-1.234567e+06", "-1234567", "-1234567"},
      {1e20, "1e+20", "100000000000000000000", "100000000000000000000"},
      {1e21, "1e+21", "1e+21", "1000000000000000000000"},
      {1e23, "1e+23", "1e+23", "100000000000000000000000"},
      {1e-6, "1e-06", "0.000001", "0.000001"},
      {1e-7, "1e-07", "1e-7", "0.0000001"},
      {1.5e-7, "1.5e-07", "1.5e-7", "0.00000015"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {3.14, "3.14", "3.14", "3.14"},
      {5e-324, "5e-324", "5e-324", std::string_view()},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308",
       std::string_view()},
      {nan, "NaN", std::string_view(), "NaN"},
      {inf, "+Inf", std::string_view(), "+Inf"},
      {-inf, "-Inf", std::string_view(), "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloatV(c.v), c.v_form) << c.v_form;
    EXPECT_EQ(Sprintf("%v", c.v), c.v_form);
    const Result<std::string> json = FormatFloatJSON(c.v);
    if (c.json.empty()) {
      EXPECT_FALSE(json.ok()) << c.v_form;
    } else {
      ASSERT_TRUE(json.ok()) << c.v_form;
      EXPECT_EQ(*json, c.json);
    }
    if (!c.fixed.empty()) {
      EXPECT_EQ(FormatFloatFixed(c.v), c.fixed) << c.v_form;
    }
  }
  // The fixed form of the largest and smallest doubles: all digits, no exponent.
  const std::string big = FormatFloatFixed(1.7976931348623157e308);
  // 309 characters: the 17 shortest digits followed by 292 zeros, one character per decimal place
  // up to 1.79e308.
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(big.substr(0, 17), "17976931348623157");
  EXPECT_EQ(big.substr(17), std::string(292, '0'));
  const std::string tiny = FormatFloatFixed(5e-324);
  // Shortest digits give the single digit 5, which sits 324 places after the point: "0.", then 323
  // zeros, then 5.
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  EXPECT_EQ(FormatFloatJSON(nan).error().Text(), "json: unsupported value: NaN");
  // Reading the shortest texts back gives the same doubles.
  for (double v : {0.1, 1.0 / 3, 2.5e-300, 6.02214076e23, 123456789.125}) {
    EXPECT_EQ(std::strtod(FormatFloatV(v).c_str(), nullptr), v);
    EXPECT_EQ(std::strtod(FormatFloatJSON(v)->c_str(), nullptr), v);
    EXPECT_EQ(std::strtod(FormatFloatFixed(v).c_str(), nullptr), v);
  }
  // With bits 32 the digits are the shortest that identify the float, so 0.1 stays "0.1".
  EXPECT_EQ(FormatFloat(0.1, 'f', -1, 32), "0.1");
  std::string f32;
  // AppendFloatJSON adds no separator, so the two appends join as "0.1" followed by "1e-7".
  EXPECT_TRUE(AppendFloatJSON(f32, 0.1f, 32));
  EXPECT_TRUE(AppendFloatJSON(f32, 1e-7f, 32));
  EXPECT_EQ(f32, "0.11e-7");
  // A widened float keeps the float's exact binary value, and the fixed form shows all the digits
  // that double precision needs for it.
  EXPECT_EQ(FormatFloatFixed(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(FormatFloat(1234.5678, 'g', 6, 64), "1234.57");
  EXPECT_EQ(FormatFloat(0, 'e', -1, 64), "0e+00");
  EXPECT_EQ(FormatFloat(1e100, 'e', 3, 64), "1.000e+100");
}

TEST(JSONString, Escapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"é世😀", "\"é世😀\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONString(c.in), c.want) << c.in;
  }
  // Every bad byte gets its own U+FFFD: \xff\xfe gives two, and the truncated \xe4\xb8 also gives
  // two.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xe4\xb8"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ToValidUTF8("é世"), "é世");
}

// Hex uses lower case and keeps leading zeros, so 0x00 prints as "00".
TEST(Encodings, HexBase32Fnv) {
  EXPECT_EQ(HexLower(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  struct Case {
    std::string_view plain, encoded;
  };
  // RFC 4648 test vectors, padding removed.
  const Case cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base32Encode(c.plain), c.encoded);
    const Result<std::string> back = Base32Decode(c.encoded);
    ASSERT_TRUE(back.ok()) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  // CR and LF are skipped anywhere in the input.
  EXPECT_EQ(*Base32Decode("MZXW\r\n6YTB\nOI"), "foobar");
  // "=" is outside the alphabet and sits at byte 7, so the decoder rejects padding.
  EXPECT_EQ(Base32Decode("MZXW6YQ=").error().Text(), "illegal base32 data at input byte 7");
  // The alphabet is upper case only, so "w" at byte 3 fails.
  EXPECT_EQ(Base32Decode("MZXw6").error().Text(), "illegal base32 data at input byte 3");
  // The \n is not counted, so "1" is reported at byte 3 although it is the fifth character.
  EXPECT_EQ(Base32Decode("MZ\nX1").error().Text(), "illegal base32 data at input byte 3");
  // Nine characters leave a last group of one, which no byte count encodes to; the error names
  // byte 9, the end of the input.
  EXPECT_EQ(Base32Decode("MZXW6YTBO").error().Text(), "illegal base32 data at input byte 9");
  EXPECT_FALSE(Base32Decode("M=XW").ok());

  // Empty input returns the offset basis unchanged.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // Updating in pieces gives the same hash as hashing the joined bytes at once.
  Fnv1a64Hasher h;
  h.Update("foo");
  h.Update("bar");
  EXPECT_EQ(h.Sum(), Fnv1a64("foobar"));
}

// Flags a one-byte kRuneError decode of a byte at 0x80 or above as invalid UTF-8; every other
// decode moves ahead by its width.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.width == 1 && d.rune == kRuneError && static_cast<unsigned char>(s[i]) >= 0x80) {
      return false;
    }
    i += static_cast<size_t>(d.width);
  }
  return true;
}

// Random formats and random bytes: nothing crashes, and the outputs keep their promises.
TEST(TextForms, SurviveRandomInput) {
  // A fixed seed makes each run see the same 20000 inputs, so any failure can be reproduced.
  std::mt19937 rng(99);
  // Repeating "%" raises its odds. The two bytes of "é" are drawn one at a time, so formats can
  // hold split UTF-8 sequences.
  constexpr std::string_view kFormatChars = "%%%%[]*.0123456789-+# vdsqxXfegtcUTpwbo!\xc3\xa9";
  const Error err("e");
  const std::vector<std::string> list = {"a", "\xff"};
  for (int i = 0; i < 20000; ++i) {
    std::string format;
    std::string bytes;
    // The format and the byte string share one length from 0 to 11.
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      format.push_back(kFormatChars[rng() % kFormatChars.size()]);
      bytes.push_back(static_cast<char>(rng() % 256));
    }
    // The arguments span ints, floats, strings, errors, lists, bools, nil and unsigned values, so
    // random verbs hit both good and bad pairings as well as extra arguments.
    const std::string out = Sprintf(format, 1, -2.5, bytes, err, list, true, nullptr, 7u);
    // A non-empty format with no "%" is copied through, so it can never give empty output.
    EXPECT_FALSE(out.empty() && !format.empty() && format.find('%') == std::string::npos);
    EXPECT_FALSE(Errorf(format, err, bytes).Text().empty() && !format.empty() &&
                 format.find('%') == std::string::npos);

    EXPECT_TRUE(ValidUTF8(JSONString(bytes))) << Quote(bytes);
    const std::string valid = ToValidUTF8(bytes);
    EXPECT_TRUE(ValidUTF8(valid));
    // Running ToValidUTF8 on output that is already valid must change nothing.
    EXPECT_EQ(ToValidUTF8(valid), valid);
    const std::string quoted = Quote(bytes);
    EXPECT_TRUE(ValidUTF8(quoted));
    // QuoteToASCII escapes every byte that is not printable ASCII, so only 0x20 to 0x7E may
    // appear.
    for (char c : QuoteToASCII(bytes)) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7F);
    }
    // Each Base32 character carries five bits, so a successful decode can never be longer than its
    // input.
    const Result<std::string> b32 = Base32Decode(bytes);
    if (b32.ok()) {
      EXPECT_LE(b32->size(), bytes.size());
    }
    // Encoding any bytes and decoding them again must give the bytes back; the parsers below are
    // only checked for not crashing.
    const Result<std::string> round = Base32Decode(Base32Encode(bytes));
    ASSERT_TRUE(round.ok());
    EXPECT_EQ(*round, bytes);
    (void)ParseDuration(bytes);
    (void)ParseRFC3339(bytes);
  }
}

}  // namespace
}  // namespace helmix
