// The router's outbound HTTP client: every request the router itself sends to a cache node
// (health probes, rule validation, the utilization probe) goes through an Outbound. Requests
// run asynchronously on an io_context (resolve, connect, TLS handshake, write, read under one
// deadline); a blocking form serves worker and bus threads. Clients are cached per scheme, host
// and TLS-check flag (clientcache.h) and dropped by an hourly reaper after a day without use;
// names go through the Outbound's resolver (resolver.h). URL parsing and gzip inflation live
// in request_url.h and request_gzip.h.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/headersan/headersan.h"
#include "pkg/helpers/mutex.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/result.h"
#include "pkg/helpers/thread_annotations.h"
#include "src/router/outbound/request_gzip.h"
#include "src/router/outbound/request_url.h"
#include "src/router/outbound/version.h"

namespace helmix::reqrouter {

// Extra request headers, applied in order; a later entry replaces an earlier one of exactly
// the same name.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPResult {
  std::string body;
  int status = 0;
  std::string contentType;
  // From sending to the return, in whole microseconds.
  std::chrono::microseconds duration{0};
  std::optional<Error> error;
};

struct HTTPRequest {
  bool tlsCheck = false;
  std::string method;
  // The Host header when not empty; the connection always goes to the URL's host.
  std::string host;
  std::string url;
  // Deadline of the whole request; 0 or less fails at once.
  std::chrono::nanoseconds timeout{0};
  HeaderList headers;
};

using HTTPCallback = std::function<void(HTTPResult)>;

namespace detail {
class Attempt;
}

// Cancels a request that is in flight; its callback then runs with the error "canceled".
class RequestHandle {
 public:
  RequestHandle() = default;
  explicit RequestHandle(std::weak_ptr<detail::Attempt> a) : attempt_(std::move(a)) {}
  void Cancel();

 private:
  std::weak_ptr<detail::Attempt> attempt_;
};

class ClientCache;
class Resolver;

// What the outbound requests of one router share: the client cache with its hourly reaper and
// the resolver. The router owns one and hands it to its endpoints and probes with its pools;
// it stops them before the Outbound goes. Code without a router (tools, tests) may use
// SharedOutbound().
class Outbound {
 public:
  // The reaper runs on a context of `io`.
  explicit Outbound(IoPool& io = SharedIoPool());
  // Cancels the requests in flight and waits until each of them is gone (its callback has
  // returned and nothing of it is left on its context), so that none outlives the Outbound;
  // a request started meanwhile (by a callback) is cancelled at once. Their users stop first
  // (stopped probes start no request). It waits on the calling thread for the requests' io
  // contexts, which go on running: never destroy an Outbound on one of their threads.
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  // Starts one request on `ioc`. The callback runs exactly once on a thread of `ioc` (unless
  // the context is stopped first); it must not block.
  RequestHandle DoAsync(boost::asio::io_context& ioc, HTTPRequest req, HTTPCallback done);
  // The blocking form: runs the request on the Outbound's io pool and waits. Never call it on
  // an io thread.
  HTTPResult Do(bool tls_check, const std::string& method, const std::string& host,
                const std::string& url, std::chrono::nanoseconds timeout,
                const HeaderList& headers);

  ClientCache& Clients() { return *clients_; }
  Resolver& Names() { return *resolver_; }

  // TLS handshakes made: resumed with the session of an earlier connection, or in full.
  std::atomic<uint64_t> tlsResumed{0};
  std::atomic<uint64_t> tlsFullHandshakes{0};

  // One request counted in flight, from its start until the object that holds its Flight goes.
  class Flight;

 private:
  // Counts `f` in flight (with its attempt, to cancel at the end; none for a failure already
  // posted); false once the destructor has begun.
  bool Enter(const Flight* f, std::weak_ptr<detail::Attempt> a) EXCLUDES(flightMu_);
  void Leave(const Flight* f) EXCLUDES(flightMu_);

  Mutex flightMu_;
  CondVar flightsDone_;  // signalled when flights_ becomes empty
  std::unordered_map<const Flight*, std::weak_ptr<detail::Attempt>> flights_ GUARDED_BY(flightMu_);
  bool closing_ GUARDED_BY(flightMu_) = false;
  IoPool& io_;
  std::unique_ptr<ClientCache> clients_;
  std::unique_ptr<Resolver> resolver_;
};

// The process-wide Outbound on the shared io pool.
Outbound& SharedOutbound();

// Shorthands for SharedOutbound().DoAsync and .Do.
RequestHandle DoRequestAsync(boost::asio::io_context& ioc, HTTPRequest req, HTTPCallback done);
HTTPResult DoRequest(bool tls_check, const std::string& method, const std::string& host,
                     const std::string& url, std::chrono::nanoseconds timeout,
                     const HeaderList& headers);

}  // namespace helmix::reqrouter
