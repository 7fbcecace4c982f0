// Name look-ups with deadlines over c-ares: the addresses of agents' base URLs for the
// deployment (HostLookups, all at once under 1 s, findings remembered for a short time) and the
// TXT records of upstream ACME validations (LookupTXT, 2 s). Each call runs its own resolver
// channel on the calling thread until every answer is in or the deadline has passed, then
// cancels what is left: nothing outlives the call. They block, so request paths call them from
// the worker pool, never from an io thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::reqrouter {

// The name servers every later look-up asks, as "ip[:port],[ip6]:port,..."; empty means the
// system's (resolv.conf). Tests point it at a loopback server. Remembered host findings are
// forgotten.
void SetResolverServers(std::string servers);

// The addresses of `host` for both families, in the resolver's order (an IP literal is its own
// answer). Errors carry the resolver's text ("Domain name not found", "Timeout while
// contacting DNS servers").
Result<std::vector<std::string>> LookupHostAddrs(std::string_view host,
                                                 std::chrono::milliseconds deadline);
// The same for each host (one entry per host, in order), all asked at once under one deadline.
std::vector<Result<std::vector<std::string>>> LookupHostAddrs(const std::vector<std::string>& hosts,
                                                              std::chrono::milliseconds deadline);

// The TXT values of each name (one entry per name, in order), the strings of one record
// joined; all names are asked at once under one deadline.
std::vector<Result<std::vector<std::string>>> LookupTXT(const std::vector<std::string>& names,
                                                        std::chrono::milliseconds deadline);

struct HostAddrs {
  std::string ipv4;  // the last IPv4 address in resolver order, or empty
  std::string ipv6;  // the last IPv6 address, or empty
};

inline constexpr std::chrono::seconds kHostLookupDeadline{1};
// How long a host's answer or failure is remembered.
inline constexpr std::chrono::seconds kHostLookupMemory{30};

// The addresses of a base URL's host (without port and brackets), with a deadline of 1 s.
// Errors: "failed to parse baseURL(%s), %w" and "failed to perform host lookup for %s, %w".
// What a host's look-up found, answer or failure, is remembered for kHostLookupMemory.
Result<HostAddrs> HostLookup(std::string_view base_url);
// The same for each base URL (one entry per URL, in order): the hosts without a remembered
// finding are all asked at once, under one deadline of 1 s.
std::vector<Result<HostAddrs>> HostLookups(const std::vector<std::string>& base_urls);

// The host name of a URL ("http://[::1]:8080/x" gives "::1"), or an error for a URL that
// cannot be read: control characters, a bad port, an unclosed bracket.
Result<std::string> URLHostname(std::string_view url);

}  // namespace helmix::reqrouter
