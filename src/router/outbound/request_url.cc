/*
 * Splits an absolute http or https URL into scheme, host as written, bare hostname, port and
 * request target. It refuses control characters, other schemes, an empty host, an unclosed
 * bracket, a non-numeric or out-of-range port and blanks in the target. HostOnly cuts a trailing
 * port from "host:port" and leaves bracketed IPv6 literals whole.
 */
#include "src/router/outbound/request_url.h"

#include "pkg/helpers/patterns.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::reqrouter {

Result<ParsedURL> ParseURL(const std::string& raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return Error(Sprintf("parse %q: net/url: invalid control character in URL", raw));
    }
  }
  ParsedURL u;
  std::size_t colon = raw.find("://");
  if (colon == std::string::npos || colon == 0) {
    return Error(Sprintf("unsupported protocol scheme %q", std::string()));
  }
  u.scheme = raw.substr(0, colon);
  std::string lower = ToLowerASCII(u.scheme);
  if (lower != "http" && lower != "https") {
    return Error(Sprintf("unsupported protocol scheme %q", u.scheme));
  }
  u.scheme = lower;
  std::size_t start = colon + 3;
  std::size_t end = raw.find_first_of("/?#", start);
  std::string authority =
      raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last '@' ends any user info, so "u:p@h:80" leaves "h:80".
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) {
    return Error(Sprintf("http: no Host in request URL"));
  }
  u.host = authority;
  if (authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      return Error(Sprintf("parse %q: missing ']' in host", raw));
    }
    u.hostname = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return Error(Sprintf("parse %q: invalid port %q after host", raw, rest));
      }
      u.port = rest.substr(1);
    }
  } else {
    // The last colon splits off the port, so "h:80" gives hostname "h" and port "80", and "h:"
    // gives an empty port, which is accepted.
    std::size_t c = authority.rfind(':');
    if (c != std::string::npos) {
      u.hostname = authority.substr(0, c);
      u.port = authority.substr(c + 1);
    } else {
      u.hostname = authority;
    }
  }
  for (char ch : u.port) {
    if (ch < '0' || ch > '9') {
      return Error(Sprintf("parse %q: invalid port %q after host", raw, ":" + u.port));
    }
  }
  // The length test comes before stoi so a long digit run cannot overflow it; "70000" passes the
  // length test but is refused as above 65535.
  if (u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535)) {
    return Error(Sprintf("parse %q: invalid port %q after host", raw, ":" + u.port));
  }
  std::string rest = end == std::string::npos ? std::string() : raw.substr(end);
  std::size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    rest = rest.substr(0, hash);
  }
  // A missing path becomes "/", and "?q=1" becomes "/?q=1".
  if (rest.empty() || rest[0] == '?') {
    rest = "/" + rest;
  }
  for (char ch : rest) {
    if (ch == ' ') {
      return Error(Sprintf("parse %q: invalid character \" \" in URL", raw));
    }
  }
  u.target = rest;
  return u;
}

std::string HostOnly(std::string_view hostport) {
  std::size_t c = hostport.rfind(':');
  // No colon, or only a leading one as in ":80", returns the input unchanged.
  if (c == std::string_view::npos || c == 0) {
    return std::string(hostport);
  }
  // For "[::1]" the last colon lies inside the brackets, so ":1]" holds ']' and the literal stays
  // whole; "[::1]:443" gives "[::1]".
  if (hostport.substr(c).find(']') != std::string_view::npos) {
    return std::string(hostport);
  }
  return std::string(hostport.substr(0, c));
}

}  // namespace helmix::reqrouter
