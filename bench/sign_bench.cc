// Signing a heartbeat: the canonical bytes of a full report with 5,000 health entries, and
// those bytes signed with Ed25519, as every heartbeat with a full report does.
#include <benchmark/benchmark.h>

#include "pkg/ds/reports.h"
#include "pkg/tokens/sign.h"

namespace {

// Builds the heartbeat from fixed values only, so each call gives the same 5,000 entries.
helmix::ds::Heartbeat FullHeartbeat() {
  helmix::ds::Heartbeat hb;
  hb.State = static_cast<helmix::ds::NodeState>(1);
  hb.UID = "5d0b6c9e-0a43-4d1c-9d0e-4f0e1a2b3c4d";
  hb.Version = "1.0.0";
  hb.Time = helmix::Time::FromUnix(1700000000, 123456789);
  hb.HealthFull = true;
  helmix::ds::List<helmix::ds::RoutingHealth> entries;
  for (int i = 0; i < 5000; ++i) {
    helmix::ds::RoutingHealth h;
    h.RouterID = 7;
    h.AgentID = 1000 + i % 500;
    h.AgentName = "agent-" + std::to_string(i % 500);
    h.DomainID = 1 + i / 500;
    h.DomainName = "d" + std::to_string(i / 500) + ".example.com";
    h.Method = "GET";
    h.URL = "http://10.0.0." + std::to_string(i % 250) + ":8080/health";
    h.ExpectedStatus = 200;
    h.WindowSize = 10;
    h.Healthy = 9;
    h.Threshold = 5;
    h.UtilizationMbps = 123.456 + i;
    h.Score = 0.25 * (i % 7);
    h.State = static_cast<helmix::ds::NodeState>(1);
    h.AvgProbeTime = helmix::ds::Duration(1500000 + i);
    h.Started = helmix::Time::FromUnix(1700000000 - i, 0);
    entries.push_back(std::move(h));
  }
  hb.RoutingHealth = std::move(entries);
  return hb;
}

void BM_HeartbeatToBytes(benchmark::State& state) {
  // Built before the loop, so only ToBytes is timed.
  auto hb = FullHeartbeat();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string b = helmix::ds::ToBytes(hb);
    bytes = b.size();
    benchmark::DoNotOptimize(b);
  }
  // Each iteration encodes the same heartbeat, so the last size stands for all.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HeartbeatToBytes)->Unit(benchmark::kMillisecond);

void BM_HeartbeatSignMessage(benchmark::State& state) {
  auto hb = FullHeartbeat();
  // The key is made once, outside the timed loop, from NewUID(300, Private) decoded with
  // DecodeUID.
  auto key =
      helmix::tokens::DecodeUID(*helmix::tokens::NewUID(300, helmix::tokens::TokenType::Private));
  for (auto _ : state) {
    // SignMessage is given the heartbeat itself; BM_Ed25519Over instead passes the ToBytes output
    // of the same heartbeat to SignBytes.
    std::string sig = helmix::tokens::SignMessage(key->private_key, key->id, hb);
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_HeartbeatSignMessage)->Unit(benchmark::kMillisecond);

// The signature alone over bytes of the same size, for comparison.
void BM_Ed25519Over(benchmark::State& state) {
  // Encoded once before the loop, so only SignBytes is timed.
  std::string bytes = helmix::ds::ToBytes(FullHeartbeat());
  auto key =
      helmix::tokens::DecodeUID(*helmix::tokens::NewUID(300, helmix::tokens::TokenType::Private));
  for (auto _ : state) {
    std::string sig = helmix::tokens::SignBytes(key->private_key, key->id, bytes);
    benchmark::DoNotOptimize(sig);
  }
}
// Milliseconds, like the two heartbeat benchmarks above, so the three read side by side.
BENCHMARK(BM_Ed25519Over)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
