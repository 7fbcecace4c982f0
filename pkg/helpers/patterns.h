// The shared regular expressions (RE2, compiled once on first use and read-only afterwards) and
// the name validators built on them: wildcard domains, certificate-name matching, TLS server
// names and host:port texts. Used by the options, the INI reader, the records and the bus.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/helpers/strings.h"  // TrimSpace, ToLowerASCII: their callers used to find them here

namespace helmix {

struct Patterns {
  Patterns();
  Patterns(const Patterns&) = delete;
  Patterns& operator=(const Patterns&) = delete;

  const re2::RE2 FQDN;          // a host name of letter-digit-hyphen labels
  const re2::RE2 Tag;           // a tag of the "tags" option
  const re2::RE2 IniSection;    // an INI section name
  const re2::RE2 NatsURLMask;   // user:password@ in a bus URL (groups 1..4)
  const re2::RE2 Name;          // a name of ValidateName
  const re2::RE2 NameSanitize;  // runs of characters that SanitizeName replaces
  const re2::RE2 SNILabel;      // one label of a TLS server name
  const re2::RE2 AbsPath;       // an absolute file path
};

// The process-wide table; every pattern compiled and valid.
const Patterns& GetPatterns();

// True for "*." followed by a host name of at least two labels and no further "*".
bool IsWildcardFQDN(std::string_view name);

// A certificate name (`pattern`, maybe with a "*" first label) against a host name, ignoring
// case; labels must correspond one to one.
bool ValidFQDNMatch(std::string_view pattern, std::string_view name);

// A domain name as the router compares and keys it: lower case (ASCII), without the root's one
// trailing "." ("WWW.Example.COM." is "www.example.com"). The one normalisation of names from
// DNS questions, HTTP hosts, client hellos and ACME challenges.
std::string CanonicalDomain(std::string_view name);

// A TLS server name that is safe to use: 1 to 253 characters (one trailing "." ignored), labels
// of letters, digits, "_" and "-" not starting or ending with "-", optionally a "*" first label
// in front of at least two others.
bool IsSafeSNI(std::string_view name);

// A host (name, IPv4 address or bracketed IPv6 address) with an optional ":port".
struct HostPort {
  bool valid = false;
  std::string host;
  uint16_t port = 0;  // 0 when absent
};
HostPort ValidateHostPort(std::string_view text);

}  // namespace helmix
