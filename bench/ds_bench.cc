// The record layer on a large routing configuration: 5,000 agents, 500 routing sets of 20
// domains each, CIDR routes with 10,000 tag records. Decoding, encoding, and the digests a
// deployment computes (every RoutingSetSHA plus AgentsSHA), with the process's peak memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "pkg/ds/hashes.h"
#include "pkg/ds/records.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/gotime.h"

namespace helmix::ds {
namespace {

// Peak resident set of the process in MiB: on Linux ru_maxrss is in KiB, so it is divided by 1024.
// It is a high-water mark, so a later reading is never lower than an earlier one.
double PeakRSSMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Every record gets the same fixed timestamp, so the encoded text does not depend on the clock.
// next_id numbers domains and routes from one counter, so set s gets domains 21s+1 to 21s+20 and
// route 21s+21; set 0, for example, gets domains 1 to 20 and route 21.
RoutingConfig MakeConfig() {
  RoutingConfig c;
  const Time now = Time::FromUnix(1700000000, 123456789);
  c.Agents = List<Agent>::Empty();
  for (int i = 0; i < 5000; i++) {
    Agent a;
    a.ID = i + 1;
    a.Name = "agent-" + std::to_string(i);
    a.PrivateTokenID = 10000 + i;
    a.State = NodeState::Running;
    a.Mbps = 123.25 + i;
    a.CreatedAt = now;
    a.UpdatedAt = now;
    a.AgentVersion = "1.2.3";
    a.Config.AgentID = a.ID;
    a.Config.BaseURL = "https://node" + std::to_string(i) + ".example.net";
    a.Config.Latitude = 48.1 + i * 0.001;
    a.Config.Longitude = 11.5 - i * 0.001;
    // The last two octets come from i / 256 and i % 256, so agent 4999 gets 10.0.19.135.
    a.Config.IPv4 = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    a.Config.CorvanePort = 8080;
    // Tag IDs cycle through 1 to 50 across the agents.
    a.Tags = List<Tag>{Tag{i % 50 + 1, "tag" + std::to_string(i % 50), false, 1, now, now}};
    c.Agents.push_back(std::move(a));
  }
  c.RoutingSets = List<RoutingSet>::Empty();
  int64_t next_id = 1;
  int cidr_tags = 0;
  for (int s = 0; s < 500; s++) {
    RoutingSet set;
    set.CCLGroupID = s + 1;
    set.Rule.ID = s + 1;
    set.Rule.Name = "rule-" + std::to_string(s);
    set.Rule.DNS = set.Rule.HTTP = true;
    set.Rule.HealthCheck.HealthCheckPath = "/health";
    set.Rule.HealthCheck.HealthCheckInterval = 5000000000;
    set.Rule.LookupOrder = List<std::string>{"History", "CIDR", "GeoIP", "Random"};
    set.Domains = List<Domain>::Empty();
    for (int d = 0; d < 20; d++) {
      Domain dom;
      dom.ID = next_id++;
      dom.FQDN = "d" + std::to_string(d) + ".set" + std::to_string(s) + ".example.com";
      dom.CreatedAt = now;
      set.Domains.push_back(std::move(dom));
    }
    set.Agents = List<int64_t>::Empty();
    for (int a = 0; a < 10; a++) {
      // Set 499 gets agents 4991 to 5000, so the 500 sets together name each of the 5,000 agents
      // exactly once.
      set.Agents.push_back((s * 10 + a) % 5000 + 1);
    }
    CIDRRoute route;
    route.ID = next_id++;
    route.Name = "cidr-" + std::to_string(s);
    route.CIDRToTags = List<CIDRTag>::Empty();
    for (int t = 0; t < 20; t++, cidr_tags++) {
      CIDRTag tag;
      tag.CIDRRouteID = route.ID;
      tag.CIDR = "172." + std::to_string(cidr_tags / 256 % 256) + "." +
                 std::to_string(cidr_tags % 256) + ".0/24";
      tag.TagID = t % 50 + 1;
      tag.Weight = 10;
      tag.Tag = Tag{tag.TagID, "tag" + std::to_string(t % 50), false, 1, now, now};
      route.CIDRToTags.push_back(std::move(tag));
    }
    set.CIDRs = List<CIDRRoute>{route};
    c.RoutingSets.push_back(std::move(set));
  }
  return c;
}

// The function-local static builds the configuration once, on first use, and every benchmark
// shares it, so building it stays outside the timed loops.
const RoutingConfig& Config() {
  static const RoutingConfig c = MakeConfig();
  return c;
}

const std::string& ConfigJSON() {
  // The text that BM_DecodeConfig decodes is the encoding of this same configuration, built once
  // and kept.
  static const std::string json = *ToJSON(Config());
  return json;
}

void BM_DecodeConfig(benchmark::State& state) {
  const std::string& json = ConfigJSON();
  // This reading is taken after the shared configuration and text exist, so its gap to the final
  // peak is the decoding's own share.
  const double before = PeakRSSMiB();  // the configuration and its text, built once
  for (auto _ : state) {
    RoutingConfig c;
    Status st = FromJSON(json, c);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(c);
  }
  // Bytes processed are iterations times the text length, so the reported rate is JSON throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
  state.counters["json_MiB"] = static_cast<double>(json.size()) / (1 << 20);
  state.counters["rss_before_MiB"] = before;
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_DecodeConfig)->Unit(benchmark::kMillisecond);

void BM_EncodeConfig(benchmark::State& state) {
  const RoutingConfig& c = Config();
  size_t size = 0;
  for (auto _ : state) {
    Result<std::string> json = ToJSON(c);
    // The size from the last iteration feeds the bytes-per-second figure below the loop.
    size = json->size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_EncodeConfig)->Unit(benchmark::kMillisecond);

// One iteration is a full deployment's digests: 500 RoutingSetSHA calls and one AgentsSHA call.
void BM_DeploymentDigests(benchmark::State& state) {
  const RoutingConfig& c = Config();
  for (auto _ : state) {
    for (const RoutingSet& s : c.RoutingSets) {
      Result<std::string> d = RoutingSetSHA(s);
      benchmark::DoNotOptimize(d);
    }
    Result<std::string> a = AgentsSHA(c.Agents);
    benchmark::DoNotOptimize(a);
  }
  state.counters["peak_rss_MiB"] = PeakRSSMiB();
}
BENCHMARK(BM_DeploymentDigests)->Unit(benchmark::kMillisecond);

void BM_DecodeHeartbeat(benchmark::State& state) {
  // A fixed heartbeat text; each iteration decodes it into a fresh Heartbeat, so no state carries
  // over between iterations.
  const std::string json =
      R"({"State":1,"Mbps":812.5,"Score":0.93,"UID":"u-1","Version":"1.4.2","Signature":"S",)"
      R"("UptimeSeconds":86400,"Time":"2024-05-01T10:00:00.123456789Z","SHA":"abc",)"
      R"("ConfigSHA":"def","CorvaneState":"running","CorvaneVersion":"7.1"})";
  for (auto _ : state) {
    Heartbeat hb;
    Status st = FromJSON(json, hb);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_DecodeHeartbeat);

}  // namespace
}  // namespace helmix::ds

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
