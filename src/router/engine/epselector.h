// Endpoint selection: for one client request on one domain, FindEndpoint walks the rule's
// lookup order and the first route kind that yields endpoints or a reject decides; least
// utilized is the fallback. The DNS and HTTP front ends and the route trace turn the result, a
// MetaEndpoint, into answers, debug headers, request-log lines and trace reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/helpers/cancel.h"
#include "pkg/helpers/result.h"
#include "pkg/mmdb/types.h"
#include "pkg/routerstats/routerstats.h"
#include "src/router/engine/routeriface.h"
#include "src/router/engine/rule.h"

namespace helmix::reqrouter {

struct PluginCall;

// The parts of an HTTP request that the selection reads. Views into the caller's request,
// valid for the call. The trace without a path passes none at all.
struct HTTPRequestView {
  std::string_view Method;      // empty reads as "GET"
  std::string_view RequestURI;  // exactly as in the request line
  // Every header as received (Host included), in request order.
  std::vector<std::pair<std::string_view, std::string_view>> Headers;
};

// The outcome of one selection. Decides by endpoints when Endpoints is not empty, by reject
// when Reject is set; neither means that no endpoint is available.
struct MetaEndpoint {
  EndpointList Endpoints;
  mmdb::GeoInfo Geo;
  std::string RouteType;
  std::chrono::nanoseconds LookupTime{0};
  std::chrono::nanoseconds HistoryTime{0};
  std::vector<std::string> Trace;
  bool Debug = false;
  bool Ephemeral = false;
  std::string Subdecision;
  std::string MatchInfo;
  std::shared_ptr<const RejectEntry> Reject;
  // Set when a CIDR route decided; valid while the rule lives (the caller holds the rule).
  const EPDomainMap* EPDomainMapIPv4 = nullptr;
  const EPDomainMap* EPDomainMapIPv6 = nullptr;
  std::vector<std::string> SelectedIPs;  // filled by the DNS front end
};

// What one selection is given besides the request: its plugin calls end by `deadline` (besides
// each plugin's own time-out) and are cancelled when `cancel` fires (the client went away);
// `requestLog` says that the caller writes a request-log line, so the selection keeps the debug
// fields (timings) that the line shows.
struct SelectionContext {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::shared_ptr<CancelToken> cancel;
  bool requestLog = false;
};
using SelectionDone = std::function<void(MetaEndpoint&&)>;

// True when the rule has plugin clients, so that its selections may call a plugin.
inline bool SelectionMayCallPlugin(const Rule& rule) { return !rule.GRPC.empty(); }

// The selection. `req_type` is "DNS" or "HTTP"; `req` is the HTTP request or null; `n` the
// number of endpoints wanted (the rule's DNSNoOfReplies for DNS, 1 otherwise). Never fails.
// No thread waits for a plugin: an entry that asks one sends the call and the walk goes on when
// it completes, on the worker pool, with the rule's endpoint lock released meanwhile. `done` is
// called once: before FindEndpointAsync returns when no plugin was called, else on a worker
// thread. The rule, the router, `req` and the texts must stay valid until then.
void FindEndpointAsync(std::string_view client_ip, std::string_view req_type, Rule& rule,
                       RouterIface& r, bool trace, const HTTPRequestView* req, int n,
                       SelectionContext ctx, SelectionDone done);
// The selection, waiting for its result: for rules without plugin clients (which never wait)
// and for tests. With plugin clients it blocks the calling thread for the plugins' calls, so no
// thread of a shared pool or loop may call it then.
MetaEndpoint FindEndpoint(std::string_view client_ip, std::string_view req_type, Rule& rule,
                          RouterIface& r, bool trace, const HTTPRequestView* req, int n,
                          SelectionContext ctx = {});

// The candidates that the subdecision accepts, at most n, as a new list (the candidates stay
// as they are).
EndpointList ResolveEndpointBySubdecision(ds::Subdecision sd, const std::string& fqdn,
                                          const EndpointList& candidates, int n);

// Counting for the route kinds: nothing while tracing; the domain's count when the rule has a
// domain ID; CountEach counts once per endpoint with that endpoint's ID as well.
void CountDomain(RouterIface& r, const Rule& rule, routerstats::Counter c, bool trace);
void CountEach(RouterIface& r, const Rule& rule, routerstats::Counter c, bool trace,
               const EndpointList& eps);

// The simple kinds (the table kinds are in routetables.h, the plugin kind in pluginexchange.h).
// Each fills `ep`; the rule's endpoint lock is held shared.
void RuleHist(std::string_view client_ip, std::string_view req_type, MetaEndpoint& ep, Rule& rule,
              RouterIface& r, bool trace);
void RuleTags(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
              const ds::TagRoute& route, int n);
void RuleGeoIP(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
               int n);
void RuleLeastUtilized(MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace, int n);
void RuleRandom(MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace, int n);
void RuleScore(MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace, int n);
void RuleExternal(std::string_view req_type, MetaEndpoint& ep, Rule& rule, RouterIface& r,
                  bool trace);

// A short-lived endpoint (external routes, plugin answers): name, base URL, address texts and
// CNAME, addresses parsed, published. Never started or probed.
EndpointPtr MakeShortLivedEndpoint(const std::string& name, const std::string& base_url,
                                   const std::string& ipv4, const std::string& ipv6,
                                   const std::string& cname,
                                   std::shared_ptr<const URLTemplate> tmpl = nullptr);

// An endpoint that an HTTP redirect may name: one with a base URL. (A plugin's endpoint whose
// URL was refused, or an external route without one, would send the client back to the router;
// for DNS such an endpoint still answers with its addresses.)
bool RedirectableEndpoint(const Endpoint& ep);

}  // namespace helmix::reqrouter
