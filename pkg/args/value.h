// Typed option values. An option's type is the type of its default; a value travels between
// the sources (command line, environment, file, overrides) and the option records as a Value,
// which keeps the exact kind it was made with (an override parsed as int64 is not an int).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::args {

// The types an option can have; TypeText gives the text reported as an option's data type.
enum class OptType : uint8_t { kString, kBool, kInt, kInt64, kUint64, kFloat64, kDuration };

// "string", "bool", "int", "int64", "uint64", "float64" or "time.duration".
std::string_view TypeText(OptType t);

class Value {
 public:
  // The kinds a value can hold; kNone is "no value".
  enum class Kind : uint8_t {
    kNone,
    kString,
    kBool,
    kInt,
    kInt64,
    kInt32,
    kUint64,
    kFloat32,
    kFloat64,
    kDuration,
  };

  Value() = default;
  static Value String(std::string s);
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Int64(int64_t i);
  static Value Int32(int32_t i);
  static Value Uint64(uint64_t u);
  static Value Float32(float f);
  static Value Float64(double f);
  static Value Duration(int64_t ns);
  // The zero value of an option type (empty text, false, 0, 0s).
  static Value Zero(OptType t);

  Kind kind() const { return kind_; }
  bool has_value() const { return kind_ != Kind::kNone; }
  // True when the value's kind is exactly the option type's kind.
  bool IsOf(OptType t) const;

  const std::string& str() const { return s_; }
  bool boolean() const { return n_ != 0; }
  // Signed integers and durations (nanoseconds).
  int64_t integer() const { return n_; }
  uint64_t uinteger() const { return static_cast<uint64_t>(n_); }
  double floating() const { return f_; }

  // The name of the value's type: "string", "bool", "int", "int64", "int32", "uint64",
  // "float32", "float64", "time.Duration"; "<nil>" without a value.
  std::string TypeName() const;
  // The plain text form: a text unchanged, true/false, decimal integers, duration text, floats
  // in their shortest form; "<nil>" without a value.
  std::string Text() const;
  std::string String() const { return Text(); }

  // Same kind and same value.
  bool operator==(const Value& o) const;

 private:
  Kind kind_ = Kind::kNone;
  std::string s_;
  int64_t n_ = 0;
  double f_ = 0;
};

// The value syntax shared by the command line, the environment and the configuration file.
// Each returns an error text of its own on failure.
Result<bool> ParseBoolText(std::string_view s);
// Decimal with an optional sign, or with the prefix 0x, 0o, 0b or a leading 0 (base 16, 8, 2,
// 8) when base is 0; base 10 accepts decimal only. bits bounds the range (32 or 64).
Result<int64_t> ParseIntText(std::string_view s, int base, int bits);
Result<uint64_t> ParseUintText(std::string_view s, int base, int bits);
// A decimal number with an optional sign, fraction and exponent.
Result<double> ParseFloatText(std::string_view s);

// Splits at every `sep`; an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Parses text as a value of the option type (the form the sources use).
Result<Value> ParseAs(OptType t, std::string_view text);

}  // namespace helmix::args
