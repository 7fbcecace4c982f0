// Host look-ups of the outbound client: address literals need none; names go to a small pool
// of resolver threads (getaddrinfo blocks) with a short cache, and concurrent look-ups of one
// name share one call, so one slow name never holds up the probes of other nodes. The router
// owns one resolver (inside its Outbound) and hands it down.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::reqrouter {

using ResolveCallback = std::function<void(Result<std::vector<boost::asio::ip::address>>)>;

class Resolver {
 public:
  explicit Resolver(std::size_t threads = 4) : pool_(threads) {}
  // Waits for the look-ups in flight.
  ~Resolver() { pool_.join(); }
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Resolves `host`; `cb` runs on `ioc` with the addresses (IPv4 and IPv6, without repeats,
  // in the order of the system's answer) or the look-up error.
  void Resolve(boost::asio::io_context& ioc, const std::string& host, ResolveCallback cb);

 private:
  struct Entry {
    Result<std::vector<boost::asio::ip::address>> result{std::vector<boost::asio::ip::address>{}};
    std::chrono::steady_clock::time_point expires;
  };
  struct Waiter {
    boost::asio::io_context* ioc;
    ResolveCallback cb;
  };
  void Lookup(const std::string& host);

  boost::asio::thread_pool pool_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;                  // guarded by mu_
  std::unordered_map<std::string, std::vector<Waiter>> pending_;  // guarded by mu_
};

}  // namespace helmix::reqrouter
