// The logger's costs: a call below the level (must not allocate) and admitted warnings queued
// for a writer that writes to /dev/null, from one and from eight threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "pkg/log/log.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts every call of the replaced global operator new from all threads; relaxed order is enough
// because only totals before and after a run are compared.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Replacing the global operator new lets BM_BelowLevel count heap allocations; a zero-byte request
// asks malloc for one byte, and a failed malloc throws.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace helmix::log {
namespace {

void SetUp() {
  // The static initializer runs once per process, even when several benchmark threads call SetUp
  // at once.
  static bool once = [] {
    InitNewLogger(FdWriter(::open("/dev/null", O_WRONLY | O_CLOEXEC)), kWarning);
    SetHistoryBuffer(100, 300, kWarning);
    return true;
  }();
  (void)once;
}

void BM_BelowLevel(benchmark::State& state) {
  SetUp();
  // Debug is below kWarning, so every call in the loop is turned away.
  SetLogLevel(kWarning);
  std::string path = "/var/lib/router/routing_manifest.json";
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    Debug("probe of %q answered %d after %v", path, 200, 1.5);
  }
  // For example, 0 allocations over 1,000,000 iterations gives 0 allocs/op.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_allocs.load() - before) /
                                                   static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BelowLevel);

void BM_Warning(benchmark::State& state) {
  SetUp();
  SetLogLevel(kWarning);
  std::string path = "/var/lib/router/routing_manifest.json";
  for (auto _ : state) {
    Warning("cannot open %q: %v", path, "permission denied");
  }
}
// With eight threads, real time shows queueing throughput rather than summed CPU time.
BENCHMARK(BM_Warning)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace helmix::log

BENCHMARK_MAIN();
