/*
 * Percent-decodes and percent-encodes URI text, and splits a request target into its path and
 * query, finding the first decodable value of a query parameter. Decoding fails as a whole on a
 * malformed escape. Encoding instead passes a well-formed %XX through and escapes every byte
 * outside the kURIBytes set for the chosen part.
 */
#include "pkg/helpers/urlquery.h"

#include <array>
#include <cstdint>

#include "pkg/helpers/encodings.h"

namespace helmix {
namespace {

// Example: "a%2Fb+c" gives "a/b c" as a query and "a/b+c" as a path. A '%' without two hex digits
// after it, as in "50%" or "%zz", gives nullopt.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= s.size()) {
        return std::nullopt;
      }
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      // A decoded byte may have any value, NUL included.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

namespace {

// Per byte: bit 0 set when it may stand in a reference as it is, bit 1 when it may stand in a
// target: the unreserved and reserved characters but "%" (RFC 3986 section 2), and for a target
// (a path and query: pchar, "/" and "?") not "#", "[" and "]".
constexpr uint8_t kInReference = 1;
constexpr uint8_t kInTarget = 2;
constexpr std::array<uint8_t, 256> kURIBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      t[c] = kInReference | kInTarget;
    }
  }
  for (char c : std::string_view("-._~:/?#[]@!$&'()*+,;=")) {
    t[static_cast<unsigned char>(c)] = kInReference | kInTarget;
  }
  // This overrides the list above: these three bytes stay as they are only in a reference.
  for (char c : std::string_view("#[]")) {
    t[static_cast<unsigned char>(c)] = kInReference;
  }
  return t;
}();

}  // namespace

void AppendURIEscaped(std::string& out, std::string_view s, URIPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const uint8_t keep = part == URIPart::kTarget ? kInTarget : kInReference;
  out.reserve(out.size() + s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs that stand as they are go in whole; most texts are one such run.
    std::size_t j = i;
    while (j < s.size() && (kURIBytes[static_cast<unsigned char>(s[j])] & keep) != 0) {
      ++j;
    }
    out.append(s, i, j - i);
    if (j == s.size()) {
      break;
    }
    const char c = s[j];
    i = j + 1;
    // An existing well-formed escape is kept, so encoding already encoded text does not double it;
    // a lone '%' becomes %25.
    if (c == '%' && j + 2 < s.size() && IsHexDigit(s[j + 1]) && IsHexDigit(s[j + 2])) {
      out.push_back('%');  // begins a %XX escape
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    // Example: a space becomes %20, and in a target '#' becomes %23; the hex is upper case.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

// The result is empty both when there is no '?' and when '?' ends the target.
std::string_view TargetQuery(std::string_view target) {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

// Example: "a=1&a=2" gives "1" and "a" gives an empty value. "a=%zz&a=2" skips the bad pair and
// gives "2". No match gives nullopt.
std::optional<std::string> QueryFirst(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) {
      continue;
    }
    std::size_t eq = pair.find('=');
    std::optional<std::string> k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) {
      continue;
    }
    std::optional<std::string> v =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) {
      continue;
    }
    return v;
  }
  return std::nullopt;
}

}  // namespace helmix
