// Go-style printf: the verb parser and the per-kind printers.
#include "pkg/helpers/textfmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <vector>

#include "pkg/helpers/utf8.h"

namespace helmix {
namespace textfmt_internal {

namespace {

// Index 16 holds 'x' or 'X', so digits[16] supplies the hex prefix letter in the same case as the
// digits.
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";
// Bound on widths and precisions, whether from digits in the format or from * arguments; anything
// past it is rejected.
constexpr int kTooLarge = 1000000;

bool TooLarge(int64_t x) { return x > kTooLarge || x < -kTooLarge; }

// Reads a decimal number at s[i:end]; returns whether there was one.
bool ParseNum(std::string_view s, size_t& i, size_t end, int& num) {
  // On success, `i` ends past the last digit. With no digit at all, `i` stays put and false is
  // returned. Once the running value exceeds kTooLarge, the rest of the span is consumed by
  // setting `i` to end, and the number reads as absent.
  num = 0;
  if (i >= end) {
    return false;
  }
  bool isnum = false;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (TooLarge(num)) {
      i = end;
      num = 0;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    isnum = true;
  }
  return isnum;
}

// The int value of an argument used as a * width or precision.
bool IntFromArg(const Arg* args, size_t n, size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= n) {
    return false;
  }
  // The argument is consumed even when it is not an integer, so a bad * still shifts the following
  // operands. Example: an int -5 gives num = -5 and true; the caller turns that into
  // left-justification.
  const Arg& a = args[arg_num++];
  bool ok = false;
  if (a.kind == Kind::kInt) {
    ok = !TooLarge(a.i);
    num = ok ? static_cast<int>(a.i) : 0;
  } else if (a.kind == Kind::kUint) {
    ok = a.u <= uint64_t{kTooLarge};
    num = ok ? static_cast<int>(a.u) : 0;
  }
  return ok;
}

std::string StringerValue(const Arg& a) {
  std::string s;
  try {
    // Any exception thrown by the object's to_string becomes part of the output text instead of
    // leaving the formatter.
    a.to_string(a.obj, s);
  } catch (const std::exception& e) {
    s = std::string("%!v(PANIC=String method: ") + e.what() + ")";
  } catch (...) {
    s = "%!v(PANIC=String method)";
  }
  return s;
}

}  // namespace

std::string DemangledName(const char* mangled) {
  int status = 0;
  // The demangler returns a malloc'd buffer or null. On failure the mangled name is returned as
  // given.
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (d == nullptr) {
    return mangled;
  }
  std::string s(d);
  std::free(d);  // NOLINT: allocated by the demangler
  // Names with template arguments are returned whole; splitting them on "::" would cut inside the
  // brackets.
  if (s.find('<') != std::string::npos) {
    return s;
  }
  // "helmix::ds::Heartbeat" reads as Go's "ds.Heartbeat": the last two named scopes.
  std::vector<std::string_view> parts;
  std::string_view rest(s);
  for (size_t pos; (pos = rest.find("::")) != std::string_view::npos; rest.remove_prefix(pos + 2)) {
    parts.push_back(rest.substr(0, pos));
  }
  parts.push_back(rest);
  // Empty pieces and pieces starting with '(', such as the demangler's anonymous-namespace scope,
  // are not named scopes. "helmix::ds::Heartbeat" gives pieces helmix, ds, Heartbeat, then
  // "ds.Heartbeat".
  std::erase_if(parts, [](std::string_view p) { return p.empty() || p[0] == '('; });
  if (parts.size() < 2) {
    return parts.empty() ? s : std::string(parts.back());
  }
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    out_.append(s);
    return;
  }
  // Width counts runes, not bytes, so multi-byte UTF-8 text is padded by its visible length.
  // Example: width 5 with "ab" adds 3 pad characters.
  const size_t runes = RuneCount(s);
  const size_t width = static_cast<size_t>(f_.wid) > runes ? f_.wid - runes : 0;
  const char pad = f_.zero ? '0' : ' ';
  if (!f_.minus) {
    out_.append(width, pad);
    out_.append(s);
  } else {
    out_.append(s);
    out_.append(width, pad);
  }
}

