#include "src/router/engine/epselector.h"

#include <algorithm>
#include <future>
#include <optional>
#include <random>

#include "pkg/helpers/pools.h"
#include "pkg/helpers/random.h"
#include "pkg/helpers/strings.h"
#include "pkg/rcu/rcu.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/history.h"
#include "src/router/engine/pluginexchange.h"
#include "src/router/engine/routetables.h"
#include "src/router/outbound/request.h"

namespace helmix::reqrouter {

Outbound& RouterIface::ProbeOutbound() { return SharedOutbound(); }

namespace {

using Clock = std::chrono::steady_clock;
using routerstats::Counter;

// Holds the rule's endpoint lock shared for a selection's walk.
using SharedHold = Rule::EndpointsReadLock;

constexpr std::string_view kFallback = "leastutilized";

}  // namespace

void CountDomain(RouterIface& r, const Rule& rule, Counter c, bool trace) {
  if (trace) {
    return;
  }
  r.Stats().Incr(rule.DomainID, 0, c);
}

void CountEach(RouterIface& r, const Rule& rule, Counter c, bool trace, const EndpointList& eps) {
  if (trace) {
    return;
  }
  auto& stats = r.Stats();
  for (const auto& ep : eps) {
    stats.Incr(rule.DomainID, ep->ID, c);
  }
}

EndpointList ResolveEndpointBySubdecision(ds::Subdecision sd, const std::string& fqdn,
                                          const EndpointList& candidates, int n) {
  // One read section around the walk: each endpoint's lock-free reads then nest in it cheaply.
  rcu::ReadSection section;
  std::size_t want = n < 1 ? 1 : static_cast<std::size_t>(n);
  EndpointList out;
  if (sd == ds::Subdecision::Leastutilized) {
    for (const auto& ep : candidates) {
      if (ep->Healthy(fqdn)) {
        out.push_back(ep);
        if (out.size() == want) {
          break;
        }
      }
    }
    return out;
  }
  if (sd == ds::Subdecision::Random) {
    // Candidates are visited in a uniformly random order, drawn lazily, until `want` are
    // accepted: the same as shuffling every accepted one and taking the first `want`, without
    // asking every candidate. When no more than `want` are accepted, all of them come back in
    // candidate order.
    std::size_t size = candidates.size();
    std::vector<uint32_t> order(size);
    for (std::size_t i = 0; i < size; ++i) {
      order[i] = static_cast<uint32_t>(i);
    }
    auto& rng = ThreadRng();
    std::vector<uint32_t> accepted;
    for (std::size_t i = 0; i < size && accepted.size() <= want; ++i) {
      std::uniform_int_distribution<std::size_t> pick(i, size - 1);
      std::swap(order[i], order[pick(rng)]);
      const EndpointPtr& ep = candidates[order[i]];
      if (ep->Healthy(fqdn) && ep->UtilizationHardOK()) {
        accepted.push_back(order[i]);
      }
    }
    if (accepted.size() > want) {
      accepted.resize(want);
    } else {
      std::sort(accepted.begin(), accepted.end());
    }
    out.reserve(accepted.size());
    for (uint32_t i : accepted) {
      out.push_back(candidates[i]);
    }
    return out;
  }
  for (const auto& ep : candidates) {
    if (ep->Healthy(fqdn) && ep->UtilizationHardOK()) {
      out.push_back(ep);
      if (out.size() == want) {
        break;
      }
    }
  }
  return out;
}

EndpointPtr MakeShortLivedEndpoint(const std::string& name, const std::string& base_url,
                                   const std::string& ipv4, const std::string& ipv6,
                                   const std::string& cname,
                                   std::shared_ptr<const URLTemplate> tmpl) {
  ds::AgentConfig config;
  config.BaseURL = base_url;
  config.IPv4 = ipv4;
  config.IPv6 = ipv6;
  config.CNAME = cname;
  auto ep = Endpoint::Make();
  ep->InitShortLived(name, config, std::move(tmpl));
  return ep;
}

bool RedirectableEndpoint(const Endpoint& ep) {
  return ep.WithState([](const EpState& s) { return !s.Config.BaseURL.empty(); });
}

// ---- the simple kinds ----

void RuleHist(std::string_view client_ip, std::string_view req_type, MetaEndpoint& ep, Rule& rule,
              RouterIface& r, bool trace) {
  if (rule.History) {
    auto found = rule.History->Exists(client_ip, req_type);
    if (!found.Endpoints.empty()) {
      bool skip_util = rule.RoutingRules.HistorySkipUtil;
      bool usable =
          std::all_of(found.Endpoints.begin(), found.Endpoints.end(), [&](const EndpointPtr& e) {
            return rule.hasEndpoint(e.get()) && e->Healthy(rule.FQDN) &&
                   (skip_util || e->UtilizationHardOK());
          });
      if (usable) {
        ep.Endpoints = std::move(found.Endpoints);
        ep.HistoryTime =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - found.LastUsed);
        CountEach(r, rule, routerstats::Router_HistoryHit, trace, ep.Endpoints);
      }
    }
  }
  if (ep.Endpoints.empty()) {
    CountDomain(r, rule, routerstats::Router_HistoryMiss, trace);
  }
}

