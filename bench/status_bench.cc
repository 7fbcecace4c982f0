// Status reports at fleet scale: the collection of a router's health entries from real
// endpoints and probes (1,000 agents x 100 domains for 100,000 entries; full, nothing changed,
// 1% of the probes changed), the full report's JSON and gzip sizes against the bus's maximum
// payload and its signature, and the statistics record for 10,000 and 100,000 domains.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/cnats/gzip.h"
#include "pkg/ds/codec.h"
#include "pkg/ds/statsforeign.h"
#include "pkg/metrics/metrics.h"
#include "pkg/routerstats/routerstats.h"
#include "pkg/tokens/sign.h"
#include "pkg/tokens/tokens.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/health/healthprobewindow.h"

namespace helmix::reqrouter {

class RouterTestPeer {
 public:
  explicit RouterTestPeer(Router& r) : r_(r) {}
  void Collect(std::vector<ds::RoutingHealth> h) {
    MutexLock l(r_.hbMutex);
    r_.collectStatusFrom({"EU", "edge"}, {}, std::move(h));
  }
  routerStatusSnapshot Fields() {
    MutexLock l(r_.hbMutex);
    return r_.statusFields;
  }
  void SetFirst(uint32_t v) { r_.firstStatusUpdate.store(v); }
  void SetEndpoints(std::map<int64_t, std::shared_ptr<Endpoint>> eps) {
    WriteGuard g(r_.confMutex);
    r_.endpoints = std::move(eps);
  }
  // What a heartbeat runs: the collection from the router's endpoints and rules.
  void CollectLive() {
    MutexLock l(r_.hbMutex);
    r_.collectStatus();
  }

