// URLs of the router's outbound requests: what the client dials, names in TLS and asks for in
// the request line, and the host part used as TLS server name.
#pragma once

#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix::reqrouter {

struct ParsedURL {
  std::string scheme;
  std::string host;      // as written, port included
  std::string hostname;  // without brackets and port
  std::string port;      // explicit port, or empty
  std::string target;    // path and query for the request line
};

// Splits an absolute http or https URL; other schemes, control characters, blanks and bad
// ports are refused with the texts a Go peer's client gives.
Result<ParsedURL> ParseURL(const std::string& raw);

// The host part of "host[:port]" used as TLS server name.
std::string HostOnly(std::string_view hostport);

}  // namespace helmix::reqrouter