void RuleTags(std::string_view, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
              const ds::TagRoute& route, int n) {
  const EndpointList& base =
      route.Subdecision == ds::Subdecision::Score ? rule.ScoreEndpoints : rule.Endpoints;
  rcu::ReadSection section;
  EndpointList candidates;
  for (const auto& e : base) {
    if (e->WithState([](const EpState& s) { return s.MatchingTags; })) {
      candidates.push_back(e);
    }
  }
  EndpointList chosen = ResolveEndpointBySubdecision(route.Subdecision, rule.FQDN, candidates, n);
  if (chosen.empty()) {
    return;
  }
  ep.Subdecision = ds::String(route.Subdecision);
  std::size_t want = n < 1 ? 1 : static_cast<std::size_t>(n);
  for (auto& e : chosen) {
    if (ep.Endpoints.size() >= want) {
      break;
    }
    if (!trace) {
      r.Stats().Incr(rule.DomainID, e->ID, routerstats::Router_TagsHit);
    }
    ep.Endpoints.push_back(std::move(e));
  }
}

void RuleGeoIP(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
               int n) {
  auto geo = r.LookupIP(client_ip);
  if (!geo.ok()) {
    CountDomain(r, rule, routerstats::Router_GeoFail, trace);
    return;
  }
  ep.Geo = geo.value();
  if (ep.Geo.Lat == 0 && ep.Geo.Lon == 0) {
    CountDomain(r, rule, routerstats::Router_GeoUnresolved, trace);
    return;
  }
  // Endpoints by distance from the client. The haversine term orders them as the distance
  // does (equal distances may come in any order), so the kilometres are never computed; health
  // and the hard limit are asked only of the nearest ones until n are accepted.
  struct Noted {
    double h;
    const EndpointPtr* ep;
  };
  rcu::ReadSection section;
  std::vector<Noted> noted;
  noted.reserve(rule.Endpoints.size());
  for (const auto& e : rule.Endpoints) {
    auto [lat, lon] = e->WithState([](const EpState& s) {
      return std::pair<double, double>(s.Config.Latitude, s.Config.Longitude);
    });
    if (lat == 0 && lon == 0) {
      continue;
    }
    noted.push_back(Noted{mmdb::HaversineTerm(ep.Geo.Lat, ep.Geo.Lon, lat, lon), &e});
  }
  std::size_t want = n < 1 ? std::size_t{1} : static_cast<std::size_t>(n);
  auto farther = [](const Noted& a, const Noted& b) { return a.h > b.h; };
  std::make_heap(noted.begin(), noted.end(), farther);
  while (!noted.empty() && ep.Endpoints.size() < want) {
    std::pop_heap(noted.begin(), noted.end(), farther);
    const EndpointPtr& e = *noted.back().ep;
    noted.pop_back();
    if (e->Healthy(rule.FQDN) && e->UtilizationHardOK()) {
      ep.Endpoints.push_back(e);
    }
  }
  if (ep.Endpoints.empty()) {
    return;
  }
  CountEach(r, rule, routerstats::Router_GeoHit, trace, ep.Endpoints);
}