void Printer::WriteTypeName(const Arg& a) { out_.append(a.type_name()); }

void Printer::BadVerb(const Arg* a, char32_t verb) {
  // erroring_ stays set while the value is printed with %v inside the report, so an error or
  // stringer that cannot take the verb prints its own text (see PrintArg) instead of starting
  // another report. Example result: %!d(string=hi).
  erroring_ = true;
  out_.append("%!");
  AppendRune(out_, verb);
  out_.push_back('(');
  if (a != nullptr && !(a->kind == Kind::kNil && a->type_name() == "<nil>")) {
    WriteTypeName(*a);
    out_.push_back('=');
    PrintArg(*a, 'v');
  } else {
    out_.append("<nil>");
  }
  out_.push_back(')');
  erroring_ = false;
}

void Printer::FmtBool(bool v, const Arg& a, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(v ? "true" : "false");
  } else {
    BadVerb(&a, verb);
  }
}

void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) {
    // Two's-complement negation gives the magnitude. For the most negative int64 it gives 2^63,
    // which an unsigned value can hold.
    u = ~u + 1;
  }
  const std::string_view digits = upper ? kUpperHex : kLowerHex;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // An explicit zero precision with value 0 prints no digits at all, only the width as spaces.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      if (f_.wid_present) {
        out_.append(static_cast<size_t>(f_.wid), ' ');
      }
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    // Zero padding without a precision becomes a digit count that fills the width, minus one
    // column for a sign. Example: %05d of -42 gives prec 4, digits "0042", then "-0042".
    prec = f_.wid;
    if (negative || f_.plus || f_.space) {
      --prec;
    }
  }
  // Digits are built least significant first, then zero padding, then the prefixes written
  // backwards ("b0", "x0", "o0") and the sign, and the whole buffer is reversed once at the end.
  std::string buf;
  do {
    buf.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  while (static_cast<int>(buf.size()) < prec) {
    buf.push_back('0');
  }
  if (f_.sharp) {
    if (base == 2) {
      buf.append("b0");
    } else if (base == 8) {
      // Octal # adds a leading 0 only when the digits do not already start with one.
      if (buf.back() != '0') {
        buf.push_back('0');
      }
    } else if (base == 16) {
      buf.push_back(digits[16]);
      buf.push_back('0');
    }
  }
  if (verb == 'O') {
    buf.append("o0");
  }
  if (negative) {
    buf.push_back('-');
  } else if (f_.plus) {
    buf.push_back('+');
  } else if (f_.space) {
    buf.push_back(' ');
  }
  std::reverse(buf.begin(), buf.end());
  const bool old_zero = f_.zero;
  // Zero filling was already done through prec, so Pad must add spaces only; the flag is restored
  // afterwards for the caller.
  f_.zero = false;
  Pad(buf);
  f_.zero = old_zero;
}

void Printer::FmtC(uint64_t c) {
  std::string s;
  // Values above the largest rune print as the replacement rune.
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<uint32_t>(c));
  Pad(s);
}

void Printer::FmtQc(uint64_t c) {
  const uint32_t r = c > kMaxRune ? kRuneError : static_cast<uint32_t>(c);
  std::string q = QuoteRune(r);
  if (f_.plus && r >= 0x80) {
    // ASCII-only form of the rune.
    q.clear();
    q.push_back('\'');
    char buf[16];
    const uint32_t v = ValidRune(r) ? r : kRuneError;
    if (v < 0x10000) {
      std::snprintf(buf, sizeof(buf), "\\u%04x", v);
    } else {
      std::snprintf(buf, sizeof(buf), "\\U%08x", v);
    }
    q.append(buf);
    q.push_back('\'');
  }
  Pad(q);
}

