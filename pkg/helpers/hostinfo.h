// The host's name and its network interfaces with their addresses, for the detected defaults of
// the router name and its IPv4 and IPv6 options.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix {

// One network interface: its last IPv4 and last IPv6 address as plain text, empty when none.
struct NetworkInfo {
  std::string Name;
  std::string IPv4;
  std::string IPv6;
};

struct HostInfo {
  std::string hostname;
  std::vector<NetworkInfo> interfaces;  // in the system's order, without "lo"
};

Result<HostInfo> GetHostInfo();

}  // namespace helmix
