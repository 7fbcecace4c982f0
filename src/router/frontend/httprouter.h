// The HTTP and HTTPS redirector: for every request it finds the domain's rule, resolves the
// client address, has FindEndpoint pick one endpoint and answers with a redirect to that cache
// node, a reject answer or an error status; it never proxies. Served by the HTTP and HTTPS
// routing listeners.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/httpserver/httpserver.h"
#include "pkg/rcu/rcu.h"
#include "src/router/frontend/frontend.h"

namespace helmix::reqrouter {

// The host without a port: "h:8090" gives "h", "[::1]:80" and "[::1]" give "::1"; a text that
// does not split is returned unchanged.
std::string_view stripHostPort(std::string_view host);

// A request's host for the rule look-up: the Host header (or the server name) in lower case,
// without port and without one trailing dot, checked as a host name (letter, digit, hyphen and
// underscore labels) or an IP literal. `valid` is false for anything else, and `host` is then
// empty.
struct RequestHost {
  bool valid = false;
  std::string host;
};
RequestHost NormalizeHost(std::string_view text, bool has_port);
// The same into `out`, whose text keeps its room from one request to the next.
void NormalizeHostInto(std::string_view text, bool has_port, RequestHost& out);

class Endpoint;
struct EpState;
struct RejectEntry;
class Rule;

// The Location of a redirect to `ep` (base URL `base`) for a request of `host` and `target`
// (origin form, as the server gives it): the endpoint's URL template when it yields a usable
// URL, else base + "/" + host + target. Bytes that may not stand in a URI (those of 0x80 to
// 0xFF among them) are percent-encoded, escapes already there kept, so the node is asked for
// the same path. The route trace uses it too, so it shows what a real request gets.
std::string RedirectLocation(const Endpoint& ep, const std::string& base, std::string_view host,
                             std::string_view target);
// The same into `out` (replaced), whose text keeps its room from one request to the next.
void RedirectLocationInto(std::string& out, const Endpoint& ep, const std::string& base,
                          std::string_view host, std::string_view target);
// The request target of a request for `path` as a route trace names it: `path` when it begins
// with "/", else "/" followed by it (an empty path asks for "/").
std::string TraceTarget(std::string_view path);

// The options the redirector answers with, copied from the process's options when it is made
// and again whenever they are re-read (Quorvex may override request-log).
struct HTTPOptions {
  std::string routerName;   // router-name, in the debug headers
  bool requestLog = false;  // request-log
  // The current values of the process-wide options.
  static HTTPOptions FromArgs();
};

class HTTPRouter {
 public:
  HTTPRouter(FrontEndHost& host, HTTPOptions opts);

  // The listeners' handler.
  void Handle(httpserver::Exchange& ex);
  // New options for the requests that start from now on.
  void SetOptions(HTTPOptions opts);

 private:
  struct Req;
  // The client address: from X-Forwarded-For through the trusted proxies or the proxy-header
  // switch, else the peer's; unmapped from ::ffff:a.b.c.d.
  // The client address of step 6 into `out`.
  void clientAddress(const httpserver::Request& rq, const std::string& peer,
                     std::string& out) const;
  // Answers and counts one request whose host and client are known, with its selection.
  void route(httpserver::Exchange& ex, Req& r, MetaEndpoint& sel, const HTTPOptions& opts);
  static void SetRuleHeaders(httpserver::Response& w, const Rule& rule);
  static void AnswerReject(httpserver::Response& w, const Rule& rule, const RejectEntry& reject);
  static void SetDebugHeaders(httpserver::Response& w, const Rule& rule, const MetaEndpoint& sel,
                              const EpState* first, std::string_view client_ip,
                              const HTTPOptions& opts);

  FrontEndHost& host_;
  rcu::Published<HTTPOptions> opts_;  // loaded inside a read section
};

}  // namespace helmix::reqrouter
