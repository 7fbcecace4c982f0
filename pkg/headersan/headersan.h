// The one check for response and request headers whose names and values come from outside the
// code: configuration, databases, routing plugins. Headers are checked where they are prepared
// (deployment, plugin reply intake), so a request path only copies checked bytes to the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helmix {

// An RFC 9110 token character (the characters a header name may hold).
bool IsTokenChar(unsigned char c);
// A non-empty header name of token characters only.
bool ValidHeaderName(std::string_view name);
// A header value without CR, LF or NUL (the bytes that would split or cut a header line).
bool ValidHeaderValue(std::string_view value);
// Content-Length, Transfer-Encoding, Connection, Trailer and Upgrade, ignoring case: headers
// that describe the message framing, which only the HTTP layer may set.
bool IsFramingHeader(std::string_view name);

// Why a header cannot be written as given.
enum class HeaderFault {
  kNone,      // written as given
  kCleaned,   // written with its value cleaned (see CleanHeader)
  kBadName,   // dropped: the name is not a token
  kBadValue,  // dropped: the value holds CR, LF or NUL
  kFraming,   // dropped: a framing header
};
// "invalid name", "CR, LF or NUL in value", "framing header", "control characters removed", "".
std::string_view HeaderFaultText(HeaderFault f);

// The checked form of one header, without logging. On kNone and kCleaned `*value` is the value
// to write: blanks and tabs trimmed at both ends, and any other control character (0x01-0x1f
// but tab, 0x7f) removed. Bytes from 0x80 up pass unchanged (UTF-8 texts such as city names).
// On the dropping faults `*value` is left as it was.
HeaderFault CleanHeader(std::string_view name, std::string* value);

// CleanHeader with one warning for a dropped or cleaned header:
// "header %q dropped from %s: %s" or "header %q from %s: %s", `where` naming its origin
// (e.g. "rule example.com", "plugin reply"). Returns the value to write, or nullopt to drop it.
std::optional<std::string> SanitizeHeader(std::string_view where, std::string_view name,
                                          std::string_view value);

struct SanitizedHeader {
  std::string name;
  std::string value;
};

// SanitizeHeader over a list of (name, value) pairs, keeping the order and only the headers
// that may be written.
template <typename Range>
std::vector<SanitizedHeader> SanitizeHeaders(std::string_view where, const Range& headers) {
  std::vector<SanitizedHeader> out;
  for (const auto& [name, value] : headers) {
    if (auto v = SanitizeHeader(where, name, value)) {
      out.push_back(SanitizedHeader{std::string(name), std::move(*v)});
    }
  }
  return out;
}

}  // namespace helmix