void Printer::FmtUnicode(uint64_t u) {
  std::string s = "U+";
  std::string hex;
  do {
    hex.push_back(kUpperHex[u & 0xF]);
    u >>= 4;
  } while (u != 0);
  // At least four hex digits, more when the precision asks: 0x41 gives "U+0041".
  const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  while (static_cast<int>(hex.size()) < prec) {
    hex.push_back('0');
  }
  std::reverse(hex.begin(), hex.end());
  s.append(hex);
  if (f_.sharp) {
    // The padded digits are parsed back to get the value, and with # the rune itself follows in
    // quotes only when it is printable.
    const uint64_t r = std::strtoull(hex.c_str(), nullptr, 16);
    if (r <= kMaxRune && IsPrintRune(static_cast<uint32_t>(r))) {
      s.append(" '");
      AppendRune(s, static_cast<uint32_t>(r));
      s.push_back('\'');
    }
  }
  const bool old_zero = f_.zero;
  f_.zero = false;
  Pad(s);
  f_.zero = old_zero;
}

void Printer::FmtInteger(uint64_t u, bool is_signed, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      // The Go syntax for an unsigned value is hex with a 0x prefix; the sharp flag is set just
      // for this call.
      if (f_.sharp_v && !is_signed) {
        // %#v of an unsigned value is Go syntax: 0x2a.
        f_.sharp = true;
        FmtIntegerBase(u, 16, false, verb, false);
        f_.sharp = false;
      } else {
        FmtIntegerBase(u, 10, is_signed, verb, false);
      }
      break;
    case 'd':
      FmtIntegerBase(u, 10, is_signed, verb, false);
      break;
    case 'b':
      FmtIntegerBase(u, 2, is_signed, verb, false);
      break;
    case 'o':
    case 'O':
      FmtIntegerBase(u, 8, is_signed, verb, false);
      break;
    case 'x':
      FmtIntegerBase(u, 16, is_signed, verb, false);
      break;
    case 'X':
      FmtIntegerBase(u, 16, is_signed, verb, true);
      break;
    case 'c':
      // A negative signed value is not a rune, so it prints as the replacement rune.
      FmtC(is_signed && static_cast<int64_t>(u) < 0 ? uint64_t{kRuneError} : u);
      break;
    case 'q':
      FmtQc(is_signed && static_cast<int64_t>(u) < 0 ? uint64_t{kRuneError} : u);
      break;
    case 'U':
      FmtUnicode(u);
      break;
    default:
      BadVerb(&a, verb);
  }
}

void Printer::FmtFloat(double v, int size, const Arg& a, char32_t verb) {
  char fmt = 0;
  // -1 asks FormatFloat for the shortest form; %f and %e default to six digits, and any explicit
  // precision overrides both.
  int prec = -1;
  switch (verb) {
    case 'v':
      fmt = 'g';
      break;
    case 'g':
    case 'G':
    case 'b':
    case 'x':
    case 'X':
      fmt = static_cast<char>(verb);
      break;
    case 'f':
    case 'F':
      fmt = 'f';
      prec = 6;
      break;
    case 'e':
    case 'E':
      fmt = static_cast<char>(verb);
      prec = 6;
      break;
    default:
      BadVerb(&a, verb);
      return;
  }
  if (f_.prec_present) {
    prec = f_.prec;
  }
  std::string num = FormatFloat(v, fmt, prec, size);
  // A sign is forced onto the text so that num[1] is always the first character after it, whatever
  // the value.
  if (num[0] != '-' && num[0] != '+') {
    num.insert(num.begin(), '+');
  }
  // The space flag shows a blank in place of a plus sign unless + was also given.
  if (f_.space && num[0] == '+' && !f_.plus) {
    num[0] = ' ';
  }
  // For Inf and NaN texts zero padding is turned off. NaN loses the forced '+' unless + or space
  // was given, while Inf keeps its sign.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool old_zero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) {
      num.erase(0, 1);
    }
    Pad(num);
    f_.zero = old_zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zeros go between the sign and the digits. Example: %+08.2f of 3.14159 gives "+3.14", then
    // "+" "000" "3.14".
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      out_.push_back(num[0]);
      out_.append(static_cast<size_t>(f_.wid) - num.size(), '0');
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // No flag asked for the forced plus, so it is dropped before padding.
  Pad(std::string_view(num).substr(1));
}

