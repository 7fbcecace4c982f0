/*
 * Resolves host names off the io threads. A fresh cache entry is answered at once. Otherwise the
 * callback joins the host's pending list, and only the first waiter posts a look-up to the thread
 * pool. Lookup runs getaddrinfo, keeps each IPv4 and IPv6 address once, and caches the result with
 * a short expiry. It then posts the result to every waiter's io context. Callbacks are always
 * posted, never run inside Resolve.
 */
#include "src/router/outbound/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "pkg/helpers/textfmt.h"

namespace helmix::reqrouter {

namespace asio = boost::asio;

namespace {

// Failures expire sooner, so a failing name is tried again after one second.
constexpr auto kResolveTTL = std::chrono::seconds(5);
constexpr auto kResolveFailTTL = std::chrono::seconds(1);

}  // namespace

void Resolver::Resolve(asio::io_context& ioc, const std::string& host, ResolveCallback cb) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = cache_.find(host);
    // An expired entry is ignored here and looked up afresh.
    if (it != cache_.end() && it->second.expires > now) {
      auto r = it->second.result;
      asio::post(ioc, [cb = std::move(cb), r = std::move(r)]() mutable { cb(std::move(r)); });
      return;
    }
    auto& waiters = pending_[host];
    waiters.push_back({&ioc, std::move(cb)});
    // More than one waiter means a look-up is already in flight and will serve this callback too.
    if (waiters.size() > 1) {
      return;
    }
  }
  asio::post(pool_, [this, host] { Lookup(host); });
}

void Resolver::Lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  Result<std::vector<asio::ip::address>> r{std::vector<asio::ip::address>{}};
  if (rc != 0) {
    // Both "no name" codes read as "no such host"; other codes carry the system's message.
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      r = Error(Sprintf("lookup %s: no such host", host));
    } else {
      r = Error(Sprintf("lookup %s: %s", host, std::string(gai_strerror(rc))));
    }
  } else {
    std::vector<asio::ip::address> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      asio::ip::address a;
      if (ai->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sin->sin_addr, 4);
        a = asio::ip::address_v4(b);
      } else if (ai->ai_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        // The scope id is kept, so link-local IPv6 addresses keep their interface.
        a = asio::ip::address_v6(b, sin6->sin6_scope_id);
      } else {
        continue;
      }
      // A linear search keeps the first copy of each address, in answer order.
      if (std::find(out.begin(), out.end(), a) == out.end()) {
        out.push_back(a);
      }
    }
    freeaddrinfo(res);
    // An answer holding only other families counts as no such host.
    if (out.empty()) {
      r = Error(Sprintf("lookup %s: no such host", host));
    } else {
      r = std::move(out);
    }
  }
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& e = cache_[host];
    e.result = r;
    e.expires = std::chrono::steady_clock::now() + (r.ok() ? kResolveTTL : kResolveFailTTL);
    // The sweep runs only above 4096 entries and removes just expired ones, so the map may stay
    // larger.
    if (cache_.size() > 4096) {
      auto now = std::chrono::steady_clock::now();
      for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
      }
    }
    // The cache write and the pending removal share one lock, so a later Resolve either hits the
    // cache or starts a new look-up.
    waiters = std::move(pending_[host]);
    pending_.erase(host);
  }
  for (auto& w : waiters) {
    asio::post(*w.ioc, [cb = std::move(w.cb), r]() mutable { cb(std::move(r)); });
  }
}

}  // namespace helmix::reqrouter
