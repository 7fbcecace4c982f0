// The management server shared by the product's components: "GET /healthy" answers the named
// checks that the caller supplies, `Endpoints` adds the caller's own routes, and `Pprof` adds
// the profiling routes. Served by the project's HTTP server, plain or with TLS.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/helpers/result.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/httpserver/mux.h"

namespace helmix::monitoring {

// Texts other components read; the router does not.
inline constexpr std::string_view kRunning = "Running";
inline constexpr std::string_view kDown = "Down";
inline constexpr std::string_view kValid = "valid";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kRenewalError = "renewal_error";
inline constexpr std::string_view kRenewalEnabled = "renewal_enabled";
inline constexpr std::string_view kDeployed = "deployed";
inline constexpr std::string_view kUndeployed = "undeployed";

using Check = std::function<bool(const httpserver::Request&)>;

struct Management {
  bool Pprof = false;
  // The "Server" header of the answers; none when empty.
  std::string ServerName;
  std::map<std::string, Check> Checks;
  // Route pattern ("GET /live") to handler.
  std::map<std::string, httpserver::Handler> Endpoints;

  // Serves on `address` until serving ends, and returns why. With `tls`, HTTPS.
  Error Serve(std::string_view address, std::shared_ptr<boost::asio::ssl::context> tls);

  // The multiplexer: "GET /healthy", the profiling routes when Pprof, then Endpoints.
  Result<std::shared_ptr<httpserver::Mux>> getMux() const;

  // "GET /healthy": runs the checks named in the first "check" value (split at ","), answers
  // 200 or 503 with the results as a JSON object.
  void defaultHandler(httpserver::Exchange& ex) const;
};

// A management server started without blocking (tests, and callers that keep serving on
// their own terms): Serve of Management is Start plus waiting for the end.
class Running {
 public:
  static Result<std::unique_ptr<Running>> Start(const Management& m, std::string_view address,
                                                std::shared_ptr<boost::asio::ssl::context> tls,
                                                std::function<void(const Error&)> on_fatal);
  ~Running();
  uint16_t Port() const { return server_->Port(); }

 private:
  Running() = default;
  std::unique_ptr<httpserver::Loops> loops_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace helmix::monitoring
