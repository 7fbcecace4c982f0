/*
 * Converts option values between text and a tagged Value that keeps its kind together with a
 * string, an integer or a floating field. The factories set the kind and fill the matching field.
 * Text, TypeName and operator== switch on that kind. ParseAs turns text into a Value of a
 * requested OptType by sending it to the bool, integer, float or duration parser, each returning a
 * Result that holds either the value or an Error. Zero, IsOf and ParseAs handle no int32 or
 * float32 kind.
 */
#include "pkg/args/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pkg/helpers/duration.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::args {

// Spells the duration type as time.duration, while Value::TypeName spells it time.Duration.
std::string_view TypeText(OptType t) {
  switch (t) {
    case OptType::kString:
      return "string";
    case OptType::kBool:
      return "bool";
    case OptType::kInt:
      return "int";
    case OptType::kInt64:
      return "int64";
    case OptType::kUint64:
      return "uint64";
    case OptType::kFloat64:
      return "float64";
    case OptType::kDuration:
      return "time.duration";
  }
  return "";
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}
// Bools are kept in n_ as 1 or 0, so operator== compares them as integers.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.n_ = b ? 1 : 0;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.n_ = i;
  return v;
}
Value Value::Int64(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt64;
  v.n_ = i;
  return v;
}
Value Value::Int32(int32_t i) {
  Value v;
  v.kind_ = Kind::kInt32;
  v.n_ = i;
  return v;
}
// The unsigned value is kept in n_ through a static_cast, and Text casts it back. For example,
// 2^64−1 is stored as −1 and printed as 18446744073709551615.
Value Value::Uint64(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint64;
  v.n_ = static_cast<int64_t>(u);
  return v;
}
Value Value::Float32(float f) {
  Value v;
  v.kind_ = Kind::kFloat32;
  v.f_ = f;
  return v;
}
Value Value::Float64(double f) {
  Value v;
  v.kind_ = Kind::kFloat64;
  v.f_ = f;
  return v;
}
Value Value::Duration(int64_t ns) {
  Value v;
  v.kind_ = Kind::kDuration;
  v.n_ = ns;
  return v;
}

Value Value::Zero(OptType t) {
  switch (t) {
    case OptType::kString:
      return String("");
    case OptType::kBool:
      return Bool(false);
    case OptType::kInt:
      return Int(0);
    case OptType::kInt64:
      return Int64(0);
    case OptType::kUint64:
      return Uint64(0);
    case OptType::kFloat64:
      return Float64(0);
    case OptType::kDuration:
      return Duration(0);
  }
  return Value();
}

// Requires the exact kind, so an Int64 value does not match kInt. Int32 and Float32 values match
// no type handled here.
bool Value::IsOf(OptType t) const {
  switch (t) {
    case OptType::kString:
      return kind_ == Kind::kString;
    case OptType::kBool:
      return kind_ == Kind::kBool;
    case OptType::kInt:
      return kind_ == Kind::kInt;
    case OptType::kInt64:
      return kind_ == Kind::kInt64;
    case OptType::kUint64:
      return kind_ == Kind::kUint64;
    case OptType::kFloat64:
      return kind_ == Kind::kFloat64;
    case OptType::kDuration:
      return kind_ == Kind::kDuration;
  }
  return false;
}

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kInt64:
      return "int64";
    case Kind::kInt32:
      return "int32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kDuration:
      return "time.Duration";
  }
  return "<nil>";
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kNone:
      return "<nil>";
    case Kind::kString:
      return s_;
    case Kind::kBool:
      return n_ != 0 ? "true" : "false";
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kInt32:
      return std::to_string(n_);
    case Kind::kUint64:
      return std::to_string(static_cast<uint64_t>(n_));
    case Kind::kFloat32: {
      // Shortest digits of the 32-bit value in the %v form, so 10.11 stays 10.11 and
      // 1234567 reads 1.234567e+06.
      return FormatFloat(f_, 'g', -1, 32);
    }
    case Kind::kFloat64:
      return FormatFloatV(f_);
    case Kind::kDuration:
      return FormatDuration(n_);
  }
  return "";
}

// Kinds must match first, so Int(5) and Int64(5) differ even though both hold 5 in n_. Float kinds
// compare f_, and all other kinds compare n_.
bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) {
    return false;
  }
  switch (kind_) {
    case Kind::kNone:
      return true;
    case Kind::kString:
      return s_ == o.s_;
    case Kind::kFloat32:
    case Kind::kFloat64:
      return f_ == o.f_;
    default:
      return n_ == o.n_;
  }
}

// Accepts exactly these twelve spellings. Anything else fails, including yes, the empty string and
// a value with surrounding spaces.
Result<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return Error("parse error");
}

