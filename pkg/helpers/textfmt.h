// The text forms that leave the process: printf-style messages with Go's verbs (Sprintf,
// Errorf), quoted strings, floats in their %v, JSON and fixed forms, JSON string escaping,
// hex, Base32 and FNV-1a. Log lines, bus payloads, reports and error texts all go through here.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "pkg/helpers/result.h"

namespace helmix {

// The name %T prints for a type. Specialise it for your own types; the default names the
// built-in kinds the way Go does ("int", "string", "float64", "[]string", "*T") and falls back
// to the demangled C++ name.
template <typename T, typename Enable = void>
struct GoTypeName {
  static std::string Name();
};

namespace textfmt_internal {

std::string DemangledName(const char* mangled);

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat64,
  kFloat32,
  kString,
  kBytes,     // a run of bytes: %s/%q/%x print it as text, %v/%d as [1 2 3]
  kError,     // helmix::Error
  kStringer,  // a value with String(); `i` holds its number when it is also integral
  kPointer,
  kNil,
  kList,
  kMap,
};

class Printer;

// One argument, erased. Views only: the argument outlives the call.
struct Arg {
  Kind kind;
  bool has_int = false;  // kStringer: `i` holds the value's number (enums)
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
    const void* p;
  };
  const char* str = nullptr;  // kString / kBytes
  size_t len = 0;
  const void* obj = nullptr;                                       // kError, kStringer, kList, kMap
  void (*to_string)(const void* obj, std::string& out) = nullptr;  // kStringer
  void (*elems)(const void* obj, Printer& p, char32_t verb) = nullptr;  // kList, kMap
  std::string (*type_name)() = nullptr;
};

// The non-template formatter behind Sprintf. Lists and maps call back into it per element.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}
  void Printf(std::string_view format, const Arg* args, size_t n);
  // Prints one argument with the current flags (used for the elements of lists and maps).
  void PrintElement(const Arg& a, char32_t verb);
  void Raw(std::string_view s) { out_.append(s); }
  // Errorf: accept %w and record the index of the first operand it named.
  void AllowWrap() { wrapErrs_ = true; }
  // AppendfEscaped: what each operand prints goes through AppendEscapedText.
  void EscapeOperands() { escapeOperands_ = true; }
  int WrappedIndex() const { return wrapped_; }
  int WrapCount() const { return wrapCount_; }

  struct Flags {
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool wid_present = false, prec_present = false;
    bool plus_v = false, sharp_v = false;
    int wid = 0, prec = 0;
  };

 private:
  void PrintArg(const Arg& a, char32_t verb);
  // PrintArg for an operand of the format (not an element of one).
  void PrintOperand(const Arg& a, char32_t verb);
  void BadVerb(const Arg* a, char32_t verb);
  void PrintValueV(const Arg& a);
  void FmtBool(bool v, const Arg& a, char32_t verb);
  void FmtInteger(uint64_t u, bool is_signed, const Arg& a, char32_t verb);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void FmtFloat(double v, int size, const Arg& a, char32_t verb);
  void FmtString(std::string_view s, const Arg& a, char32_t verb);
  void FmtBytes(std::string_view s, const Arg& a, char32_t verb);
  void FmtPointer(const Arg& a, char32_t verb);
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, bool upper);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtUnicode(uint64_t u);
  void Pad(std::string_view s);
  void PadString(std::string_view s) { Pad(s); }
  void WriteTypeName(const Arg& a);

  std::string& out_;
  Flags f_;
  bool wrapErrs_ = false;
  bool escapeOperands_ = false;
  bool erroring_ = false;
  int wrapped_ = -1;
  int wrapCount_ = 0;
  int argNum_ = 0;
};

template <typename T, typename = void>
struct HasMemberString : std::false_type {};
template <typename T>
struct HasMemberString<T, std::void_t<decltype(std::declval<const T&>().String())>>
    : std::is_convertible<decltype(std::declval<const T&>().String()), std::string> {};

// A free function String(const T&) found by argument-dependent lookup (for enums).
template <typename T, typename = void>
struct HasFreeString : std::false_type {};
template <typename T>
struct HasFreeString<T, std::void_t<decltype(String(std::declval<const T&>()))>>
    : std::is_convertible<decltype(String(std::declval<const T&>())), std::string> {};

template <typename T, typename = void>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<T, std::void_t<typename T::key_type, typename T::mapped_type,
                            decltype(std::begin(std::declval<const T&>()))>> : std::true_type {};

template <typename T, typename = void>
struct IsRange : std::false_type {};
template <typename T>
struct IsRange<T, std::void_t<decltype(std::begin(std::declval<const T&>())),
                              decltype(std::end(std::declval<const T&>()))>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

