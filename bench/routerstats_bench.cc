// Request counters: the cost of one Incr on the request path, alone and under contention.
#include <benchmark/benchmark.h>

#include "pkg/routerstats/routerstats.h"

namespace {

using helmix::routerstats::Counter;
using helmix::routerstats::Stats;

Stats& Shared() {
  static Stats* s = [] {
    auto* st = new Stats;
    std::map<std::string, int64_t> domains;
    std::set<int64_t> endpoints;
    for (int64_t i = 1; i <= 1000; ++i) {
      domains["d" + std::to_string(i)] = i;
      endpoints.insert(i);
    }
    st->Init("bench", domains, endpoints);
    return st;
  }();
  return *s;
}

// Every thread counts for the same domain and endpoint: the worst case for shared lines.
void BM_IncrSameDomain(benchmark::State& state) {
  Stats& s = Shared();
  for (auto _ : state) {
    s.Incr(7, 7, helmix::routerstats::Router_DNSSuccess);
  }
}
BENCHMARK(BM_IncrSameDomain)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Each thread counts for a domain and endpoint of its own, with a counter of its own.
void BM_IncrOwnDomain(benchmark::State& state) {
  Stats& s = Shared();
  int64_t id = 1 + state.thread_index() * 37;
  auto c = static_cast<Counter>(state.thread_index() % 37);
  for (auto _ : state) {
    s.Incr(id, id, c);
  }
}
BENCHMARK(BM_IncrOwnDomain)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// Global only (no domain, no endpoint).
void BM_IncrGlobalOnly(benchmark::State& state) {
  Stats& s = Shared();
  auto c = static_cast<Counter>(state.thread_index() % 37);
  for (auto _ : state) {
    s.Incr(0, 0, c);
  }
}
BENCHMARK(BM_IncrGlobalOnly)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