namespace {
// The first `prec` runes of s.
std::string_view TruncateRunes(std::string_view s, bool present, int prec) {
  // Without a precision the text is returned whole; precision 0 gives an empty prefix.
  if (!present) {
    return s;
  }
  size_t i = 0;
  for (int n = 0; i < s.size(); ++n) {
    if (n >= prec) {
      return s.substr(0, i);
    }
    // Each step advances by one decoded rune, so truncation never splits a UTF-8 sequence: "abc"
    // with precision 2 gives "ab".
    const int w = DecodeRune(s.substr(i)).width;
    i += static_cast<size_t>(w);
  }
  return s;
}
}  // namespace

void Printer::FmtQ(std::string_view s) {
  s = TruncateRunes(s, f_.prec_present, f_.prec);
  if (f_.sharp) {
    bool can = true;
    for (size_t i = 0; i < s.size();) {
      const DecodedRune d = DecodeRune(s.substr(i));
      // Backquotes are used only when the text needs no escaping inside them. An invalid byte, a
      // byte-order mark, a backquote, a control character other than tab, or DEL forces the
      // double-quoted form.
      if ((d.width == 1 && d.rune == kRuneError) || d.rune == 0xFEFF || d.rune == '`' ||
          (d.rune < ' ' && d.rune != '\t') || d.rune == 0x7F) {
        can = false;
        break;
      }
      i += static_cast<size_t>(d.width);
    }
    if (can) {
      std::string b = "`";
      b.append(s);
      b.push_back('`');
      Pad(b);
      return;
    }
  }
  Pad(f_.plus ? QuoteToASCII(s) : Quote(s));
}

void Printer::FmtSbx(std::string_view s, bool upper) {
  const std::string_view digits = upper ? kUpperHex : kLowerHex;
  size_t length = s.size();
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length) {
    length = static_cast<size_t>(f_.prec);
  }
  // Output width in characters, needed before writing for the padding. Example: "ab" with "% #x"
  // gives 4, doubled to 8 for the per-byte 0x, plus 1 separator: "0x61 0x62" is 9.
  size_t width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      if (f_.sharp) {
        width *= 2;
      }
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    // An empty operand prints only the fill for the width, with no 0x prefix.
    if (f_.wid_present) {
      out_.append(static_cast<size_t>(f_.wid), f_.zero ? '0' : ' ');
    }
    return;
  }
  const size_t wid = f_.wid_present ? static_cast<size_t>(f_.wid) : 0;
  if (wid > width && !f_.minus) {
    out_.append(wid - width, f_.zero ? '0' : ' ');
  }
  if (f_.sharp) {
    out_.push_back('0');
    out_.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_.push_back(' ');
      if (f_.sharp) {
        out_.push_back('0');
        out_.push_back(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_.push_back(digits[c >> 4]);
    out_.push_back(digits[c & 0xF]);
  }
  if (wid > width && f_.minus) {
    out_.append(wid - width, ' ');
  }
}

void Printer::FmtString(std::string_view s, const Arg& a, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        Pad(TruncateRunes(s, f_.prec_present, f_.prec));
      }
      break;
    case 's':
      Pad(TruncateRunes(s, f_.prec_present, f_.prec));
      break;
    case 'x':
      FmtSbx(s, false);
      break;
    case 'X':
      FmtSbx(s, true);
      break;
    case 'q':
      FmtQ(s);
      break;
    default:
      BadVerb(&a, verb);
  }
}

