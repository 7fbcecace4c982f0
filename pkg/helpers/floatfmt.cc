// Float texts: strconv-style 'e', 'f', 'g' with shortest or fixed precision, the JSON number
// form and the fixed form. Digits come from std::to_chars (shortest round trip or correctly
// rounded); the layout is done here.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/helpers/textfmt.h"

namespace helmix {
namespace {

// Decimal digits d[0..nd) with the decimal point after dp digits; no trailing zeros; zero has
// nd == 0.
struct Digits {
  // A double's exact decimal expansion has at most 767 significant digits.
  static constexpr int kMax = 800;
  // Digit characters, of which only the first n count: 123.45 is "12345" with dp 3, and 0.05 is
  // "5" with dp -1.
  char d[kMax];
  int n = 0;
  // Position of the decimal point relative to d[0]. It may be negative or larger than n, and the
  // missing places are zeros, so 1200 is "12" with dp 4.
  int dp = 0;
  bool neg = false;
  int nd() const { return n; }
};

// Parses to_chars scientific output ("-d.ddde+XX") into digits.
void ParseScientific(const char* p, const char* end, Digits& out) {
  out.n = 0;
  if (p < end && *p == '-') {
    out.neg = true;
    ++p;
  }
  int exp = 0;
  // Copies every character before the exponent except the point, so "1.250e+02" yields "1250".
  // Digits past kMax are dropped.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.' && out.n < Digits::kMax) {
      out.d[out.n++] = *p;
    }
  }
  if (p < end && *p == 'e') {
    ++p;
    bool eneg = false;
    if (p < end && (*p == '-' || *p == '+')) {
      eneg = *p == '-';
      ++p;
    }
    for (; p < end; ++p) {
      exp = exp * 10 + (*p - '0');
    }
    if (eneg) {
      exp = -exp;
    }
  }
  // Trailing zeros are trimmed, so a zero value ends with n == 0.
  while (out.n > 0 && out.d[out.n - 1] == '0') {
    --out.n;
  }
  // The scientific exponent counts places after the first digit: "1.25e+02" has exp 2 and gives dp
  // 3, that is 125.
  out.dp = out.n == 0 ? 0 : exp + 1;
}

// Shortest digits (prec < 0) or digits rounded to `sig` significant digits.
void GetDigits(double v, int bits, int sig, Digits& out) {
  char small[64];
  std::vector<char> big;
  char* b = small;
  char* e = small + sizeof(small);
  // With a precision, to_chars writes sig digits plus sign, point and exponent. 64 bytes cover up
  // to 24 digits; longer requests get a heap buffer with 40 bytes of slack.
  if (sig > 24) {
    big.resize(static_cast<size_t>(sig) + 40);
    b = big.data();
    e = b + big.size();
  }
  std::to_chars_result r;
  if (bits == 32) {
    const auto f = static_cast<float>(v);
    // Scientific precision counts digits after the point, hence sig - 1 for sig significant
    // digits. A negative sig selects the shortest round-trip form.
    r = sig < 0 ? std::to_chars(b, e, f, std::chars_format::scientific)
                : std::to_chars(b, e, f, std::chars_format::scientific, sig - 1);
  } else {
    r = sig < 0 ? std::to_chars(b, e, v, std::chars_format::scientific)
                : std::to_chars(b, e, v, std::chars_format::scientific, sig - 1);
  }
  ParseScientific(b, r.ptr, out);
  // Taken from the sign bit rather than the text so that negative zero keeps its minus.
  out.neg = std::signbit(v);
}

// The sign and at least two digits of an exponent: "+06", "-324".
void AppendExponent(std::string& dst, int exp) {
  dst.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) {
    exp = -exp;
  }
  // Pads single-digit exponents to two digits: 6 gives "+06", while 324 stays "-324".
  if (exp < 10) {
    dst.push_back('0');
  }
  dst.append(std::to_string(exp));
}

