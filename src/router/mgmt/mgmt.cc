/*
 * Serves the router's management HTTP routes (liveness, per-domain health, Prometheus metrics,
 * endpoint utilization) and builds the debug report sent over the message bus. Each handler reads
 * router state through snapshots: EndpointsCopy for endpoints and current() for the live rule set.
 * MakeManagement binds the handlers and named health checks to one Router by reference.
 * StartManagement serves them on a detached thread, using the router's TLS config when management
 * TLS is on. GetDebug assembles the report, and HandleDebugRequest publishes it gzipped to the
 * request's reply subject.
 */
#include "src/router/mgmt/mgmt.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/args/args.h"
#include "pkg/cdebug/cdebug.h"
#include "pkg/cdebug/pprof.h"
#include "pkg/cnats/options.h"
#include "pkg/ds/codec.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/helpers/urlquery.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/routing.h"
#include "src/router/engine/rule.h"
#include "src/router/health/healthprobe.h"
#include "src/router/listen/listeners.h"
#include "src/router/listen/tlscontainer.h"
#include "src/router/outbound/request.h"
#include "src/router/outbound/version.h"

namespace helmix::reqrouter {
namespace {

using httpserver::Exchange;

std::string EndpointName(const Endpoint& ep) {
  // Reads the name through the endpoint's state accessor rather than directly.
  return ep.WithState([](const EpState& s) { return s.Name; });
}

std::optional<std::string> DomainParam(const Exchange& ex) {
  return QueryFirst(TargetQuery(ex.Req().Target()), "domain");
}

// True at the first endpoint healthy for domain. No endpoints gives false.
bool AnyHealthyFor(Router& r, const std::string& domain) {
  for (const auto& [id, ep] : r.EndpointsCopy()) {
    if (ep->Healthy(domain)) {
      return true;
    }
  }
  return false;
}

void AppendIndented(std::string& out, int level) {
  out.append(static_cast<std::size_t>(level) * 4, ' ');
}

}  // namespace

void MgmtHealthyHandler(Router&, Exchange& ex) { ex.Res().SetStatus(200); }

void MgmtHealthCheckHandler(Router& r, Exchange& ex) {
  std::optional<std::string> d = DomainParam(ex);
  // 200 only with a non-empty domain parameter that some endpoint is healthy for. For example,
  // /health with no domain, or with "domain=", gives 503.
  ex.Res().SetStatus(d && !d->empty() && AnyHealthyFor(r, *d) ? 200 : 503);
}

void MgmtMetricsHandler(Router& r, Exchange& ex) {
  // Maps domain ID to FQDN from both rule maps of the live set. Wildcard rules are walked second,
  // so they overwrite a shared ID. With no live set the map stays empty.
  std::map<int64_t, std::string> domains;
  if (auto live = r.current()) {
    for (const RuleMap* m : {&live->rules, &live->wildcardRules}) {
      for (const auto& [name, rule] : *m) {
        domains[rule->DomainID] = rule->FQDN;
      }
    }
  }
  std::map<int64_t, std::string> names;
  for (const auto& [id, ep] : r.EndpointsCopy()) {
    names[id] = EndpointName(*ep);
  }
  ex.Res().SetStatus(200);
  ex.Res().SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  // The counters are rendered with the router name and the domain and endpoint label maps, then
  // the upkeep metrics are appended.
  ex.Res().SetBody(r.Counters().ToPrometheus(args::GetRouterName(), domains, names) +
                   r.UpkeepMetrics());
}

// Builds the JSON by hand: an array of objects with Name, Mbps, MbpsMax and Score, indented four
// spaces per level. No endpoints gives "[]".
void MgmtEndpointUtilization(Router& r, Exchange& ex) {
  std::string out;
  auto eps = r.EndpointsCopy();
  if (eps.empty()) {
    out = "[]";
  } else {
    out = "[\n";
    bool first = true;
    for (const auto& [id, ep] : eps) {
      // Every object except the first is preceded by a comma.
      out += first ? "" : ",\n";
      first = false;
      AppendIndented(out, 1);
      out += "{\n";
      AppendIndented(out, 2);
      out += "\"Name\": ";
      AppendJSONString(out, EndpointName(*ep));
      struct F {
        const char* key;
        double v;
      };
      for (const F& f : {F{"Mbps", ep->GetUtilization()}, F{"MbpsMax", ep->GetUtilizationLimit()},
                         F{"Score", ep->GetUtilizationScore()}}) {
        out += ",\n";
        AppendIndented(out, 2);
        out += Sprintf("\"%s\": ", f.key);
        if (!AppendFloatJSON(out, f.v)) {
          log::Error("error whilst marshalling eps management data");
          ex.Res().SetStatus(200);
          return;
        }
      }
      out += "\n";
      AppendIndented(out, 1);
      out += "}";
    }
    out += "\n]";
  }
  ex.Res().SetStatus(200);
  ex.Res().SetHeader("Content-Type", "application/json");
  ex.Res().SetBody(out);
}

// Each check and route lambda holds r by reference, so the Router must outlive the returned value.
// Routes are keyed by method and path.
monitoring::Management MakeManagement(Router& r) {
  monitoring::Management m;
  m.ServerName = RouterServerName();
  m.Pprof = args::GetPprof();
  m.Checks["nats"] = [&r](const httpserver::Request&) {
    std::shared_ptr<cnats::NatsHelper> nc = r.Nats();
    // Healthy only when a bus connection exists and reports itself connected.
    return nc != nullptr && nc->IsConnected();
  };
  m.Checks["any-endpoint"] = [&r](const httpserver::Request&) {
    for (const auto& [id, ep] : r.EndpointsCopy()) {
      if (ep->AnyProbeHealthy()) {
        return true;
      }
    }
    return false;
  };
  m.Checks["specific-endpoint"] = [&r](const httpserver::Request& req) {
    std::optional<std::string> d = QueryFirst(TargetQuery(req.Target()), "domain");
    return d && !d->empty() && AnyHealthyFor(r, *d);
  };
  m.Endpoints["GET /live"] = [&r](Exchange& ex) { MgmtHealthyHandler(r, ex); };
  m.Endpoints["GET /health"] = [&r](Exchange& ex) { MgmtHealthCheckHandler(r, ex); };
  m.Endpoints["GET /metrics"] = [&r](Exchange& ex) { MgmtMetricsHandler(r, ex); };
  m.Endpoints["GET /eps-utilization"] = [&r](Exchange& ex) { MgmtEndpointUtilization(r, ex); };
  return m;
}

void StartManagement(Router& r) {
  std::string addr = Sprintf("%s:%d", args::GetMgmtHost(), args::GetMgmtPort());
  log::InfoSync("Starting mgmt interface on (TLS: %v): %s", args::GetMgmtTLS(), addr);
  std::shared_ptr<boost::asio::ssl::context> tls;
  // TLS applies only when both the option is set and the router has a container. Otherwise tls
  // stays null and the server runs without TLS.
  if (args::GetMgmtTLS() && r.TLS()) {
    tls = r.TLS()->TLSConfig();
  }
  // The management server lives as long as the process: one thread of its own.
  std::thread([&r, addr, tls] {
    monitoring::Management m = MakeManagement(r);
    Error e = m.Serve(addr, tls);
    ExitServing(Sprintf("Failed to start management (no TLS) router interface, %v", e.Text()));
  }).detach();
}

void InstallCmdlineMasker() {
  // Hides the values of options marked hideValue, tells the masker which options are bool, and
  // hides passwords in any text through HidePassword.
  cdebug::SetCmdlineMasker([](std::vector<std::string> argv) {
    args::Options& o = args::Global();
    auto find = [&o](std::string_view name) { return o.Find("router", name); };
    return cdebug::MaskArguments(
        std::move(argv),
        [&](std::string_view n) {
          const args::Arg* a = find(n);
          return a != nullptr && a->hideValue;
        },
        [&](std::string_view n) {
          const args::Arg* a = find(n);
          return a != nullptr && a->getType() == "bool";
        },
        [](std::string_view t) { return cnats::HidePassword(t); });
  });
}

// A "monitoring" request gets the name, state, version, configuration, hostname, reload count,
// uptime and process data. Any other kind also gets tags, gRPC health, endpoints, rules and the
// name server.
ds::RouterDebug GetDebug(Router& r, std::string_view kind, std::string_view revision) {
  ds::RouterDebug d;
  d.Name = args::GetRouterName();
  d.State = ds::NodeStateText(r.GetState());
  d.Debug.Version = std::string(kRouterVersion);
  d.Debug.Revision = std::string(revision);
  d.QuorvexUID = r.GetUID();
  for (const auto& [section, values] : args::Global().GetFlagSettings("router")) {
    auto& m = d.Debug.Configuration[section];
    for (const auto& [k, v] : values) {
      m[k] = v;
    }
  }
  d.Debug.Hostname = r.Hostname();
  d.RuleReloads = r.RuleReloads();
  // Uptime fields are filled only when the router has a clock.
  if (Uptime* u = r.UptimeClock()) {
    auto [secs, started] = u->GetUptimeAndStarted();
    d.Debug.StartedTime = started;
    d.Debug.Uptime = std::to_string(secs);
  }
  if (kind != "monitoring") {
    d.StaticTags = r.StaticTags();
    d.GRPCHealth = r.getGRPCHealthStatus();
    std::string eps = "[";
    // Endpoints whose debug info fails to serialize are skipped. A comma is added once eps holds
    // more than "[".
    for (const auto& [id, ep] : r.EndpointsCopy()) {
      Result<std::string> j = ep->DebugInfo().ToJSON();
      if (!j.ok()) {
        continue;
      }
      eps += eps.size() > 1 ? "," : "";
      eps += *j;
    }
    d.Endpoints.text = eps + "]";
    // Exact and wildcard rules are merged into one sorted map. Wildcard keys get a "*." prefix so
    // they never collide with exact names.
    std::map<std::string, std::shared_ptr<Rule>> all;
    if (auto live = r.current()) {
      for (const auto& [name, rule] : live->rules) {
        all[name] = rule;
      }
      for (const auto& [name, rule] : live->wildcardRules) {
        all["*." + name] = rule;
      }
    }
    std::string rules = "{";
    for (const auto& [name, rule] : all) {
      std::string obj = rule->MarshalJSON();
      std::string util;
      std::string score;
      {
        // The read lock keeps both endpoint lists unchanged while they are walked.
        Rule::EndpointsReadLock held(*rule);
        for (const auto& ep : rule->Endpoints) {
          util += util.empty() ? "" : ",";
          AppendJSONString(util, EndpointName(*ep));
        }
        for (const auto& ep : rule->ScoreEndpoints) {
          score += score.empty() ? "" : ",";
          AppendJSONString(score, EndpointName(*ep));
        }
      }
      std::string dbg = "\"DebugEndpoints\":{\"score\":[";
      dbg += score;
      dbg += "],\"util\":[";
      dbg += util;
      dbg += "]}";
      // Splices DebugEndpoints before the closing brace: "{}" becomes "{\"DebugEndpoints\":…}" and
      // "{\"a\":1}" becomes "{\"a\":1,\"DebugEndpoints\":…}". Text not ending in "}" is replaced
      // by an object holding only DebugEndpoints.
      if (obj.size() >= 2 && obj.back() == '}') {
        obj.insert(obj.size() - 1, obj.size() > 2 ? "," + dbg : dbg);
      } else {
        obj = "{" + dbg + "}";
      }
      rules += rules.size() > 1 ? "," : "";
      AppendJSONString(rules, name);
      rules += ":" + obj;
    }
    d.RoutingRules.text = rules + "}";
    for (const auto& [id, name] : r.RouterTags()) {
      d.Tags[id] = name;
    }
    // The router's one configured name server is the only entry.
    d.NameServers[args::GetRouterNS()] = true;
  }
  cdebug::ProcessDebug(d.Debug, r.Nats().get());
  return d;
}

// ---- bus handlers of the router ----

void HandleDebugRequest(Router& r, const std::string& reply, const std::string& kind,
                        std::string_view revision) {
  log::Debug("%s got request for debug information.", kind);
  ds::RouterDebug d = GetDebug(r, kind, revision);
  std::shared_ptr<cnats::NatsHelper> conn = r.Nats();
  // Without a bus connection, the "not connected" error goes to the same error handler as a failed
  // publish, tagged "debug".
  Status st = conn ? conn->PublishGzip(reply, d) : Status(Error("not connected"));
  Router::HandleNatsError(st, {"debug"});
}

ManagementBusHandlers MakeManagementBusHandlers(std::string revision) {
  ManagementBusHandlers h;
  // The revision is moved into the debug handler once, and each request reuses it. Trace and
  // validate requests are forwarded unchanged.
  h.debug = [revision = std::move(revision)](Router& r, const std::string& reply,
                                             const std::string& kind) {
    HandleDebugRequest(r, reply, kind, revision);
  };
  h.trace = [](Router& r, const std::string& reply, ds::RouterTrace t) {
    HandleTraceRequest(r, reply, std::move(t));
  };
  h.validate = [](Router& r, const std::string& reply, ds::RoutingSet set) {
    HandleValidateRequest(r, reply, std::move(set));
  };
  return h;
}

}  // namespace helmix::reqrouter