void Printer::FmtBytes(std::string_view s, const Arg& a, char32_t verb) {
  switch (verb) {
    // These verbs treat the bytes as a string; the others fall through to per-byte numbers.
    case 's':
    case 'x':
    case 'X':
    case 'q':
      FmtString(s, a, verb);
      return;
    default:
      break;
  }
  // Other verbs print each byte as a number: [1 2 3].
  out_.push_back('[');
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0) {
      out_.push_back(' ');
    }
    // Each byte becomes a uint8 argument printed with the same verb and flags: %d of {1, 2, 3}
    // gives "[1 2 3]".
    Arg b{};
    b.kind = Kind::kUint;
    b.u = static_cast<unsigned char>(s[i]);
    b.type_name = &TypeNameOf<uint8_t>;
    PrintArg(b, verb);
  }
  out_.push_back(']');
}

void Printer::FmtPointer(const Arg& a, char32_t verb) {
  const auto u = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a.p));
  switch (verb) {
    case 'v':
    case 'p': {
      const bool old_sharp = f_.sharp;
      f_.sharp = true;
      // %v and %p always show the 0x prefix; the caller's sharp flag is restored afterwards.
      FmtIntegerBase(u, 16, false, 'v', false);
      f_.sharp = old_sharp;
      break;
    }
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X': {
      const bool old_sharp = f_.sharp;
      // Every base except decimal forces the prefix; %d keeps whatever # the format gave.
      f_.sharp = verb != 'd' ? true : f_.sharp;
      FmtIntegerBase(u,
                     verb == 'b'   ? 2
                     : verb == 'o' ? 8
                     : verb == 'd' ? 10
                                   : 16,
                     false, verb, verb == 'X');
      f_.sharp = old_sharp;
      break;
    }
    default:
      BadVerb(&a, verb);
  }
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  // Nil is handled before %T and %p. A typed nil prints as 0x0 under %p, while an untyped nil,
  // whose type name is "<nil>", cannot take %p.
  if (a.kind == Kind::kNil) {
    if (verb == 'T') {
      Pad(a.type_name());
    } else if (verb == 'v') {
      Pad("<nil>");
    } else if (verb == 'p' && a.type_name() != "<nil>") {
      Pad("0x0");
    } else {
      BadVerb(&a, verb);
    }
    return;
  }
  if (verb == 'T') {
    Pad(a.type_name());
    return;
  }
  if (verb == 'p') {
    if (a.kind == Kind::kPointer) {
      FmtPointer(a, verb);
    } else {
      BadVerb(&a, verb);
    }
    return;
  }
  // %w is accepted only for an error and then prints exactly like %v.
  if (verb == 'w') {
    if (a.kind != Kind::kError) {
      BadVerb(&a, verb);
      return;
    }
    verb = 'v';
  }
  switch (a.kind) {
    case Kind::kBool:
      FmtBool(a.b, a, verb);
      return;
    case Kind::kInt:
      FmtInteger(static_cast<uint64_t>(a.i), true, a, verb);
      return;
    case Kind::kUint:
      FmtInteger(a.u, false, a, verb);
      return;
    case Kind::kFloat64:
      FmtFloat(a.f, 64, a, verb);
      return;
    case Kind::kFloat32:
      FmtFloat(a.f, 32, a, verb);
      return;
    case Kind::kString:
      FmtString(std::string_view(a.str, a.len), a, verb);
      return;
    case Kind::kBytes:
      FmtBytes(std::string_view(a.str, a.len), a, verb);
      return;
    case Kind::kError:
    case Kind::kStringer:
      switch (verb) {
        case 'v':
        case 's':
        case 'x':
        case 'X':
        case 'q': {
          const std::string text =
              a.kind == Kind::kError ? static_cast<const Error*>(a.obj)->Text() : StringerValue(a);
          FmtString(text, a, verb);
          return;
        }
        default:
          // A stringer that also carries an integer can be printed with numeric verbs from that
          // integer.
          if (a.kind == Kind::kStringer && a.has_int) {
            FmtInteger(static_cast<uint64_t>(a.i), true, a, verb);
          } else if (erroring_) {
            // Inside a bad-verb report: the value's own text.
            Pad(a.kind == Kind::kError ? static_cast<const Error*>(a.obj)->Text()
                                       : StringerValue(a));
          } else {
            BadVerb(&a, verb);
          }
          return;
      }
    case Kind::kPointer:
      FmtPointer(a, verb);
      return;
    case Kind::kList:
      out_.push_back('[');
      // The elems callback prints the elements back through this Printer, with the same verb and
      // flags.
      a.elems(a.obj, *this, verb);
      out_.push_back(']');
      return;
    case Kind::kMap:
      out_.append("map[");
      a.elems(a.obj, *this, verb);
      out_.push_back(']');
      return;
    case Kind::kNil:
      return;
  }
}

