// Duration text writer and parser.
#include "pkg/helpers/duration.h"

#include <cstring>

#include "pkg/helpers/textfmt.h"

namespace helmix {

namespace {

// Writes the fraction of v/10^prec (".12345", trailing zeros and an empty fraction left out)
// ending at buf[w]; returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Digits come from the right. Zeros are skipped until the first nonzero one. For v = 1500 and
  // prec 3, it writes "5" and then ".", leaving v = 1, so FmtInt completes "1.5".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  return w;
}

// Zero needs its own case because the loop would write no digit.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Escapes only the head that ErrorValueHead keeps, then appends the cut marker after the closing
// quote. Each byte of a non-ASCII character is escaped separately, so "µ" becomes \xc2\xb5.
std::string TimeQuote(std::string_view whole) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view s = ErrorValueHead(whole);
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
      }
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  out += ErrorValueCut(whole);
  return out;
}

namespace {

// 2^63 is the magnitude of the smallest int64. A negative sum may reach it; a positive one is
// rejected at the end if it does.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Needs an exact match, so "sec" or "s " is an unknown unit.
bool UnitValue(std::string_view u, uint64_t& unit) {
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},                                          // U+03BC Greek small letter mu
      {"ms", 1000000},     {"s", 1000000000}, {"m", 60000000000},  {"h", 3600000000000},
  };
  for (const Unit& x : kUnits) {
    if (x.name == u) {
      unit = x.ns;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string FormatDuration(int64_t d) {
  // The longest text, "-2562047h47m16.854775808s", is 25 bytes, within the 32 of buf.
  char buf[32];
  size_t w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  if (neg) {
    // Negates in unsigned arithmetic, so the smallest int64 gets magnitude 2^63 without signed
    // overflow.
    u = ~u + 1;
  }
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    }
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      // The micro sign in UTF-8, low byte first, because buf fills from the right.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    // For 90 s = 90e9 ns: the nine zero fraction digits write nothing, 90 % 60 gives "30s", 90 /
    // 60 = 1 gives "1m", and 1 / 60 = 0 stops there. Once hours appear, minutes and seconds are
    // always written, as in "1h0m0s".
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - w);
}

// The sign is taken first, and "0" is the only text allowed without a unit. After that, each pass
// of the loop reads one number and its unit and adds it to the unsigned magnitude d.
Result<int64_t> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&]() { return Error("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = text;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return int64_t{0};
  }
  if (s.empty()) {
    return invalid();
  }
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) {
      return invalid();
    }
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checking before multiplying and after adding keeps v at most 2^63 without wrapping.
      if (v > kLimit / 10) {
        return invalid();
      }
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) {
        return invalid();
      }
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past the precision of 63 bits are read and dropped.
    uint64_t f = 0;
    // scale is 10 to the power of the digits kept: ".25" gives f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        if (overflow) {
          continue;
        }
        // Once f cannot take another digit, the rest are skipped instead of failing, so
        // "1.000000000000000000001s" reads as one second.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A bare "." as in ".s" has neither an integer part nor a fraction.
    if (!pre && !post) {
      return invalid();
    }
    // The unit runs up to the next digit or '.'.
    size_t k = 0;
    // The unit runs up to the next digit or '.', so "1s 2s" reads the unit "s " and fails.
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) {
      ++k;
    }
    if (k == 0) {
      return Error("time: missing unit in duration " + TimeQuote(orig));
    }
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (!UnitValue(u, unit)) {
      return Error("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    }
    // "3000000h" gives 3e6 × 3.6e12 ns = 1.08e19, which is above 2^63, so it is invalid.
    if (v > kLimit / unit) {
      return invalid();
    }
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of hours accurate to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) {
        return invalid();
      }
    }
    // d and v are at most 2^63 each: test before adding so that the sum cannot wrap.
    if (v > kLimit - d) {
      return invalid();
    }
    d += v;
  }
  // The unsigned negation turns a magnitude of exactly 2^63 into the smallest int64.
  if (neg) {
    return static_cast<int64_t>(~d + 1);
  }
  if (d > kLimit - 1) {
    return invalid();
  }
  return static_cast<int64_t>(d);
}

}  // namespace helmix
