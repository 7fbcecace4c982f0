#include "pkg/helpers/patterns.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace helmix {
namespace {

re2::RE2::Options QuietOptions() {
  re2::RE2::Options o;
  o.set_log_errors(false);
  return o;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool FullMatch(const re2::RE2& re, std::string_view s) {
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace

Patterns::Patterns()
    : FQDN(
          R"(^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])\.)*([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9])$)",
          QuietOptions()),
      Tag(R"(^[[:alnum:]][[:alnum:]_-]*$)", QuietOptions()),
      IniSection(R"(^[A-Za-z0-9]([A-Za-z0-9-_.]*[A-Za-z0-9])?$)", QuietOptions()),
      NatsURLMask(R"((nats://)?(.*?:)(.*?)(@))", QuietOptions()),
      Name(R"(^[a-zA-Z0-9\-]+$)", QuietOptions()),
      NameSanitize(R"([^a-zA-Z0-9-]+)", QuietOptions()),
      SNILabel(R"(^[a-zA-Z0-9_]([a-zA-Z0-9_\-]{0,61}[a-zA-Z0-9_])?$)", QuietOptions()),
      AbsPath(R"(^(/[\w.-]+)+/?$)", QuietOptions()) {}

const Patterns& GetPatterns() {
  static const Patterns p;
  return p;
}

bool IsWildcardFQDN(std::string_view name) {
  if (name.size() <= 2 || name.substr(0, 2) != "*.") {
    return false;
  }
  std::string_view rest = name.substr(2);
  if (rest.find('*') != std::string_view::npos || rest.find('.') == std::string_view::npos) {
    return false;
  }
  return FullMatch(GetPatterns().FQDN, rest);
}

bool ValidFQDNMatch(std::string_view pattern, std::string_view name) {
  if (pattern.empty() || name.empty()) {
    return false;
  }
  if (pattern == name) {
    return true;
  }
  std::string p = ToLowerASCII(pattern);
  std::string n = ToLowerASCII(name);
  std::vector<std::string_view> pl = SplitDots(p);
  std::vector<std::string_view> nl = SplitDots(n);
  if (pl.size() != nl.size()) {
    return false;
  }
  const Patterns& pat = GetPatterns();
  if (!FullMatch(pat.FQDN, p) && pl[0] != "*") {
    return false;
  }
  if (!FullMatch(pat.FQDN, n)) {
    return false;
  }
  for (size_t i = 0; i < pl.size(); i++) {
    if (i == 0 && pl[0] == "*") {
      continue;
    }
    if (pl[i] != nl[i]) {
      return false;
    }
  }
  return true;
}

std::string CanonicalDomain(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  return ToLowerASCII(name);
}

bool IsSafeSNI(std::string_view name) {
  if (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  if (name.empty() || name.size() > 253) {
    return false;
  }
  std::vector<std::string_view> labels = SplitDots(name);
  size_t first = 0;
  if (labels[0] == "*") {
    if (labels.size() < 3) {
      return false;
    }
    first = 1;
  }
  const re2::RE2& label = GetPatterns().SNILabel;
  for (size_t i = first; i < labels.size(); i++) {
    if (!FullMatch(label, labels[i])) {
      return false;
    }
  }
  return true;
}

HostPort ValidateHostPort(std::string_view text) {
  HostPort out;
  std::string_view host = text;
  std::string_view port;
  bool bracketed = false;
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) {
      return out;
    }
    host = text.substr(1, end - 1);
    std::string_view after = text.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return out;
      }
      port = after.substr(1);
      if (port.empty()) {
        return out;
      }
    }
    bracketed = true;
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty() || host.find(':') != std::string_view::npos) {
      return out;
    }
  }
  if (host.empty() || host.size() > 253) {
    return out;
  }
  char buf[256];
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = '\0';
  unsigned char raw[16];
  if (bracketed) {
    if (inet_pton(AF_INET6, buf, raw) != 1) {
      return out;
    }
  } else if (inet_pton(AF_INET, buf, raw) != 1 && !FullMatch(GetPatterns().FQDN, host)) {
    return out;
  }
  uint32_t p = 0;
  if (!port.empty()) {
    if (port.size() > 5) {
      return out;
    }
    for (char c : port) {
      if (c < '0' || c > '9') {
        return out;
      }
      p = p * 10 + static_cast<uint32_t>(c - '0');
    }
    if (p > 65535) {
      return out;
    }
  }
  out.valid = true;
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(p);
  return out;
}

}  // namespace helmix