void Printer::PrintElement(const Arg& a, char32_t verb) { PrintArg(a, verb); }

void Printer::PrintOperand(const Arg& a, char32_t verb) {
  // Escaping covers only what this operand printed, never the literal format text before it.
  const size_t start = out_.size();
  PrintArg(a, verb);
  if (!escapeOperands_) {
    return;
  }
  // Most operands are printable ASCII and stay as they are.
  size_t i = start;
  while (i < out_.size() && static_cast<unsigned char>(out_[i]) >= 0x20 &&
         static_cast<unsigned char>(out_[i]) < 0x7F) {
    ++i;
  }
  if (i == out_.size()) {
    return;
  }
  // From the first byte that is not printable ASCII onward, the operand's output is cut off and
  // re-appended escaped: "a\nb" becomes a\nb with a literal backslash and n.
  const std::string tail = out_.substr(i);
  out_.resize(i);
  AppendEscapedText(out_, tail);
}

void Printer::Printf(std::string_view format, const Arg* args, size_t n) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  bool reordered = false;
  size_t i = 0;

  // An explicit argument index [n] at format[i].
  auto arg_number = [&](size_t& an, size_t& idx, bool& good) -> bool {
    // Parses an explicit "[n]" index, counted from 1. Any use sets reordered, which later
    // suppresses the EXTRA report. A non-number or an index beyond n marks the directive bad.
    if (idx >= end || format[idx] != '[') {
      return false;
    }
    reordered = true;
    size_t close = idx + 1;
    while (close < end && format[close] != ']') {
      ++close;
    }
    if (close >= end) {
      // No closing bracket: skip the '['.
      idx += 1;
      good = false;
      return false;
    }
    size_t p = idx + 1;
    int num = 0;
    const bool ok = ParseNum(format, p, close, num) && p == close;
    idx = close + 1;
    if (ok && num >= 1 && static_cast<size_t>(num) <= n) {
      an = static_cast<size_t>(num - 1);
      return true;
    }
    good = false;
    return ok;
  };

  while (i < end) {
    bool good_arg_num = true;
    const size_t lasti = i;
    i = std::min(format.find('%', i), end);
    if (i > lasti) {
      out_.append(format.substr(lasti, i - lasti));
    }
    if (i >= end) {
      break;
    }
    ++i;
    // Flags are reset for every directive, so none carry over from the previous one.
    f_ = Flags{};
    bool simple_done = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        // '0' after '-' is ignored, and '-' cancels an earlier '0': left-justified output is never
        // zero-filled.
        f_.zero = !f_.minus;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // Fast path: flags followed directly by a lowercase ASCII letter, with an argument left,
        // print at once. Any other character leaves `i` on it for the full parse below.
        if (c >= 'a' && c <= 'z' && arg_num < n) {
          if (c == 'v' || c == 'w') {
            // For %v and %w, # and + move into sharp_v and plus_v, so they select Go syntax and
            // field names rather than numeric prefixes and signs.
            f_.sharp_v = f_.sharp;
            f_.sharp = false;
            f_.plus_v = f_.plus;
            f_.plus = false;
          }
          // Only the first error taken by %w is recorded as the wrapped one, but every such
          // operand is counted.
          if (c == 'w' && args[arg_num].kind == Kind::kError) {
            ++wrapCount_;
            if (wrapped_ < 0) {
              wrapped_ = static_cast<int>(arg_num);
            }
          }
          PrintOperand(args[arg_num], static_cast<unsigned char>(c));
          ++arg_num;
          ++i;
          simple_done = true;
        }
        break;
      }
    }
    if (simple_done) {
      continue;
    }

    after_index = arg_number(arg_num, i, good_arg_num);

    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, n, arg_num, f_.wid);
      if (!f_.wid_present) {
        out_.append("%!(BADWIDTH)");
      }
      // A negative * width means left-justify by its absolute value.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, end, f_.wid);
      // Digits directly after an explicit index, as in "%[1]2d", make the directive bad.
      if (after_index && f_.wid_present) {
        good_arg_num = false;
      }
    }

    // A '.' counts as a precision only when something follows it; a '.' ending the format is left
    // for the verb check.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) {
        good_arg_num = false;
      }
      after_index = arg_number(arg_num, i, good_arg_num);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, n, arg_num, f_.prec);
        // A negative * precision counts as absent and is reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) {
          out_.append("%!(BADPREC)");
        }
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, end, f_.prec);
        // A '.' with no digits means precision 0, as in "%.f".
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) {
      after_index = arg_number(arg_num, i, good_arg_num);
    }

    if (i >= end) {
      // The format ended after '%', flags or width: the report is written and parsing stops.
      out_.append("%!(NOVERB)");
      break;
    }

    // The verb is a whole UTF-8 rune, so a non-ASCII verb appears intact in the error reports.
    const DecodedRune d = DecodeRune(format.substr(i));
    const char32_t verb = d.rune;
    i += static_cast<size_t>(d.width);

    // "%%" prints a percent sign and consumes no argument.
    if (verb == '%') {
      out_.push_back('%');
    } else if (!good_arg_num) {
      out_.append("%!");
      AppendRune(out_, verb);
      out_.append("(BADINDEX)");
    } else if (arg_num >= n) {
      out_.append("%!");
      AppendRune(out_, verb);
      out_.append("(MISSING)");
    } else {
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      if (verb == 'w' && args[arg_num].kind == Kind::kError) {
        ++wrapCount_;
        if (wrapped_ < 0) {
          wrapped_ = static_cast<int>(arg_num);
        }
      }
      PrintOperand(args[arg_num], verb);
      ++arg_num;
    }
  }

  // Unused arguments are listed only when no explicit index was seen. Example: "%d" with 1 and "x"
  // gives "1%!(EXTRA " plus the type name, "=x)".
  if (!reordered && arg_num < n) {
    f_ = Flags{};
    out_.append("%!(EXTRA ");
    for (size_t k = arg_num; k < n; ++k) {
      if (k > arg_num) {
        out_.append(", ");
      }
      if (args[k].kind == Kind::kNil && args[k].type_name() == "<nil>") {
        out_.append("<nil>");
      } else {
        WriteTypeName(args[k]);
        out_.push_back('=');
        PrintOperand(args[k], 'v');
      }
    }
    out_.push_back(')');
  }
}

