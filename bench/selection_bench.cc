// Endpoint selection: FindEndpoint per route kind over 1 to 1,000 endpoints on one rule, with
// debug information off and on, from 1 and 8 threads; the rule's endpoint lock against the
// pthread reader-writer lock; the decision history at a million entries.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>

#include "pkg/helpers/rwlock.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/eplock.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/history.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/rule_rig.h"

// Endpoint specs name only the fields that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace ds = helmix::ds;

using helmix::testing::EndpointSpec;
using helmix::testing::RuleRig;
namespace rr = helmix::reqrouter;

enum Kind { kLeastUtilized, kRandom, kScore, kGeoIP, kTags, kHistory };
const char* kKindNames[] = {"LeastUtilized", "Random", "Score", "GeoIP", "Tags:3", "History"};

// One rig per (kind, endpoints, debug), shared by every thread of a benchmark; never freed (the
// process ends with the benchmarks).
RuleRig& Rig(int kind, int n, bool debug) {
  static std::mutex mu;
  static auto* rigs = new std::map<std::tuple<int, int, bool>, RuleRig*>();
  std::lock_guard<std::mutex> g(mu);
  helmix::testing::LogCapture::Get();  // a writer for the log lines of the set-up
  auto& slot = (*rigs)[{kind, n, debug}];
  if (slot == nullptr) {
    auto* rig = new RuleRig("cdn.example", {3});
    std::mt19937 rng(n);
    for (int i = 1; i <= n; ++i) {
      // Every tenth endpoint unhealthy, every seventh over its hard limit.
      rig->Add({.id = i,
                .name = "node-" + std::to_string(i),
                .healthy = i % 10 != 1 || n == 1,
                .mbps = double(rng() % 1000),
                .score = double(rng() % 50),
                .limit = i % 7 == 0 ? 1.0 : 0.0,
                .lat = -60.0 + double(rng() % 120),
                .lon = -170.0 + double(rng() % 340),
                .tags = {i % 2 == 0 ? int64_t{3} : int64_t{4}}});
    }
    rig->router.geo = true;
    helmix::mmdb::GeoInfo at;
    at.Lat = 48.1;
    at.Lon = 11.6;
    at.City = "Munich";
    rig->router.lookupIP = [at](std::string_view) {
      return helmix::Result<helmix::mmdb::GeoInfo>(at);
    };
    ds::TagRoute tr;
    tr.ID = 3;
    tr.Subdecision = ds::Subdecision::Leastutilized;
    rig->tagRoutes.push_back(tr);
    rig->rule->RoutingRules.DebugHeaders = debug;
    rig->rule->RoutingRules.HistoryTTL = RuleRig::kHour;
    std::vector<std::string> order = {kKindNames[kind]};
    if (kind == kHistory) {
      order.push_back("LeastUtilized");
    }
    rig->Start(order);
    slot = rig;
  }
  return *slot;
}

void BM_FindEndpoint(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0));
  int n = static_cast<int>(state.range(1));
  bool debug = state.range(2) != 0;
  RuleRig& rig = Rig(kind, n, debug);
  // History: each thread is one client, so after its first request the history decides.
  std::string client = "192.0.2." + std::to_string(state.thread_index() + 1);
  int64_t found = 0;
  for (auto _ : state) {
    rr::MetaEndpoint m = rr::FindEndpoint(client, "HTTP", *rig.rule, rig.router, false, nullptr, 1);
    found += static_cast<int64_t>(m.Endpoints.size());
    benchmark::DoNotOptimize(m);
  }
  state.counters["found"] = benchmark::Counter(double(found), benchmark::Counter::kAvgIterations);
  state.SetLabel(std::string(kKindNames[kind]) + (debug ? " debug" : ""));
}

void SelectionArgs(benchmark::internal::Benchmark* b) {
  for (int kind : {kLeastUtilized, kRandom, kScore, kGeoIP, kTags, kHistory}) {
    for (int n : {1, 10, 100, 1000}) {
      for (int debug : {0, 1}) {
        b->Args({kind, n, debug});
      }
    }
  }
}
BENCHMARK(BM_FindEndpoint)->Apply(SelectionArgs)->Threads(1)->Threads(8)->UseRealTime();

// The lock a selection takes shared, from 1 and 8 threads: the pthread reader-writer lock
// against the rule's per-thread-slot lock.
template <typename Lock>
void BM_SharedLock(benchmark::State& state) {
  static Lock lock;
  for (auto _ : state) {
    lock.lock_shared();
    benchmark::ClobberMemory();
    lock.unlock_shared();
  }
}
BENCHMARK_TEMPLATE(BM_SharedLock, helmix::RWLock)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_SharedLock, rr::ShardedRWLock)->Threads(1)->Threads(8)->UseRealTime();

// A re-sort of the rule's lists (the throttled re-sort after heartbeats) over n endpoints.
void BM_SortEndpoints(benchmark::State& state) {
  RuleRig& rig = Rig(kLeastUtilized, static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    rig.rule->SortEndpoints();
  }
}
BENCHMARK(BM_SortEndpoints)->Arg(100)->Arg(1000);

// The history at a million entries: Exists on present keys and Add of refreshes and new keys.
std::shared_ptr<rr::History> BigHistory() {
  static auto* h = [] {
    auto* p = new std::shared_ptr<rr::History>(rr::History::Make());
    (*p)->Init(std::chrono::hours(1), std::chrono::hours(1), 3000000);
    auto ep = rr::Endpoint::Make();
    ep->InitShortLived("node-1", ds::AgentConfig{});
    rr::History::EndpointList eps = {ep};
    for (int i = 0; i < 1000000; ++i) {
      (*p)->Add("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                    std::to_string(i & 255),
                "DNS", eps);
    }
    return p;
  }();
  return *h;
}

std::string Key(uint32_t i) {
  i %= 1000000;
  return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

void BM_HistoryExists(benchmark::State& state) {
  auto h = BigHistory();
  std::mt19937 rng(state.thread_index());
  for (auto _ : state) {
    auto f = h->Exists(Key(rng()), "DNS");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_HistoryExists)->Threads(1)->Threads(8)->UseRealTime();

void BM_HistoryAdd(benchmark::State& state) {
  auto h = BigHistory();
  auto ep = rr::Endpoint::Make();
  ep->InitShortLived("node-2", ds::AgentConfig{});
  rr::History::EndpointList eps = {ep};
  std::mt19937 rng(state.thread_index() + 100);
  for (auto _ : state) {
    h->Add(Key(rng()), "DNS", eps);
  }
}
BENCHMARK(BM_HistoryAdd)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
