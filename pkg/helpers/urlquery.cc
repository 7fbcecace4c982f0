#include "pkg/helpers/urlquery.h"

#include "pkg/helpers/encodings.h"

namespace helmix {
namespace {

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

// Unreserved and reserved characters but "%" (RFC 3986 section 2), and of those the ones a path
// or query may hold as they are (pchar, "/" and "?").
bool InReference(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool InTarget(char c) { return InReference(c) && c != '#' && c != '[' && c != ']'; }

}  // namespace

void AppendURIEscaped(std::string& out, std::string_view s, URIPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool keep = part == URIPart::kTarget ? InTarget(c) : InReference(c);
    if (c == '%') {
      keep = i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2]);
    }
    if (keep) {
      out.push_back(c);
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

std::string_view TargetQuery(std::string_view target) {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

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