void RuleLeastUtilized(MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace, int n) {
  ep.Endpoints =
      ResolveEndpointBySubdecision(ds::Subdecision::Leastutilized, rule.FQDN, rule.Endpoints, n);
  CountEach(r, rule, routerstats::Router_LeastUtilizedHit, trace, ep.Endpoints);
}

void RuleRandom(MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace, int n) {
  ep.Endpoints =
      ResolveEndpointBySubdecision(ds::Subdecision::Random, rule.FQDN, rule.Endpoints, n);
  CountEach(r, rule, routerstats::Router_RandomHit, trace, ep.Endpoints);
}

void RuleScore(MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace, int n) {
  ep.Endpoints =
      ResolveEndpointBySubdecision(ds::Subdecision::Score, rule.FQDN, rule.ScoreEndpoints, n);
  CountEach(r, rule, routerstats::Router_ScoreHit, trace, ep.Endpoints);
}

void RuleExternal(std::string_view req_type, MetaEndpoint& ep, Rule& rule, RouterIface& r,
                  bool trace) {
  bool http = req_type != "DNS";
  int64_t best = -1;
  std::vector<const ds::ExternalRoute*> top;
  for (const auto& route : rule.RoutingRules.ExternalRoutes) {
    // A redirect to a route without a base URL would send the client back to the router.
    if (route.Weight < 0 || (http && route.BaseURL.empty()) || !rule.Healthy(route.BaseURL)) {
      continue;
    }
    if (route.Weight > best) {
      best = route.Weight;
      top.clear();
    }
    if (route.Weight == best) {
      top.push_back(&route);
    }
  }
  if (top.empty()) {
    return;
  }
  std::uniform_int_distribution<std::size_t> pick(0, top.size() - 1);
  const ds::ExternalRoute& route = *top[pick(ThreadRng())];
  CountDomain(r, rule, routerstats::Router_ExternalHit, trace);
  std::shared_ptr<const URLTemplate> tmpl;
  if (auto it = rule.ExtTemplates.find(route.ID); it != rule.ExtTemplates.end()) {
    tmpl = it->second;
  }
  ep.Endpoints = {MakeShortLivedEndpoint(route.Name, route.BaseURL, route.IPv4, route.IPv6,
                                         route.CNAME, std::move(tmpl))};
  ep.Ephemeral = true;
}

// ---- the selection ----

