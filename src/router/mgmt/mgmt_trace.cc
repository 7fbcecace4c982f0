// The route trace and the rule validation answered over the bus.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "pkg/args/args.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/pluginexchange.h"
#include "src/router/engine/routing.h"
#include "src/router/engine/rule.h"
#include "src/router/frontend/httprouter.h"
#include "src/router/health/healthprobe.h"
#include "src/router/mgmt/mgmt.h"
#include "src/router/outbound/request.h"

namespace helmix::reqrouter {
namespace {

// Traces and validations at a time; further requests wait in the worker pool's queue.
constexpr int kMaxValidationProbes = 16;

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    out += out.empty() ? "" : ",";
    out += s;
  }
  return out;
}

}  // namespace

ds::RouterTrace DoTrace(Router& r, ds::RouterTrace t) {
  log::Debug("%s req: router trace %s %s %s", t.TraceID, t.ClientIP, t.DomainName, t.Path);
  t.RouterName = args::GetRouterName();
  std::shared_ptr<const Routing> live = r.current();
  std::shared_ptr<Rule> rule;
  if (live) {
    if (auto it = live->rules.find(t.DomainName); it != live->rules.end()) {
      rule = it->second;
    } else {
      rule = wildcardRule(live->wildcardRules, t.DomainName);
    }
  }
  if (!rule) {
    t.Error = "Domain not configured on router.";
    return t;
  }
  HTTPRequestView req;
  req.Method = "GET";
  req.RequestURI = t.Path;
  MetaEndpoint m =
      FindEndpoint(t.ClientIP, "HTTP", *rule, r, true, t.Path.empty() ? nullptr : &req, 1);
  if (m.Endpoints.empty() && !m.Reject) {
    t.Error = "No endpoint found";
    return t;
  }
  t.RouteType = m.RouteType;
  if (!m.Endpoints.empty()) {
    const std::shared_ptr<Endpoint>& ep = m.Endpoints.front();
    ep->WithState([&](const EpState& s) {
      // The Location a real request for this path gets (an empty path asks for "/").
      t.Location =
          RedirectLocation(*ep, s.Config.BaseURL, t.DomainName,
                           t.Path.empty() ? std::string_view("/") : std::string_view(t.Path));
      t.AgentName = s.Name;
      t.RedirectURL = s.Config.BaseURL;
      t.RedirectIPv4 = s.Config.IPv4;
      t.RedirectIPv6 = s.Config.IPv6;
      t.AgentGeoLat = s.Config.Latitude;
      t.AgentGeoLon = s.Config.Longitude;
      return 0;
    });
    t.AgentID = ep->ID;
  }
  if (m.Reject) {
    t.RedirectURL = m.Reject->Route.HTTPRespURL;
    t.RedirectIPv4 = Joined(m.Reject->Route.DNSRespIPv4s);
    t.RedirectIPv6 = Joined(m.Reject->Route.DNSRespIPv6s);
  }
  t.LookupTime = m.LookupTime.count();
  t.HistoryTime = m.HistoryTime.count();
  t.Trace = m.Trace;
  t.Subdecision = m.Subdecision;
  t.RouteMatch = m.MatchInfo;
  t.ClientGeoCity = m.Geo.City;
  t.ClientGeoLat = m.Geo.Lat;
  t.ClientGeoLon = m.Geo.Lon;
  return t;
}

void HandleTraceRequest(Router& r, const std::string& reply, ds::RouterTrace t) {
  // A trace may wait on a plugin or the history: it runs on the worker pool, never on the bus
  // delivery thread, and never as a thread of its own.
  SharedWorkerPool().Post([&r, reply, t = std::move(t)]() mutable {
    ds::RouterTrace out = DoTrace(r, std::move(t));
    std::shared_ptr<cnats::NatsHelper> conn = r.Nats();
    Status st = conn ? conn->Publish(reply, out) : Status(Error("not connected"));
    Router::HandleNatsError(st, {"RouterTrace"});
  });
}