 private:
  Router& r_;
};

namespace {

// The nats-server default; the server allows at most 64 MiB.
constexpr int64_t kDefaultMaxPayload = 1 << 20;

// `n` entries: agents of 100 domains each, names and URLs of a realistic length.
std::vector<ds::RoutingHealth> Entries(int n) {
  std::vector<ds::RoutingHealth> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    int agent = i / 100;
    int domain = i % 100;
    ds::RoutingHealth h;
    h.AgentID = 1000 + agent;
    h.AgentName = "1" + std::to_string(1000 + agent) + "-cache-eu-west-" + std::to_string(agent);
    h.DomainID = 50000 + domain;
    h.DomainName = "video" + std::to_string(domain) + ".customer.example.com";
    h.Method = "GET";
    h.URL = "https://cache" + std::to_string(agent) + ".cdn.example.net/";
    h.ExpectedStatus = 200;
    h.WindowSize = 6;
    h.Healthy = 6;
    h.Threshold = 3;
    h.State = ds::NodeState::Running;
    // What differs from entry to entry on a real router: probe times, start times, and per
    // agent the utilization and score (gzip sizes depend on it).
    uint64_t mix = (static_cast<uint64_t>(i) + 1) * 0x9e3779b97f4a7c15ULL;
    mix ^= mix >> 29;
    h.AvgProbeTime = ds::Duration{5'000'000 + static_cast<int64_t>(mix % 45'000'000) / 1000 * 1000};
    h.UtilizationMbps = 800 + agent * 3.7;
    h.Score = 0.5 + static_cast<double>(agent % 50) / 100;
    h.Started = Time::FromUnixNano(1'700'000'000'000'000'000 +
                                   static_cast<int64_t>(mix % 1'000'000'000'000));
    out.push_back(std::move(h));
  }
  return out;
}

ds::Heartbeat FullHeartbeat(const routerStatusSnapshot& f) {
  ds::Heartbeat h;
  h.State = ds::NodeState::Running;
  h.UID = "2f1e8c9a-uid";
  h.Version = "7.6.0";
  h.SHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  h.HealthSHA = f.HealthSHA;
  h.StaticTags = f.StaticTags;
  h.RoutingHealth = f.RoutingHealth;
  h.HealthFull = true;
  return h;
}

// A router with `n` entries: n/100 endpoints with 100 per-domain probes each, built and
// started as a deployment makes them, with a one-hour interval (no attempt comes during the
// benchmark). Built once per size and shared by the benchmarks.
struct Fleet {
  std::unique_ptr<Router> router = std::make_unique<Router>(nullptr);
  std::vector<std::shared_ptr<Endpoint>> eps;
  std::vector<std::shared_ptr<HealthProbe>> probes;
};

std::map<int, std::unique_ptr<Fleet>>& Fleets() {
  static auto* fleets = new std::map<int, std::unique_ptr<Fleet>>();
  return *fleets;
}

// Stops every fleet's probes and frees the fleets while the process's pools still run.
void DropFleets() {
  for (auto& [n, f] : Fleets()) {
    for (auto& ep : f->eps) {
      ep->Stop();
    }
  }
  Fleets().clear();
}

Fleet& FleetOf(int n) {
  auto& f = Fleets()[n];
  if (f) {
    return *f;
  }
  f = std::make_unique<Fleet>();
  const int agents = n / 100;
  auto sets = std::make_shared<std::vector<ds::RoutingSet>>(1);
  ds::RoutingSet& rs = sets->front();
  for (int a = 0; a < agents; ++a) {
    rs.Agents.push_back(1000 + a);
  }
  for (int d = 0; d < 100; ++d) {
    ds::Domain dom;
    dom.ID = 50000 + d;
    dom.FQDN = "video" + std::to_string(d) + ".customer.example.com";
    rs.Domains.push_back(dom);
  }
  rs.Rule.HealthCheck.HealthCheckInterval = ds::Duration{3'600'000'000'000};
  rs.Rule.HealthCheck.HealthCheckWindowSize = 6;
  rs.Rule.HealthCheck.HealthCheckThreshold = 3;
  rs.Rule.HealthCheck.HealthCheckStartHealthy = true;
  Endpoint::RoutingSets shared = std::move(sets);
  std::map<int64_t, std::shared_ptr<Endpoint>> by_id;
  for (int a = 0; a < agents; ++a) {
    auto ep = Endpoint::Make();
    ds::AgentConfig cfg;
    cfg.BaseURL = "https://cache" + std::to_string(a) + ".cdn.example.net";
    cfg.IPv4 = "192.0.2.1";
    ep->Start("1" + std::to_string(1000 + a) + "-cache-eu-west-" + std::to_string(a), 1000 + a, cfg,
              {}, {}, false, f->router.get());
    ep->InitProbes(shared);
    for (const auto& [fqdn, probe] : ep->DomainProbesCopy()) {
      f->probes.push_back(probe);
    }
    by_id[1000 + a] = ep;
    f->eps.push_back(std::move(ep));
  }
  RouterTestPeer(*f->router).SetEndpoints(std::move(by_id));
  return *f;
}

// A full report read from every endpoint (a deployment, a status request, a new UID).
void BM_CollectFull(benchmark::State& state) {
  Fleet& f = FleetOf(static_cast<int>(state.range(0)));
  RouterTestPeer p(*f.router);
  for (auto _ : state) {
    p.SetFirst(1);
    p.CollectLive();
  }
}
BENCHMARK(BM_CollectFull)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The steady state: every heartbeat that collects and finds nothing changed.
void BM_CollectUnchanged(benchmark::State& state) {
  Fleet& f = FleetOf(static_cast<int>(state.range(0)));
  RouterTestPeer p(*f.router);
  p.SetFirst(1);
  p.CollectLive();
  for (auto _ : state) {
    p.CollectLive();
  }
}
BENCHMARK(BM_CollectUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// 1% of the probes, spread over the endpoints, took in a result since the last collection
// (every other one flips an entry between healthy counts, which is reported).
void BM_CollectOnePercentChanged(benchmark::State& state) {
  Fleet& f = FleetOf(static_cast<int>(state.range(0)));
  RouterTestPeer p(*f.router);
  p.SetFirst(1);
  p.CollectLive();
  const std::size_t n = f.probes.size();
  const std::size_t changed = n / 100;
  std::size_t round = 0;
  std::size_t reported = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < changed; ++i) {
      // A stride that visits every endpoint, a new offset each round.
      std::size_t at = (i * 100 + i % 100 + round) % n;
      f.probes[at]->Window()->Record((round + i) % 2 == 0, std::chrono::milliseconds(12));
    }
    ++round;
    state.ResumeTiming();
    p.CollectLive();
    reported += p.Fields().RoutingHealth.size();
  }
  state.counters["marked"] = static_cast<double>(changed);
  state.counters["reported"] =
      static_cast<double>(reported) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CollectOnePercentChanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FullReportJSON(benchmark::State& state) {
  Router r(nullptr);
  RouterTestPeer p(r);
  p.SetFirst(1);
  p.Collect(Entries(static_cast<int>(state.range(0))));
  ds::Heartbeat h = FullHeartbeat(p.Fields());
  std::string json;
  for (auto _ : state) {
    json = *ds::ToJSON(h);
    benchmark::DoNotOptimize(json);
  }
  const auto bytes = static_cast<double>(json.size());
  const auto gz = static_cast<double>(cnats::gzipData(json)->size());
  state.counters["bytes"] = bytes;
  state.counters["x_max_payload"] = bytes / kDefaultMaxPayload;
  state.counters["entries_per_MiB"] =
      static_cast<double>(state.range(0)) * kDefaultMaxPayload / bytes;
  state.counters["gzip_bytes"] = gz;
  state.counters["gzip_x_max_payload"] = gz / kDefaultMaxPayload;
  state.counters["gzip_entries_per_MiB"] =
      static_cast<double>(state.range(0)) * kDefaultMaxPayload / gz;
}
BENCHMARK(BM_FullReportJSON)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FullReportSign(benchmark::State& state) {
  Router r(nullptr);
  RouterTestPeer p(r);
  p.SetFirst(1);
  p.Collect(Entries(static_cast<int>(state.range(0))));
  ds::Heartbeat h = FullHeartbeat(p.Fields());
  auto key = tokens::DecodeUID(tokens::NewUID(7, tokens::TokenType::Private).value()).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tokens::SignMessage(key.private_key, key.id, h));
  }
}
BENCHMARK(BM_FullReportSign)->Arg(100000)->Unit(benchmark::kMillisecond);