template <typename T>
inline constexpr bool kIsStringLike =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
std::string TypeNameOf() {
  return GoTypeName<T>::Name();
}

template <typename T>
Arg MakeArg(const T& v);

template <typename T>
void ListElems(const void* obj, Printer& p, char32_t verb) {
  const T& r = *static_cast<const T*>(obj);
  bool first = true;
  for (const auto& e : r) {
    if (!first) {
      p.Raw(" ");
    }
    first = false;
    p.PrintElement(MakeArg(e), verb);
  }
}

template <typename T>
void MapElems(const void* obj, Printer& p, char32_t verb) {
  // Keys print in ascending order, as Go prints maps; std::map already is.
  const T& m = *static_cast<const T*>(obj);
  std::map<typename T::key_type, const typename T::mapped_type*> sorted;
  for (const auto& [k, v] : m) {
    sorted.emplace(k, &v);
  }
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) {
      p.Raw(" ");
    }
    first = false;
    p.PrintElement(MakeArg(k), verb);
    p.Raw(":");
    p.PrintElement(MakeArg(*v), verb);
  }
}

template <typename T>
void StringerText(const void* obj, std::string& out) {
  const T& v = *static_cast<const T*>(obj);
  if constexpr (HasMemberString<T>::value) {
    out = v.String();
  } else {
    out = String(v);
  }
}

template <typename T>
Arg MakeArg(const T& v) {
  Arg a{};
  a.type_name = &TypeNameOf<T>;
  if constexpr (std::is_same_v<T, bool>) {
    a.kind = Kind::kBool;
    a.b = v;
  } else if constexpr (HasMemberString<T>::value || HasFreeString<T>::value) {
    a.kind = Kind::kStringer;
    a.obj = &v;
    a.to_string = &StringerText<T>;
    if constexpr (std::is_enum_v<T>) {
      a.has_int = true;
      a.i = static_cast<int64_t>(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    return MakeArg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, char>) {
    a.kind = Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    a.kind = Kind::kUint;
    a.u = static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    a.kind = Kind::kFloat32;
    a.f = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    a.kind = Kind::kFloat64;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, Error>) {
    a.kind = Kind::kError;
    a.obj = &v;
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    a.kind = Kind::kNil;
  } else if constexpr (std::is_pointer_v<T> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
    } else {
      std::string_view s(v);
      a.kind = Kind::kString;
      a.str = s.data();
      a.len = s.size();
    }
  } else if constexpr (kIsStringLike<T>) {
    std::string_view s(v);
    a.kind = Kind::kString;
    a.str = s.data();
    a.len = s.size();
  } else if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
      if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, Error>) {
        a.type_name = &TypeNameOf<std::nullptr_t>;  // a nil error, as Go prints one
      }
    } else if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, Error>) {
      a.kind = Kind::kError;
      a.obj = v;
    } else {
      a.kind = Kind::kPointer;
      a.p = static_cast<const void*>(v);
    }
  } else if constexpr (IsSmartPtr<T>::value) {
    if (v == nullptr) {
      a.kind = Kind::kNil;
    } else {
      a.kind = Kind::kPointer;
      a.p = static_cast<const void*>(v.get());
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!v.has_value()) {
      a.kind = Kind::kNil;
      if constexpr (std::is_same_v<std::remove_cv_t<typename T::value_type>, Error>) {
        a.type_name = &TypeNameOf<std::nullptr_t>;  // a nil error, as Go prints one
      }
    } else {
      return MakeArg(*v);
    }
  } else if constexpr (IsMap<T>::value) {
    a.kind = Kind::kMap;
    a.obj = &v;
    a.elems = &MapElems<T>;
  } else if constexpr (IsRange<T>::value) {
    using E = std::remove_cv_t<std::remove_reference_t<decltype(*std::begin(v))>>;
    static_assert(!std::is_same_v<E, T>,
                  "Sprintf: a range of itself (a path?) has no list form: print its string()");
    if constexpr ((std::is_same_v<E, uint8_t> ||
                   std::is_same_v<E, char>)&&std::is_pointer_v<decltype(std::data(v))>) {
      a.kind = Kind::kBytes;
      a.str = reinterpret_cast<const char*>(std::data(v));
      a.len = std::size(v);
    } else {
      a.kind = Kind::kList;
      a.obj = &v;
      a.elems = &ListElems<T>;
    }
  } else {
    static_assert(sizeof(T) == 0,
                  "Sprintf cannot print this type: give it `std::string String() const`");
  }
  return a;
}

template <typename T>
using Decayed = std::remove_cv_t<std::remove_reference_t<T>>;

// Arrays of char (string literals) become const char*; other arrays stay ranges.
template <typename T>
using ArgType =
    std::conditional_t<std::is_array_v<T> &&
                           std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>,
                       const char*, T>;