namespace {

// Splits off the base prefix (base 0) and parses the magnitude.
Result<uint64_t> ParseMagnitude(std::string_view s, int base) {
  // Base 0 reads a prefix: 0x gives 16, 0o gives 8 and 0b gives 2. Any other leading 0 followed by
  // more text gives 8 with only the 0 removed. So 0x1f parses as 31 and 017 as 15, 09 fails, and a
  // lone 0 stays base 10.
  if (base == 0) {
    base = 10;
    if (s.size() >= 2 && s[0] == '0') {
      char p = s[1];
      if (p == 'x' || p == 'X') {
        base = 16;
        s.remove_prefix(2);
      } else if (p == 'o' || p == 'O') {
        base = 8;
        s.remove_prefix(2);
      } else if (p == 'b' || p == 'B') {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // Catches empty input and a prefix with nothing after it, such as 0x.
  if (s.empty()) {
    return Error("parse error");
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec == std::errc::result_out_of_range) {
    return Error("value out of range");
  }
  // Trailing characters fail the whole parse, so 12abc is an error rather than 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Error("parse error");
  }
  return v;
}

}  // namespace

// bits must be 1 to 64 for the shift below. The sign is stripped here and the magnitude is parsed
// unsigned.
Result<int64_t> ParseIntText(std::string_view s, int base, int bits) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = ParseMagnitude(s, base);
  if (!m.ok()) {
    return m.error();
  }
  // Negative values may reach the limit itself. With bits 8 the limit is 128, so -128 passes and
  // 128 fails. Negating in unsigned arithmetic also yields the int64 minimum for
  // -9223372036854775808.
  uint64_t limit = uint64_t{1} << (bits - 1);
  if (neg ? *m > limit : *m >= limit) {
    return Error("value out of range");
  }
  if (neg) {
    return static_cast<int64_t>(0 - *m);
  }
  return static_cast<int64_t>(*m);
}

Result<uint64_t> ParseUintText(std::string_view s, int base, int bits) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
  }
  auto m = ParseMagnitude(s, base);
  if (!m.ok()) {
    return m.error();
  }
  // Skipped at 64 bits because shifting by 64 is undefined; from_chars already reports overflow
  // there. A leading minus is not stripped, so negatives fail in ParseMagnitude.
  if (bits < 64 && *m >= (uint64_t{1} << bits)) {
    return Error("value out of range");
  }
  return *m;
}

Result<double> ParseFloatText(std::string_view s) {
  // Check the shape first: [+-] digits [. digits] [e [+-] digits], at least one digit.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++digits;
    }
  }
  // A digit is needed before or after the point, so .5 and 5. pass while ., inf and nan fail.
  if (digits == 0) {
    return Error("parse error");
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++exp_digits;
    }
    // 1e and 1e+ fail here.
    if (exp_digits == 0) {
      return Error("parse error");
    }
  }
  if (i != s.size()) {
    return Error("parse error");
  }
  std::string_view body = s;
  // from_chars does not accept a leading plus, so it is dropped after the shape check.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range || std::isinf(v)) {
    return Error("value out of range");
  }
  if (ec != std::errc() || ptr != body.data() + body.size()) {
    return Error("parse error");
  }
  return v;
}

// Always returns at least one piece. An empty string gives one empty piece, a,,b gives a, an empty
// piece and b, and a trailing separator gives a trailing empty piece. The pieces view into s, so s
// must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

Result<Value> ParseAs(OptType t, std::string_view text) {
  switch (t) {
    case OptType::kString:
      return Value::String(std::string(text));
    case OptType::kBool: {
      auto b = ParseBoolText(text);
      if (!b.ok()) {
        return b.error();
      }
      return Value::Bool(*b);
    }
    case OptType::kInt:
    case OptType::kInt64: {
      // kInt and kInt64 both parse as 64-bit with base prefixes, so 0x10 becomes 16. Only the
      // resulting kind differs.
      auto i = ParseIntText(text, 0, 64);
      if (!i.ok()) {
        return i.error();
      }
      return t == OptType::kInt ? Value::Int(*i) : Value::Int64(*i);
    }
    case OptType::kUint64: {
      auto u = ParseUintText(text, 0, 64);
      if (!u.ok()) {
        return u.error();
      }
      return Value::Uint64(*u);
    }
    case OptType::kFloat64: {
      auto f = ParseFloatText(text);
      if (!f.ok()) {
        return f.error();
      }
      return Value::Float64(*f);
    }
    case OptType::kDuration: {
      auto d = ParseDuration(text);
      if (!d.ok()) {
        // ParseDuration's own error is replaced by a plain parse error.
        return Error("parse error");
      }
      return Value::Duration(*d);
    }
  }
  return Error("parse error");
}

}  // namespace helmix::args
