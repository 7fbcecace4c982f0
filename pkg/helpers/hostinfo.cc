/*
 * Collects the host name and, for each interface but "lo", its last IPv4 and IPv6 address as text,
 * ordered by interface index. getifaddrs gives one entry per address, so entries are merged by
 * name before sorting.
 */
#include "pkg/helpers/hostinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace helmix {

Result<HostInfo> GetHostInfo() {
  HostInfo info;
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer keeps the name terminated even when gethostname truncates
  // it.
  if (gethostname(name, sizeof name - 1) != 0) {
    return Error("hostname", Error(std::strerror(errno)));
  }
  info.hostname = name;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Error("getifaddrs", Error(std::strerror(errno)));
  }
  // The interface index gives the system's order; getifaddrs lists the addresses family by
  // family.
  std::vector<std::pair<unsigned, NetworkInfo>> found;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || std::strcmp(it->ifa_name, "lo") == 0) {
      continue;
    }
    NetworkInfo* ni = nullptr;
    for (auto& [idx, n] : found) {
      if (n.Name == it->ifa_name) {
        ni = &n;
        break;
      }
    }
    if (ni == nullptr) {
      // An interface is listed once its name is seen, even without any address. ni points into
      // found and is used only before the next push_back could move it.
      found.push_back({if_nametoindex(it->ifa_name), NetworkInfo{it->ifa_name, "", ""}});
      ni = &found.back().second;
    }
    if (it->ifa_addr == nullptr) {
      continue;
    }
    char buf[INET6_ADDRSTRLEN];
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<struct sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
        // A later address of the same family overwrites an earlier one, so the last wins.
        ni->IPv4 = buf;
      }
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(it->ifa_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) {
        ni->IPv6 = buf;
      }
    }
  }
  freeifaddrs(list);
  // Stable, so names with equal indexes (say two for which if_nametoindex gave 0) keep their
  // first-seen order.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [idx, n] : found) {
    info.interfaces.push_back(std::move(n));
  }
  return info;
}

}  // namespace helmix