namespace {

// One selection walking the lookup order. Entries run under the rule's endpoint lock held
// shared; an entry that asks a plugin leaves a PluginCall, the walk releases the lock and sends
// the call, and goes on (the entry's reply taken in under the lock again) on the worker pool
// once the call completes. No thread waits for the plugin.
struct Walk {
  // The outcome is made in `out` when given (a walk that runs to its end where it starts, so
  // that the caller's result is not moved), else in the walk's own.
  Walk(std::string_view client_ip, std::string_view req_type, Rule& rule, RouterIface& r,
       bool trace, const HTTPRequestView* req, int n, SelectionContext ctx, SelectionDone done,
       MetaEndpoint* out = nullptr)
      : clientIP(client_ip),
        reqType(req_type),
        rule(rule),
        r(r),
        trace(trace),
        req(req),
        n(n),
        ctx(std::move(ctx)),
        done(std::move(done)),
        ep(out != nullptr ? *out : own.emplace()) {
    // The debug fields (and the time the walk takes) for debug headers, traces and log lines.
    ep.Debug = rule.RoutingRules.DebugHeaders || trace || this->ctx.requestLog;
    if (ep.Debug) {
      start = Clock::now();
    }
  }
  std::string_view clientIP;
  std::string_view reqType;
  Rule& rule;
  RouterIface& r;
  bool trace;
  const HTTPRequestView* req;
  int n;
  SelectionContext ctx;
  SelectionDone done;
  std::optional<MetaEndpoint> own;
  MetaEndpoint& ep;
  Clock::time_point start;
  std::size_t next = 0;  // the entry to run next
  // The entry whose plugin call is in flight: its reply, and how the entry takes it in.
  std::function<void(Result<PluginReply>&, MetaEndpoint&)> finish;
  std::optional<Result<PluginReply>> reply;
};

// Runs one entry of the lookup order; a plugin entry may leave its call in `call`.
void RunEntry(const RoutingDetail& d, Walk& w, PluginCall* call) {
  MetaEndpoint& ep = w.ep;
  Rule& rule = w.rule;
  RouterIface& r = w.r;
  switch (d.Identifier) {
    case ds::RoutingTypeIdentifier::History:
      RuleHist(w.clientIP, w.reqType, ep, rule, r, w.trace);
      break;
    case ds::RoutingTypeIdentifier::Tags:
      if (auto it = rule.TagRoutes.find(d.ID); it != rule.TagRoutes.end()) {
        RuleTags(w.clientIP, ep, rule, r, w.trace, it->second, w.n);
      }
      break;
    case ds::RoutingTypeIdentifier::GeoIP:
      if (r.GeoIPEnabled()) {
        RuleGeoIP(w.clientIP, ep, rule, r, w.trace, w.n);
      }
      break;
    case ds::RoutingTypeIdentifier::LeastUtilized:
      RuleLeastUtilized(ep, rule, r, w.trace, w.n);
      break;
    case ds::RoutingTypeIdentifier::Random:
      RuleRandom(ep, rule, r, w.trace, w.n);
      break;
    case ds::RoutingTypeIdentifier::External:
      RuleExternal(w.reqType, ep, rule, r, w.trace);
      break;
    case ds::RoutingTypeIdentifier::Plugin:
      if (auto it = rule.PluginType.find(d.ID);
          it != rule.PluginType.end() && it->second == "grpc") {
        RuleGRPC(w.clientIP, w.reqType, ep, rule, r, w.trace, w.req, d.ID, call);
      }
      break;
    case ds::RoutingTypeIdentifier::ASN:
      if (r.ASNEnabled()) {
        RuleASN(w.clientIP, ep, rule, r, w.trace, d.ID, w.n);
      }
      break;
    case ds::RoutingTypeIdentifier::CIDR:
      RuleCIDR(w.clientIP, ep, rule, r, w.trace, d.ID, w.n);
      break;
    case ds::RoutingTypeIdentifier::Geolocation:
      if (r.GeoIPEnabled()) {
        RuleGeolocation(w.clientIP, ep, rule, r, w.trace, d.ID, w.n);
      }
      break;
    case ds::RoutingTypeIdentifier::Reject:
      RuleReject(w.clientIP, ep, rule, r, w.trace, w.reqType, w.req, d.ID, call);
      break;
    case ds::RoutingTypeIdentifier::RegExp:
      RuleRegExp(w.clientIP, ep, rule, r, w.trace, w.req, d.ID, w.n);
      break;
    case ds::RoutingTypeIdentifier::Score:
      RuleScore(ep, rule, r, w.trace, w.n);
      break;
  }
}

bool Decided(const MetaEndpoint& ep) { return !ep.Endpoints.empty() || ep.Reject; }

// The end of a walk, under the lock: the fallback when nothing decided, the history entry,
// the lookup time.
void Conclude(Walk& w, bool decided) {
  MetaEndpoint& ep = w.ep;
  Rule& rule = w.rule;
  if (!decided) {
    ep.RouteType = kFallback;
    if (ep.Debug) {
      ep.Trace.push_back("[" + std::string(kFallback) + "(fallback)]");
    }
    CountDomain(w.r, rule, routerstats::Router_Fallback, w.trace);
    RuleLeastUtilized(ep, rule, w.r, w.trace, w.n);
  }
  if (!w.trace && !ep.Endpoints.empty() && !ep.Ephemeral && rule.History &&
      !EqualFoldASCII(ep.RouteType, "History")) {
    rule.History->Add(w.clientIP, w.reqType, ep.Endpoints);
  }
  if (ep.Debug) {
    ep.LookupTime = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - w.start);
  }
}

