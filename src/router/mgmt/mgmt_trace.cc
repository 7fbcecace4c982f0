// The route trace and the rule validation answered over the bus.
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "pkg/args/args.h"
#include "pkg/helpers/clientip.h"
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

// Probes of one validation in flight at once.
constexpr std::size_t kMaxValidationProbes = 16;

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    out += out.empty() ? "" : ",";
    out += s;
  }
  return out;
}

}  // namespace

namespace {

// The trace's answer from its selection.
void FillTrace(ds::RouterTrace& t, const MetaEndpoint& m) {
  if (m.Endpoints.empty() && !m.Reject) {
    t.Error = "No endpoint found";
    return;
  }
  t.RouteType = m.RouteType;
  if (!m.Endpoints.empty()) {
    const std::shared_ptr<Endpoint>& ep = m.Endpoints.front();
    ep->WithState([&](const EpState& s) {
      // The Location a real request for this path gets.
      t.Location = RedirectLocation(*ep, s.Config.BaseURL, t.DomainName, TraceTarget(t.Path));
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
}

// What a trace holds while its selection runs.
struct TraceState {
  ds::RouterTrace t;
  std::shared_ptr<Rule> rule;
  std::string client;   // the client address as a live request's selection takes it
  std::string target;   // the request target the trace's path stands for
  HTTPRequestView req;  // views into `target`
};

}  // namespace

void DoTraceAsync(Router& r, ds::RouterTrace t, std::function<void(ds::RouterTrace)> done) {
  log::Debug("%s req: router trace %s %s %s", t.TraceID, t.ClientIP, t.DomainName, t.Path);
  t.RouterName = args::GetRouterName();
  std::shared_ptr<const Routing> live = r.current();
  auto st = std::make_shared<TraceState>();
  st->t = std::move(t);
  if (live) {
    if (auto it = live->rules.find(st->t.DomainName); it != live->rules.end()) {
      st->rule = it->second;
    } else {
      st->rule = wildcardRule(live->wildcardRules, st->t.DomainName);
    }
  }
  if (!st->rule) {
    st->t.Error = "Domain not configured on router.";
    done(std::move(st->t));
    return;
  }
  st->req.Method = "GET";
  // What a request for the path carries in its request line.
  st->target = TraceTarget(st->t.Path);
  st->req.RequestURI = st->target;
  Rule& rule = *st->rule;
  const HTTPRequestView* req = st->t.Path.empty() ? nullptr : &st->req;
  // The same client decides as in a live request: an IPv4-mapped address as IPv4.
  UnmappedIPText(st->t.ClientIP, st->client);
  FindEndpointAsync(st->client, "HTTP", rule, r, true, req, 1, SelectionContext{},
                    [st, done = std::move(done)](MetaEndpoint&& m) {
                      FillTrace(st->t, m);
                      done(std::move(st->t));
                    });
}

ds::RouterTrace DoTrace(Router& r, ds::RouterTrace t) {
  std::promise<ds::RouterTrace> out;
  std::future<ds::RouterTrace> f = out.get_future();
  DoTraceAsync(r, std::move(t), [&out](ds::RouterTrace t) { out.set_value(std::move(t)); });
  return f.get();
}

void HandleTraceRequest(Router& r, const std::string& reply, ds::RouterTrace t) {
  // A trace may wait on a plugin: its selection goes on from the plugin's reply, and the answer
  // is published from there; no thread (bus delivery, worker, one of its own) waits for it.
  DoTraceAsync(r, std::move(t), [&r, reply](ds::RouterTrace out) {
    std::shared_ptr<cnats::NatsHelper> conn = r.Nats();
    Status st = conn ? conn->Publish(reply, out) : Status(Error("not connected"));
    Router::HandleNatsError(st, {"RouterTrace"});
  });
}

namespace {

// One validation while its probes run: the probes are asynchronous exchanges, at most
// kMaxValidationProbes at a time, each started from the completion of an earlier one; no
// thread waits for them.
struct Validation : std::enable_shared_from_this<Validation> {
  struct Job {
    const ds::Agent* agent;
    const ds::Domain* domain;
  };
  std::shared_ptr<const ds::RoutingSet> set;
  Outbound* outbound = nullptr;
  ds::HealthCheck hc;
  HeaderList headers;
  std::string routerName;
  std::vector<Job> jobs;
  std::function<void(std::vector<ds::RoutingHealth>)> done;
  std::mutex mu;
  std::vector<ds::RoutingHealth> out;  // guarded by mu
  std::size_t next = 0;                // guarded by mu
  std::size_t finished = 0;            // guarded by mu

  void Record(std::size_t i, HTTPResult res, const std::string& url) {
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
    h.RouterName = routerName;
    h.URL = url;
    h.ExpectedStatus = hc.HealthCheckStatus;
    h.Method = hc.HealthCheckMethod;
  }

  // Starts the next job, if any; finishes the validation after the last one.
  void StartNext() {
    std::size_t i;
    {
      std::lock_guard l(mu);
      if (next == jobs.size()) {
        return;
      }
      i = next++;
    }
    const Job& j = jobs[i];
    Result<std::string> url = JoinURLPath(j.agent->Config.BaseURL, hc.HealthCheckPath);
    std::string u = url.ok() ? *url : j.agent->Config.BaseURL + hc.HealthCheckPath;
    if (!url.ok()) {
      HTTPResult bad;
      bad.error = url.error();
      Complete(i, std::move(bad), u);
      return;
    }
    HTTPRequest req;
    req.tlsCheck = hc.HealthCheckVerifyTLS;
    req.method = hc.HealthCheckMethod;
    req.host = HostForDomain(j.domain->FQDN);
    req.url = u;
    req.timeout = std::chrono::nanoseconds(hc.HealthCheckTimeout.ns);
    req.headers = headers;
    outbound->DoAsync(SharedIoPool().Next(), std::move(req),
                      [self = shared_from_this(), i, u](HTTPResult res) {
                        self->Complete(i, std::move(res), u);
                      });
  }

  void Complete(std::size_t i, HTTPResult res, const std::string& url) {
    bool last;
    {
      std::lock_guard l(mu);
      Record(i, std::move(res), url);
      last = ++finished == jobs.size();
    }
    if (last) {
      std::vector<ds::RoutingHealth> result;
      {
        std::lock_guard l(mu);
        result = std::move(out);
      }
      done(std::move(result));
      return;
    }
    StartNext();
  }
};

}  // namespace

void ValidateRoutingSetAsync(std::shared_ptr<const ds::RoutingSet> set, Outbound& outbound,
                             std::function<void(std::vector<ds::RoutingHealth>)> done) {
  auto v = std::make_shared<Validation>();
  v->set = std::move(set);
  v->outbound = &outbound;
  v->hc = v->set->Rule.HealthCheck;
  ApplyDefaults(v->hc);
  v->headers = HeaderList(v->hc.HealthCheckHeaders.begin(), v->hc.HealthCheckHeaders.end());
  v->routerName = args::GetRouterName();
  for (const ds::Agent& a : v->set->ValidateAgents) {
    for (const ds::Domain& d : v->set->Domains) {
      v->jobs.push_back({&a, &d});
    }
  }
  v->out.resize(v->jobs.size());
  v->done = std::move(done);
  if (v->jobs.empty()) {
    v->done({});
    return;
  }
  std::size_t first = std::min<std::size_t>(v->jobs.size(), kMaxValidationProbes);
  for (std::size_t k = 0; k < first; k++) {
    v->StartNext();
  }
}

std::vector<ds::RoutingHealth> ValidateRoutingSet(const ds::RoutingSet& set, Outbound& outbound) {
  std::promise<std::vector<ds::RoutingHealth>> out;
  std::future<std::vector<ds::RoutingHealth>> f = out.get_future();
  ValidateRoutingSetAsync(
      std::make_shared<const ds::RoutingSet>(set), outbound,
      [&out](std::vector<ds::RoutingHealth> v) { out.set_value(std::move(v)); });
  return f.get();
}

void HandleValidateRequest(Router& r, const std::string& reply, ds::RoutingSet set) {
  log::Debug("req: validate routing rule %s", reply);
  // agents x domains x time-outs can take minutes: the probes are asynchronous exchanges and
  // the answer is published from the last one's completion, so no thread waits for them.
  ValidateRoutingSetAsync(std::make_shared<const ds::RoutingSet>(std::move(set)), r.Requests(),
                          [&r, reply](std::vector<ds::RoutingHealth> out) {
                            ds::List<ds::RoutingHealth> list = ds::List<ds::RoutingHealth>::Empty();
                            list.insert(list.end(), out.begin(), out.end());
                            std::shared_ptr<cnats::NatsHelper> conn = r.Nats();
                            Status st =
                                conn ? conn->Publish(reply, list) : Status(Error("not connected"));
                            Router::HandleNatsError(st, {"ValidateRoutingRule"});
                          });
}

}  // namespace helmix::reqrouter
