// A loopback TCP port that is free now, for a peer that must be told its port before it binds
// it (a process under test, a server that closes and reopens its port). The port comes from
// below the kernel's ephemeral range (32768 and up by default): ports the kernel hands out for
// port 0 and for outgoing connections come from that range, so between this call and the bind
// (or a close and the reopening) no other socket of the machine is given it by chance.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace helmix::testing {

inline int FreePort() {
  static std::atomic<uint64_t> state{
      static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
  for (int tries = 0; tries < 1000; tries++) {
    uint64_t x = state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 31)) * 0xBF58476D1CE4E5B9ull;
    const int port = 20000 + static_cast<int>((x >> 17) % 12000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    if (free) {
      return port;
    }
  }
  return 0;
}

}  // namespace helmix::testing