std::vector<ds::RoutingHealth> ValidateRoutingSet(const ds::RoutingSet& set, Outbound& outbound) {
  ds::HealthCheck hc = set.Rule.HealthCheck;
  ApplyDefaults(hc);
  HeaderList headers(hc.HealthCheckHeaders.begin(), hc.HealthCheckHeaders.end());
  std::string router_name = args::GetRouterName();
  struct Job {
    const ds::Agent* agent;
    const ds::Domain* domain;
  };
  std::vector<Job> jobs;
  for (const ds::Agent& a : set.ValidateAgents) {
    for (const ds::Domain& d : set.Domains) {
      jobs.push_back({&a, &d});
    }
  }
  std::vector<ds::RoutingHealth> out(jobs.size());
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;
  std::size_t next = 0;
  int in_flight = 0;
  auto finish = [&](std::size_t i, HTTPResult res, const std::string& url) {
    ds::RoutingHealth& h = out[i];
    const Job& j = jobs[i];
    h.WindowSize = 1;
    h.Threshold = 1;
    if (res.status == hc.HealthCheckStatus && !res.error) {
      h.Healthy = 1;
      h.State = ds::NodeState::Running;
    } else {
      h.Healthy = 0;
      h.State = ds::NodeState::Down;
      h.LastError = Sprintf("StatusCode: %d Error: %v Body: %s\n", res.status,
                            res.error ? res.error->Text() : std::string("<nil>"), res.body);
    }
    // The same unit as the probes' average probe time.
    h.AvgProbeTime = std::chrono::nanoseconds(res.duration).count();
    h.AgentID = j.agent->ID;
    h.AgentName = j.agent->Name;
    h.DomainID = j.domain->ID;
    h.DomainName = j.domain->FQDN;
    h.RouterName = router_name;
    h.URL = url;
    h.ExpectedStatus = hc.HealthCheckStatus;
    h.Method = hc.HealthCheckMethod;
  };
  std::unique_lock lock(mu);
  while (done < jobs.size()) {
    while (next < jobs.size() && in_flight < kMaxValidationProbes) {
      std::size_t i = next++;
      const Job& j = jobs[i];
      Result<std::string> url = JoinURLPath(j.agent->Config.BaseURL, hc.HealthCheckPath);
      std::string u = url.ok() ? *url : j.agent->Config.BaseURL + hc.HealthCheckPath;
      if (!url.ok()) {
        HTTPResult bad;
        bad.error = url.error();
        finish(i, std::move(bad), u);
        ++done;
        continue;
      }
      HTTPRequest req;
      req.tlsCheck = hc.HealthCheckVerifyTLS;
      req.method = hc.HealthCheckMethod;
      req.host = HostForDomain(j.domain->FQDN);
      req.url = u;
      req.timeout = std::chrono::nanoseconds(hc.HealthCheckTimeout.ns);
      req.headers = headers;
      ++in_flight;
      outbound.DoAsync(SharedIoPool().Next(), std::move(req), [&, i, u](HTTPResult res) {
        std::lock_guard l(mu);
        finish(i, std::move(res), u);
        ++done;
        --in_flight;
        cv.notify_all();
      });
    }
    cv.wait(lock, [&] {
      return done == jobs.size() || (in_flight < kMaxValidationProbes && next < jobs.size());
    });
  }
  return out;
}

void HandleValidateRequest(Router& r, const std::string& reply, ds::RoutingSet set) {
  log::Debug("req: validate routing rule %s", reply);
  // agents x domains x time-outs can take minutes: never on the bus delivery thread.
  SharedWorkerPool().Post([&r, reply, set = std::move(set)] {
    std::vector<ds::RoutingHealth> out = ValidateRoutingSet(set, r.Requests());
    ds::List<ds::RoutingHealth> list = ds::List<ds::RoutingHealth>::Empty();
    list.insert(list.end(), out.begin(), out.end());
    std::shared_ptr<cnats::NatsHelper> conn = r.Nats();
    Status st = conn ? conn->Publish(reply, list) : Status(Error("not connected"));
    Router::HandleNatsError(st, {"ValidateRoutingRule"});
  });
}

}  // namespace helmix::reqrouter
