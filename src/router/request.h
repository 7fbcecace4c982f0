// The router's outbound HTTP client: every request the router itself sends to a cache node
// (health probes, rule validation, the utilization probe) goes through DoRequest. Requests run
// asynchronously on an io_context (resolve, connect, TLS handshake, write, read under one
// deadline); a blocking form serves worker and bus threads. Clients are cached per scheme, host
// and TLS-check flag and dropped by an hourly reaper after a day without use.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/helpers/headersan.h"
#include "pkg/helpers/result.h"

namespace helmix::reqrouter {

// The program version sent in the User-Agent header.
inline constexpr std::string_view kRouterVersion = "7.6.0";
// Largest body taken in, raw or inflated.
inline constexpr std::size_t kMaxBodyBytes = 10485760;

// Extra request headers, applied in order; a later entry replaces an earlier one of exactly
// the same name.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPResult {
  std::string body;
  int status = 0;
  std::string contentType;
  // Whole microseconds from sending to the return.
  int64_t durationUs = 0;
  std::optional<Error> error;
};

struct HTTPRequest {
  bool tlsCheck = false;
  std::string method;
  // The Host header when not empty; the connection always goes to the URL's host.
  std::string host;
  std::string url;
  // Deadline of the whole request in nanoseconds; 0 or less fails at once.
  int64_t timeoutNs = 0;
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

// Starts one request on `ioc`. The callback runs exactly once on a thread of `ioc` (unless the
// context is stopped first); it must not block.
RequestHandle DoRequestAsync(boost::asio::io_context& ioc, HTTPRequest req, HTTPCallback done);

// The blocking form: runs the request on the shared io pool and waits. Never call it on an io
// thread.
HTTPResult DoRequest(bool tlsCheck, const std::string& method, const std::string& host,
                     const std::string& url, int64_t timeoutNs, const HeaderList& headers);

// Inflates a gzip body, at most kMaxBodyBytes.
Result<std::string> Ungzip(std::string_view compressed);

// The host part of "host[:port]" used as TLS server name.
std::string HostOnly(std::string_view hostport);

// The client cache, exposed for the reaper, tests and the debug view.
struct ClientInfo {
  std::string key;
  int64_t readTimeoutNs = 0;
  int64_t lastUsed = 0;
};
std::optional<ClientInfo> LookupClient(const std::string& key);
// Removes every client whose last use lies before now - 86400 s; returns the number removed.
std::size_t ReapClientCache(int64_t nowUnix);
// Test hook: sets the last use of a cached client.
void SetClientLastUsed(const std::string& key, int64_t unixSeconds);
// Starts the hourly reaper on the shared io pool; later calls do nothing.
void StartClientCacheReaper();

}  // namespace helmix::reqrouter