void FmtE(std::string& dst, const Digits& d, int prec, char fmt) {
  if (d.neg) {
    dst.push_back('-');
  }
  // Zero has no digits and prints its leading digit as 0.
  dst.push_back(d.nd() != 0 ? d.d[0] : '0');
  if (prec > 0) {
    dst.push_back('.');
    int i = 1;
    // Copies at most prec digits after the first and pads with zeros: digits "125", dp 3 and prec
    // 4 give "1.2500e+02".
    const int m = std::min(d.nd(), prec + 1);
    if (i < m) {
      dst.append(d.d + 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) {
      dst.push_back('0');
    }
  }
  dst.push_back(fmt);
  AppendExponent(dst, d.nd() == 0 ? 0 : d.dp - 1);
}

void FmtF(std::string& dst, const Digits& d, int prec) {
  // Values below 1 (dp <= 0) still get one integer digit, the 0 of "0.05".
  const size_t int_len = d.dp > 0 ? static_cast<size_t>(d.dp) : 1;
  const size_t total = (d.neg ? 1 : 0) + int_len + (prec > 0 ? 1 + static_cast<size_t>(prec) : 0);
  const size_t start = dst.size();
  // Pre-filling with '0' makes every position not copied below a zero. This covers integer places
  // beyond n and leading fraction zeros.
  dst.resize(start + total, '0');
  char* p = dst.data() + start;
  if (d.neg) {
    *p++ = '-';
  }
  if (d.dp > 0) {
    const int m = std::min(d.nd(), d.dp);
    std::memcpy(p, d.d, static_cast<size_t>(m));
  }
  p += int_len;
  if (prec > 0) {
    *p++ = '.';
    // Fraction digits d[dp .. dp+prec), zeros elsewhere (already there).
    for (int i = 0; i < prec; ++i) {
      // j indexes d for the i-th fraction digit. For 0.05 (d "5", dp -1, prec 2), j is -1 and then
      // 0, giving "0.05".
      const int j = d.dp + i;
      if (j >= 0 && j < d.nd()) {
        p[i] = d.d[j];
      }
    }
  }
}

bool Special(std::string& dst, double v) {
  if (std::isnan(v)) {
    dst.append("NaN");
    return true;
  }
  if (std::isinf(v)) {
    dst.append(v > 0 ? "+Inf" : "-Inf");
    return true;
  }
  return false;
}

// The binary forms: 'b' (decimal mantissa "p" binary exponent) and 'x'/'X' (hexadecimal
// mantissa, "p" and a decimal power of two).
void AppendBinaryForm(std::string& dst, double v, char fmt, int prec, int bits) {
  const int mantbits = bits == 32 ? 23 : 52;
  const int expbits = bits == 32 ? 8 : 11;
  const int bias = bits == 32 ? -127 : -1023;
  uint64_t b = 0;
  if (bits == 32) {
    const auto f = static_cast<float>(v);
    uint32_t b32 = 0;
    std::memcpy(&b32, &f, sizeof(b32));
    b = b32;
  } else {
    std::memcpy(&b, &v, sizeof(b));
  }
  const bool neg = (b >> (expbits + mantbits)) != 0;
  int exp = static_cast<int>(b >> mantbits) & ((1 << expbits) - 1);
  uint64_t mant = b & ((uint64_t{1} << mantbits) - 1);
  // A zero exponent field marks a subnormal: it takes the smallest normal exponent and has no
  // implicit leading 1.
  if (exp == 0) {
    ++exp;  // denormal
  } else {
    mant |= uint64_t{1} << mantbits;
  }
  exp += bias;
  if (fmt == 'b') {
    if (neg) {
      dst.push_back('-');
    }
    // 'b' prints the integer mantissa and a power of two, so 1.0 as a double is
    // 4503599627370496p-52.
    dst.append(std::to_string(mant));
    dst.push_back('p');
    exp -= mantbits;
    // to_string supplies the minus sign, so only non-negative exponents need an explicit plus.
    if (exp >= 0) {
      dst.push_back('+');
    }
    dst.append(std::to_string(exp));
    return;
  }
  // Zero prints as 0x0p+00.
  if (mant == 0) {
    exp = 0;
  }
  // Moves the leading 1 to bit 60, leaving spare bits above for a rounding carry. Subnormals are
  // shifted further until their top bit reaches it, and exp drops by one per shift.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // Rounds to prec hex digits, half to even. extra holds the dropped bits, scaled so that 1 << 59
  // is exactly one half. OR-ing in the kept low bit tips an exact half up only when that bit is
  // odd.
  if (prec >= 0 && prec < 15) {
    const auto shift = static_cast<unsigned>(prec * 4);
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) {
      ++mant;
    }
    mant <<= 60 - shift;
    // A carry out of all ones makes the mantissa 2, which renormalizes to 1 with exp one higher.
    // For example, 0x1.f rounded to 0 digits gives 0x1p+01.
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  if (neg) {
    dst.push_back('-');
  }
  dst.push_back('0');
  dst.push_back(fmt);
  dst.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  mant <<= 4;
  // The shortest form prints hex digits until none are left, so a mantissa of exactly 1 prints no
  // point.
  if (prec < 0 && mant != 0) {
    dst.push_back('.');
    while (mant != 0) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    dst.push_back('.');
    for (int i = 0; i < prec; ++i) {
      dst.push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  dst.push_back(fmt == 'X' ? 'P' : 'p');
  AppendExponent(dst, exp);
}

void AppendFloat(std::string& dst, double v, char fmt, int prec, int bits) {
  if (Special(dst, v)) {
    return;
  }
  if (bits == 32) {
    // Rounding to float first makes the 32-bit paths format the value a float actually holds.
    v = static_cast<float>(v);
  }
  if (fmt == 'b' || fmt == 'x' || fmt == 'X') {
    AppendBinaryForm(dst, v, fmt, prec, bits);
    return;
  }
  const bool shortest = prec < 0;
  Digits d;
  // Fixed-precision 'f' skips Digits. The 340 extra bytes cover the 309 integer digits of the
  // largest double, plus the sign and the point.
  if (fmt == 'f' && !shortest) {
    // Correctly rounded fixed digits straight from to_chars.
    std::vector<char> buf(static_cast<size_t>(prec) + 340);
    std::to_chars_result r;
    if (bits == 32) {
      r = std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v),
                        std::chars_format::fixed, prec);
    } else {
      r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    }
    dst.append(buf.data(), r.ptr);
    return;
  }
  if (shortest) {
    GetDigits(v, bits, -1, d);
    switch (fmt) {
      case 'e':
      case 'E':
        // The shortest digits set the precision. 'e' shows every digit after the first, 'f' every
        // digit past the point (0.05 gives 2), and 'g' all nd significant digits.
        prec = std::max(d.nd() - 1, 0);
        break;
      case 'f':
        prec = std::max(d.nd() - d.dp, 0);
        break;
      default:
        prec = d.nd();
        break;
    }
  } else if (fmt == 'e' || fmt == 'E') {
    GetDigits(v, bits, prec + 1, d);
  } else {
    if (prec == 0) {
      // 'g' treats precision 0 as one significant digit.
      prec = 1;
    }
    GetDigits(v, bits, prec, d);
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(dst, d, prec, fmt);
      return;
    case 'f':
      FmtF(dst, d, prec);
      return;
    case 'g':
    case 'G': {
      int eprec = prec;
      // When the requested precision exceeds the available digits and no integer zeros are
      // missing, the switch uses the real digit count. For %.3g of 1.5 (d "15"), eprec becomes 2.
      if (eprec > d.nd() && d.nd() >= d.dp) {
        eprec = d.nd();
      }
      if (shortest) {
        // Shortest 'g' switches to exponent form for exponents of 6 or more: 1e6 prints as 1e+06,
        // but 123456 stays fixed.
        eprec = 6;
      }
      const int exp = d.dp - 1;
      // Exponents below -4 also switch: 0.0001 stays fixed, while 0.00001 becomes 1e-05. Zero
      // always prints fixed.
      if (d.nd() != 0 && (exp < -4 || exp >= eprec)) {
        if (prec > d.nd()) {
          prec = d.nd();
        }
        FmtE(dst, d, prec - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      // Trailing fraction zeros are not shown: %.3g of 1.5 sets prec to 2, so FmtF gets one
      // fraction digit and prints 1.5.
      if (prec > d.dp) {
        prec = d.nd();
      }
      FmtF(dst, d, std::max(prec - d.dp, 0));
      return;
    }
    default:
      dst.push_back('%');
      dst.push_back(fmt);
      return;
  }
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string s;
  AppendFloat(s, v, fmt, prec, bits);
  return s;
}

std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1, 64); }

std::string FormatFloatFixed(double v) { return FormatFloat(v, 'f', -1, 64); }

bool AppendFloatJSON(std::string& out, double v, int bits) {
  if (!std::isfinite(v)) {
    return false;
  }
  bool exp_form = false;
  if (bits == 32) {
    const float abs = std::fabs(static_cast<float>(v));
    // Exponent form applies to magnitudes below 1e-6 or from 1e21 up, compared at the value's own
    // width.
    exp_form = abs != 0 && (abs < 1e-6f || abs >= 1e21f);
  } else {
    const double abs = std::fabs(v);
    exp_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  }
  const size_t start = out.size();
  AppendFloat(out, v, exp_form ? 'e' : 'f', -1, bits);
  if (exp_form) {
    // e-07 becomes e-7.
    const size_t n = out.size();
    // Only a negative exponent with a leading zero is shortened: "1e-07" becomes "1e-7", while
    // "1e+21" keeps its form.
    if (n - start >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out[n - 2] = out[n - 1];
      out.pop_back();
    }
  }
  return true;
}

Result<std::string> FormatFloatJSON(double v) {
  std::string s;
  if (!AppendFloatJSON(s, v)) {
    // FormatFloatV renders the rejected value as NaN, +Inf or -Inf.
    return Error("json: unsupported value: " + FormatFloatV(v));
  }
  return s;
}

}  // namespace helmix