template <typename T>
Arg Erase(const T& v) {
  if constexpr (std::is_array_v<T> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) {
    return MakeArg<const char*>(static_cast<const char*>(v));
  } else {
    return MakeArg<T>(v);
  }
}

// Errorf's body: formats and wraps the %w operand when there is one.
Error MakeErrorf(std::string_view format, const Arg* args, size_t n);
std::string DoSprintf(std::string_view format, const Arg* args, size_t n);
void DoAppendf(std::string& out, std::string_view format, const Arg* args, size_t n);
void DoAppendfEscaped(std::string& out, std::string_view format, const Arg* args, size_t n);

}  // namespace textfmt_internal

// Formats `format` with Go's fmt verbs: %v %+v %q %t %x %X %d %s %f %F %e %E %g %G %c %U %b %o
// %O %p %T %w %% with flags (+ - # space 0), width and precision (also * and [n] indexes).
// Bad calls never crash; they print as Go does: "%!d(string=x)", "%!v(MISSING)",
// "%!(EXTRA int=1)". Only pass constant formats: arguments are always printed verbatim.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return textfmt_internal::DoSprintf(format, nullptr, 0);
  } else {
    const textfmt_internal::Arg erased[] = {textfmt_internal::Erase(args)...};
    return textfmt_internal::DoSprintf(format, erased, sizeof...(A));
  }
}

// Sprintf appending to `out`.
template <typename... A>
void Appendf(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    textfmt_internal::DoAppendf(out, format, nullptr, 0);
  } else {
    const textfmt_internal::Arg erased[] = {textfmt_internal::Erase(args)...};
    textfmt_internal::DoAppendf(out, format, erased, sizeof...(A));
  }
}

// Appendf where what each operand prints is escaped (AppendEscapedText), the format's own text
// not: for lines whose operands come from outside (log lines), which then stay one line each
// and carry no terminal controls, while the texts of the format read as written.
template <typename... A>
void AppendfEscaped(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    textfmt_internal::DoAppendf(out, format, nullptr, 0);
  } else {
    const textfmt_internal::Arg erased[] = {textfmt_internal::Erase(args)...};
    textfmt_internal::DoAppendfEscaped(out, format, erased, sizeof...(A));
  }
}

// An Error with the Sprintf text. %w prints an Error operand like %v; when %w names an Error,
// the result keeps it as its cause, so Is() on the result finds the cause's messages.
template <typename... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return textfmt_internal::MakeErrorf(format, nullptr, 0);
  } else {
    const textfmt_internal::Arg erased[] = {textfmt_internal::Erase(args)...};
    return textfmt_internal::MakeErrorf(format, erased, sizeof...(A));
  }
}

// A double-quoted Go string literal of s (strconv.Quote): \a \b \f \n \r \t \v \\ \", \xNN for
// bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for runes that are not printable.
std::string Quote(std::string_view s);
// Appends s escaped as Quote escapes it, without the quotes and with " and \ left as they are:
// runes that are not printable (line breaks, tabs, ESC and the other C0 and C1 controls, DEL,
// U+2028, U+2029, ...) as \n, \t, \x1b, \u0085, ..., bytes that are not UTF-8 as \xNN;
// printable text, non-ASCII included, unchanged.
void AppendEscapedText(std::string& out, std::string_view s);
// Quote with every non-ASCII rune escaped too (%+q).
std::string QuoteToASCII(std::string_view s);
// A single-quoted rune literal (strconv.QuoteRune); invalid runes print as U+FFFD.
std::string QuoteRune(uint32_t r);
// Whether r is printable in the sense of Go's unicode.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space (table from the Unicode 14 database, made by
// scripts/gen-unicode-print).
bool IsPrintRune(uint32_t r);

// Floats. FormatFloat follows strconv.FormatFloat: fmt is 'e', 'E', 'f', 'g' or 'G'; prec -1
// gives the fewest digits that read back as the same value; bits is 64 or 32. 'b', 'x' and 'X'
// give the binary forms ("4503599627370496p-52", "0x1p+00").
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);
// The %v form: shortest digits, exponent form when the decimal exponent is below -4 or at
// least 6 (1e+06, 123456, 1.5e-05, 0.0001); "+Inf", "-Inf" and "NaN" for the special values.
std::string FormatFloatV(double v);
// The JSON number form (encoding/json): shortest digits, exponent form only when the absolute
// value is below 1e-6 or at least 1e21, exponent without a leading zero ("1e-7", "1e+21").
// NaN and the infinities have no JSON form: the result is an Error ("json: unsupported value:
// NaN"); callers decide what to write instead.
Result<std::string> FormatFloatJSON(double v);
// Appends the JSON form; returns false (appending nothing) for NaN and the infinities. With
// bits 32 the value is a float and gets float's shortest digits.
bool AppendFloatJSON(std::string& out, double v, int bits = 64);
// The fixed form: shortest round-trip digits laid out without exponent (1e21 gives "1" and 21
// zeros, 1.5e-7 gives "0.00000015"); "NaN", "+Inf", "-Inf".
std::string FormatFloatFixed(double v);

