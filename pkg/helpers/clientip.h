// The client address of an HTTP request behind trusted proxies: the trusted prefixes are parsed
// once at set-up into per-family mask tables, and ResolveClientIP walks X-Forwarded-For from
// the nearest proxy outwards without allocating. Used by the HTTP front end.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix {

// An IPv4 or IPv6 address. IPv4-mapped IPv6 addresses are read as IPv4; an IPv6 zone is kept
// only as a flag (a zoned address lies in no prefix).
struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  uint8_t family = 0;               // 4 or 6; 0 for no address
  bool zoned = false;

  // Parses a plain address (no brackets, no port); false when `text` is none.
  static bool Parse(std::string_view text, IPAddr* out);
  bool valid() const { return family != 0; }
  std::string String() const;
};

// An address prefix with its host bits cleared.
struct IPPrefix {
  IPAddr addr;
  int bits = 0;
  bool Contains(const IPAddr& a) const;
  std::string String() const;  // "10.0.0.0/8"
};

// The trusted proxy prefixes, immutable after parsing and read by any thread.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  explicit TrustedProxies(std::vector<IPPrefix> prefixes);

  bool empty() const { return prefixes_.empty(); }
  const std::vector<IPPrefix>& Prefixes() const { return prefixes_; }
  bool Contains(const IPAddr& a) const;

 private:
  struct Net4 {
    uint32_t net, mask;
  };
  struct Net6 {
    uint64_t hi, lo, mhi, mlo;
  };
  std::vector<IPPrefix> prefixes_;  // as given, for reports
  std::vector<Net4> v4_;            // without prefixes that others already cover
  std::vector<Net6> v6_;
};

// Parses a comma-separated list of address/length prefixes; blanks around entries and empty
// entries are skipped. An empty text gives an empty list. The first bad entry fails the whole.
Result<TrustedProxies> ParseTrustedProxyCIDRs(std::string_view text);

// The client address: the peer address (host:port or a bare address) unless the peer lies in a
// trusted prefix; then the right-most X-Forwarded-For entry that parses as an address and is
// not trusted, trimmed but otherwise as written. Several header lines count as one joined with
// "," in order. The result views `peer` or one of the header lines.
std::string_view ResolveClientIP(std::string_view peer, std::span<const std::string_view> xff,
                                 const TrustedProxies& trusted);
std::string_view ResolveClientIP(std::string_view peer, std::string_view xff,
                                 const TrustedProxies& trusted);

// A client address text as the router's selection takes it, into `out`: an IPv4-mapped IPv6
// address (::ffff:10.1.2.3) as its dotted quad, so that IPv4 routes find it; any other text
// unchanged. The front ends and the route trace pass every client through it.
void UnmappedIPText(std::string_view text, std::string& out);

// Writes the dotted-quad text of the IPv4 address `b` (4 bytes) to `out`, which has room for
// 15 characters; returns the length. No formatting through printf, no allocation.
std::size_t FormatIPv4(const uint8_t* b, char* out);

// Splits "host:port" or "[v6]:port"; false when the text has no port in that form.
bool SplitHostPort(std::string_view text, std::string_view* host, std::string_view* port);

}  // namespace helmix