std::string DoSprintf(std::string_view format, const Arg* args, size_t n) {
  std::string out;
  // Capacity is guessed as the format length plus 16 bytes per argument.
  out.reserve(format.size() + 16 * n);
  Printer p(out);
  p.Printf(format, args, n);
  return out;
}

void DoAppendf(std::string& out, std::string_view format, const Arg* args, size_t n) {
  Printer p(out);
  p.Printf(format, args, n);
}

void DoAppendfEscaped(std::string& out, std::string_view format, const Arg* args, size_t n) {
  Printer p(out);
  p.EscapeOperands();
  p.Printf(format, args, n);
}

Error MakeErrorf(std::string_view format, const Arg* args, size_t n) {
  std::string out;
  Printer p(out);
  p.AllowWrap();
  p.Printf(format, args, n);
  // When %w took an error, the result carries the formatted text and wraps the first such error;
  // otherwise it is a plain error with the text.
  if (p.WrappedIndex() >= 0) {
    return Error::Wrapping(std::move(out), *static_cast<const Error*>(args[p.WrappedIndex()].obj));
  }
  return Error(std::move(out));
}

}  // namespace textfmt_internal

// ---- quoting -------------------------------------------------------------------------------

namespace {

void AppendEscapedRune(std::string& out, uint32_t r, char quote, bool ascii_only) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The active quote character and the backslash are always escaped, even when printable.
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrintRune(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  // Standard short escapes come before the numeric forms, so a tab gives \t and not \x09.
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    out.push_back(kHex[(r >> 4) & 0xF]);
    out.push_back(kHex[r & 0xF]);
    return;
  }
  if (!ValidRune(r)) {
    r = kRuneError;
  }
  if (r < 0x10000) {
    out.append("\\u");
    for (int s = 12; s >= 0; s -= 4) {
      out.push_back(kHex[(r >> s) & 0xF]);
    }
  } else {
    out.append("\\U");
    for (int s = 28; s >= 0; s -= 4) {
      out.push_back(kHex[(r >> s) & 0xF]);
    }
  }
}