// Runs the walk under the lock until it ends (true) or an entry leaves a plugin call.
bool Run(Walk& w, PluginCall& call) {
  SharedHold hold(w.rule);
  const auto& order = w.rule.LookupOrderDetails;
  bool decided = false;
  if (w.finish) {
    // The reply of the entry before `next`.
    auto finish = std::move(w.finish);
    w.finish = nullptr;
    finish(*w.reply, w.ep);
    w.reply.reset();
    if (Decided(w.ep)) {
      w.ep.RouteType = order[w.next - 1].DisplayName;
      decided = true;
    }
  }
  while (!decided && w.next < order.size()) {
    const auto& d = order[w.next++];
    if (w.ep.Debug) {
      w.ep.Trace.push_back("[" + d.DisplayName + "]");
    }
    RunEntry(d, w, &call);
    if (call.finish) {
      return false;  // the plugin's reply decides whether this entry decided
    }
    if (Decided(w.ep)) {
      w.ep.RouteType = d.DisplayName;
      decided = true;
    }
  }
  Conclude(w, decided);
  return true;
}

void Step(std::shared_ptr<Walk> w) {
  PluginCall call;
  if (Run(*w, call)) {
    SelectionDone done = std::move(w->done);
    done(std::move(w->ep));
    return;
  }
  // The lock is released for the call; the candidates in the entry's `finish` keep their
  // endpoints alive, and the reply is tested against the rule again when it is taken in.
  w->finish = std::move(call.finish);
  GRPC::SelectEndpointAsync(std::move(call.client), call.view, std::move(call.request),
                            w->ctx.deadline, w->ctx.cancel, [w](Result<PluginReply> reply) mutable {
                              w->reply.emplace(std::move(reply));
                              SharedWorkerPool().Post([w = std::move(w)] { Step(w); });
                            });
}

}  // namespace

void FindEndpointAsync(std::string_view client_ip, std::string_view req_type, Rule& rule,
                       RouterIface& r, bool trace, const HTTPRequestView* req, int n,
                       SelectionContext ctx, SelectionDone done) {
  auto w = std::make_shared<Walk>(client_ip, req_type, rule, r, trace, req, n, std::move(ctx),
                                  std::move(done));
  Step(std::move(w));
}

MetaEndpoint FindEndpoint(std::string_view client_ip, std::string_view req_type, Rule& rule,
                          RouterIface& r, bool trace, const HTTPRequestView* req, int n,
                          SelectionContext ctx) {
  MetaEndpoint result;
  if (!SelectionMayCallPlugin(rule)) {
    // No plugin client, so no call: the walk runs here, to its end, in the result itself.
    Walk w(client_ip, req_type, rule, r, trace, req, n, std::move(ctx), nullptr, &result);
    PluginCall call;
    Run(w, call);
    return result;
  }
  std::promise<MetaEndpoint> done;
  std::future<MetaEndpoint> f = done.get_future();
  FindEndpointAsync(client_ip, req_type, rule, r, trace, req, n, std::move(ctx),
                    [&done](MetaEndpoint&& ep) { done.set_value(std::move(ep)); });
  result = f.get();
  return result;
}

}  // namespace helmix::reqrouter