// Go's encoding/json string: quotes, \" \\ \n \r \t, other control bytes as \u00XX, < > & as
// \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, each invalid UTF-8 byte as \ufffd.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);
// s with every invalid UTF-8 byte replaced by U+FFFD (one replacement per bad byte, as JSON
// writing does).
std::string ToValidUTF8(std::string_view s);

// An integer in decimal, as %d writes it, without the formatting machinery.
template <typename I>
requires std::is_integral_v<I>
void AppendDecimal(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Values that error texts quote are cut to kErrorValueMax bytes, so a hostile 10 MB value does
// not make a 10 MB log line. ErrorValueHead gives the part kept (ending on a whole UTF-8
// sequence), ErrorValueCut the marker that follows it ("...(N bytes)", or "" when nothing was
// cut), and CutForError both together.
// `max` sets another bound (log lines cut their text arguments at a bound of their own).
inline constexpr size_t kErrorValueMax = 256;
std::string_view ErrorValueHead(std::string_view s, size_t max = kErrorValueMax);
std::string ErrorValueCut(std::string_view s, size_t max = kErrorValueMax);
std::string CutForError(std::string_view s, size_t max = kErrorValueMax);

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);

// Base32 with the standard RFC 4648 alphabet (A-Z, 2-7) and no padding.
std::string Base32Encode(std::string_view bytes);
// Decodes unpadded Base32; CR and LF are skipped. A byte outside the alphabet ("=" included)
// fails with "illegal base32 data at input byte N" (N counts the bytes other than CR and LF),
// and so does a last group of 1, 3 or 6 characters, which no byte count encodes to.
Result<std::string> Base32Decode(std::string_view text);

// FNV-1a, 64 bits.
class Fnv1a64Hasher {
 public:
  static constexpr uint64_t kOffset = 0xcbf29ce484222325ULL;
  static constexpr uint64_t kPrime = 0x100000001b3ULL;
  void Update(std::string_view bytes) {
    for (unsigned char c : bytes) {
      h_ ^= c;
      h_ *= kPrime;
    }
  }
  uint64_t Sum() const { return h_; }

 private:
  uint64_t h_ = kOffset;
};
inline uint64_t Fnv1a64(std::string_view bytes) {
  Fnv1a64Hasher h;
  h.Update(bytes);
  return h.Sum();
}

// ---- type names ----------------------------------------------------------------------------

namespace textfmt_internal {
template <typename T>
std::string DefaultGoTypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, unsigned char>) {
    return "uint8";
  } else if constexpr (std::is_same_v<U, signed char>) {
    return "int8";
  } else if constexpr (std::is_same_v<U, short>) {
    return "int16";
  } else if constexpr (std::is_same_v<U, unsigned short>) {
    return "uint16";
  } else if constexpr (std::is_same_v<U, int>) {
    return "int";
  } else if constexpr (std::is_same_v<U, unsigned int>) {
    return "uint";
  } else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) {
    return "int64";
  } else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>) {
    return "uint64";
  } else if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<U>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return "<nil>";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "*errors.errorString";
  } else if constexpr (std::is_pointer_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>) {
    return "string";
  } else if constexpr (kIsStringLike<U>) {
    return "string";
  } else if constexpr (std::is_pointer_v<U>) {
    return "*" + GoTypeName<std::remove_cv_t<std::remove_pointer_t<U>>>::Name();
  } else if constexpr (IsSmartPtr<U>::value) {
    return "*" + GoTypeName<std::remove_cv_t<typename U::element_type>>::Name();
  } else if constexpr (IsMap<U>::value) {
    return "map[" + GoTypeName<typename U::key_type>::Name() + "]" +
           GoTypeName<typename U::mapped_type>::Name();
  } else if constexpr (IsRange<U>::value) {
    using E = std::remove_cv_t<std::remove_reference_t<decltype(*std::begin(std::declval<U&>()))>>;
    return "[]" + GoTypeName<E>::Name();
  } else {
    return DemangledName(typeid(U).name());
  }
}
}  // namespace textfmt_internal

template <typename T>
struct GoTypeName<std::optional<T>> {
  static std::string Name() { return "*" + GoTypeName<T>::Name(); }
};

template <typename T, typename Enable>
std::string GoTypeName<T, Enable>::Name() {
  return textfmt_internal::DefaultGoTypeName<T>();
}

}  // namespace helmix