// Appends `s` with every byte that is not printable ASCII escaped as %q escapes it; `quoted`
// escapes '"' and '\\' too (the text then goes between double quotes).
void AppendEscapedBody(std::string& out, std::string_view s, bool quoted, bool ascii_only) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    // Runs of printable ASCII go in whole.
    size_t j = i;
    // Printable ASCII is copied in runs. When quoted, '"' and '\\' end a run so they get escaped.
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
           static_cast<unsigned char>(s[j]) < 0x7F && !(quoted && (s[j] == '"' || s[j] == '\\'))) {
      ++j;
    }
    if (j > i) {
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const DecodedRune d = DecodeRune(s.substr(i));
    // A byte that does not start a valid UTF-8 sequence decodes with width 1 and is written as \x
    // of that raw byte. This keeps it apart from a real U+FFFD, which decodes wider.
    if (d.width == 1 && d.rune == kRuneError) {
      out.append("\\x");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    // Unquoted, '"' and '\\' never reach here (printable ASCII is taken above).
    AppendEscapedRune(out, d.rune, '"', ascii_only);
    i += static_cast<size_t>(d.width);
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  // Room for the text and both quotes; escapes can still grow the string.
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscapedBody(out, s, true, ascii_only);
  out.push_back('"');
  return out;
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  // Unquoted and not ASCII-only, so printable non-ASCII runes stay as UTF-8 and only unprintable
  // ones are escaped.
  AppendEscapedBody(out, s, false, false);
}

namespace {

// One inclusive span of runes that are not printable: r with lo <= r <= hi.
struct Range {
  uint32_t lo, hi;
};

// The included spans must be sorted by lo and not overlap, or the binary search in IsPrintRune
// picks the wrong span.
constexpr Range kNotPrint[] = {
#include "pkg/helpers/unicode_print.inc"
};

}  // namespace

bool IsPrintRune(uint32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r > kMaxRune) {
    return false;
  }
  // The last range starting at or below r decides.
  const Range* it = std::upper_bound(std::begin(kNotPrint), std::end(kNotPrint), r,
                                     [](uint32_t v, const Range& g) { return v < g.lo; });
  // r lies below the first non-printable span, so it is printable.
  if (it == std::begin(kNotPrint)) {
    return true;
  }
  --it;
  // r is inside the span found, and so not printable, exactly when it is at most hi.
  return r > it->hi;
}

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

std::string QuoteRune(uint32_t r) {
  if (!ValidRune(r)) {
    r = kRuneError;
  }
  std::string out = "'";
  // The single quote is escaped inside a rune literal, and a double quote is not.
  AppendEscapedRune(out, r, '\'', false);
  out.push_back('\'');
  return out;
}

}  // namespace helmix
