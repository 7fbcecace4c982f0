// A TCP port that was free a moment ago, for a peer that must be told its port before it binds
// it (a process under test, a server that closes and reopens its port).
//
// The port comes from outside the kernel's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range), where the kernel puts the local end of every outgoing
// connection and every bind to port 0: between its release here and the peer's bind, only a bind
// that names the port could take it. It is free on every address, IPv4 and IPv6, for TCP and UDP (a
// peer may listen on "::" or serve DNS), and above the well-known service ports, so a router or a
// bus an operator runs on this machine (8090, 4222, ...) is never chosen. Test processes running at
// once never get the same port: each holds a lock on a file of its own per port (in the temporary
// directory) for the rest of its life.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>

namespace helmix::testing {

namespace free_port_internal {

// The kernel's ephemeral range, [first, last].
inline std::pair<int, int> EphemeralRange() {
  int first = 32768;
  int last = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r"); f != nullptr) {
    if (std::fscanf(f, "%d %d", &first, &last) != 2) {
      first = 32768;
      last = 60999;
    }
    std::fclose(f);
  }
  return {first, last};
}

// True when a socket of `type` can bind `port` on every address: IPv6 "::" with IPv4 mapped in
// (which conflicts with any IPv4 or IPv6 binding of the port), or IPv4 0.0.0.0 without IPv6.
inline bool Bindable(int type, int port) {
  int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    close(fd);
    return ok;
  }
  fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  a4.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
  close(fd);
  return ok;
}

// Takes the port's lock file for the life of this process; false when another process holds it.
inline bool Claim(int port) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/helmix-ports";
  if (mkdir(dir.c_str(), 01777) == 0) {
    chmod(dir.c_str(), 01777);  // whoever runs tests next shares it
  }
  std::string path = dir + "/" + std::to_string(port);
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock ends with the process
}

}  // namespace free_port_internal

// 0 when no port is free.
inline int FreePort() {
  static std::mutex mu;
  static std::set<int> given;  // ports this process handed out already
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  std::lock_guard<std::mutex> g(mu);
  auto [first, last] = free_port_internal::EphemeralRange();
  // Candidates: from 20000 (above the usual service ports) to 65535, minus the ephemeral range.
  constexpr int kLow = 20000;
  constexpr int kHigh = 65535;
  int below = std::max(0, std::min(first, kHigh + 1) - kLow);  // [kLow, first)
  int above = std::max(0, kHigh - std::max(last, kLow - 1));   // (last, kHigh]
  int count = below + above;
  if (count <= 0) {
    return 0;
  }
  int start = static_cast<int>(rng() % static_cast<unsigned>(count));
  for (int i = 0; i < count; ++i) {
    int k = (start + i) % count;
    int port = k < below ? kLow + k : std::max(last, kLow - 1) + 1 + (k - below);
    if (given.count(port) != 0 || !free_port_internal::Bindable(SOCK_STREAM, port) ||
        !free_port_internal::Bindable(SOCK_DGRAM, port) || !free_port_internal::Claim(port)) {
      continue;
    }
    // Checked again under the lock: another process may have bound it just before.
    if (!free_port_internal::Bindable(SOCK_STREAM, port)) {
      continue;
    }
    given.insert(port);
    return port;
  }
  return 0;
}

}  // namespace helmix::testing
