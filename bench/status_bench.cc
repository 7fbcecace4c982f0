// Status reports at fleet scale: the full health report for 100,000 (agent, domain) entries
// (collection, JSON size against the bus's maximum payload, signature), the collection of a
// heartbeat in which nothing changed, and the statistics record for 10,000 domains.
#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/ds/codec.h"
#include "pkg/ds/statsforeign.h"
#include "pkg/metrics/metrics.h"
#include "pkg/routerstats/routerstats.h"
#include "pkg/tokens/sign.h"
#include "pkg/tokens/tokens.h"
#include "src/router/control/router.h"

namespace helmix::reqrouter {

class RouterTestPeer {
 public:
  explicit RouterTestPeer(Router& r) : r_(r) {}
  void Collect(std::vector<ds::RoutingHealth> h) {
    std::lock_guard l(r_.hbMutex);
    r_.collectStatusFrom({"EU", "edge"}, {}, std::move(h));
  }
  routerStatusSnapshot Fields() {
    std::lock_guard l(r_.hbMutex);
    return r_.statusFields;
  }
  void SetFirst(uint32_t v) { r_.firstStatusUpdate.store(v); }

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
    h.AvgProbeTime = ds::Duration{12'345'678};
    h.UtilizationMbps = 1234.5;
    h.Score = 0.75;
    h.Started = Time::FromUnixNano(1'700'000'000'123'456'789);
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

void BM_CollectFull(benchmark::State& state) {
  auto entries = Entries(static_cast<int>(state.range(0)));
  Router r(nullptr);
  RouterTestPeer p(r);
  for (auto _ : state) {
    p.SetFirst(1);
    p.Collect(entries);
  }
}
BENCHMARK(BM_CollectFull)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The steady state: every heartbeat that collects and finds nothing changed.
void BM_CollectUnchanged(benchmark::State& state) {
  auto entries = Entries(static_cast<int>(state.range(0)));
  Router r(nullptr);
  RouterTestPeer p(r);
  p.SetFirst(1);
  p.Collect(entries);
  for (auto _ : state) {
    p.Collect(entries);
  }
}
BENCHMARK(BM_CollectUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FullReportJSON(benchmark::State& state) {
  Router r(nullptr);
  RouterTestPeer p(r);
  p.SetFirst(1);
  p.Collect(Entries(static_cast<int>(state.range(0))));
  ds::Heartbeat h = FullHeartbeat(p.Fields());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto json = ds::ToJSON(h);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["x_max_payload"] = static_cast<double>(bytes) / kDefaultMaxPayload;
  state.counters["entries_per_MiB"] =
      static_cast<double>(state.range(0)) * kDefaultMaxPayload / static_cast<double>(bytes);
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
  std::size_t bytes = 0;
  for (auto _ : state) {
    ds::RouterStatDescr d;
    d.Stats = ds::MakeForeign(s.Load());
    d.CPU = ds::MakeForeign(metrics::CPUStats{});
    d.Memory = ds::MakeForeign(metrics::MemStats{});
    d.Network = ds::MakeForeign(metrics::NetStats{});
    auto json = ds::ToJSON(d);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["x_max_payload"] = static_cast<double>(bytes) / kDefaultMaxPayload;
}
BENCHMARK(BM_StatsJSON)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace helmix::reqrouter

BENCHMARK_MAIN();
