// The router's version and product name, each written once: the heartbeat and the version
// check with Quorvex, the debug report, "corvane-router -version", the User-Agent of outbound
// requests and the "Server" header of every listener. In the lowest folder, so that every
// folder of the router can read it.
#pragma once

#include <string>
#include <string_view>

namespace helmix::reqrouter {

inline constexpr std::string_view kRouterVersion = "7.6.0";
inline constexpr std::string_view kRouterProduct = "Corvane Request Router";

// "Corvane Request Router/7.6.0": the User-Agent of outbound requests and the server name of
// the listeners.
inline std::string RouterServerName() {
  return std::string(kRouterProduct) + "/" + std::string(kRouterVersion);
}

}  // namespace helmix::reqrouter
