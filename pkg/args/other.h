// Value checks of options that only the product's other components (agent, API gateway,
// Quorvex, UI server) register; the router builds their records but never parses them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::args {

// Shared by the checks: an IPv4 or IPv6 address.
bool ParsesAsIP(std::string_view text);

// Certificate IDs as csv: positive decimal integers, each listed once.
Result<std::vector<int64_t>> ParseCertificateIDs(std::string_view text);

// "host=organization" pairs as csv, hosts normalised and mapped once each.
Result<std::map<std::string, std::string>> ParseSSOOrgHosts(std::string_view text);

// Trimmed, lower-cased, without a port, brackets and one trailing ".".
std::string normalizeSSOHost(std::string_view text);

}  // namespace helmix::args