// The statistics record: counters of 10,000 domains and 1,000 endpoints, every domain counted.
void BM_StatsJSON(benchmark::State& state) {
  const int domains = static_cast<int>(state.range(0));
  routerstats::Stats s;
  std::map<std::string, int64_t> names;
  std::set<int64_t> eps;
  for (int i = 1; i <= domains; ++i) {
    names["video" + std::to_string(i) + ".customer.example.com"] = i;
  }
  for (int64_t e = 1; e <= 1000; ++e) {
    eps.insert(e);
  }
  s.Init("router-eu-1", names, eps);
  for (int i = 1; i <= domains; ++i) {
    s.Incr(i, 1 + i % 1000, routerstats::Router_DNSSuccess);
    s.Incr(i, 1 + i % 1000, routerstats::Router_HTTPSuccess);
  }
  std::string json;
  for (auto _ : state) {
    ds::RouterStatDescr d;
    d.Stats = ds::MakeForeign(s.Load());
    d.CPU = ds::MakeForeign(metrics::CPUStats{});
    d.Memory = ds::MakeForeign(metrics::MemStats{});
    d.Network = ds::MakeForeign(metrics::NetStats{});
    json = *ds::ToJSON(d);
    benchmark::DoNotOptimize(json);
  }
  const auto bytes = static_cast<double>(json.size());
  const auto gz = static_cast<double>(cnats::gzipData(json)->size());
  state.counters["bytes"] = bytes;
  state.counters["x_max_payload"] = bytes / kDefaultMaxPayload;
  state.counters["gzip_bytes"] = gz;
  state.counters["gzip_x_max_payload"] = gz / kDefaultMaxPayload;
}
BENCHMARK(BM_StatsJSON)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace helmix::reqrouter

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  helmix::reqrouter::DropFleets();
  return 0;
}
