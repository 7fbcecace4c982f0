// Option reads as request paths do them: a bool through its atomic copy, a text under the
// record's lock, with 1 to 8 threads and, in the last case, an override writer running.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "pkg/args/args.h"

namespace {

using helmix::args::Global;

void Parse() {
  static const bool parsed = [] {
    helmix::args::ParseEnv env;
    env.out = [](std::string_view) {};
    env.err = [](std::string_view) {};
    return Global().ParseFlags("router", {"-router-name=bench-router"}, env).ok();
  }();
  (void)parsed;
}

void BM_BoolAccessor(benchmark::State& state) {
  Parse();
  for (auto _ : state) {
    benchmark::DoNotOptimize(helmix::args::GetRouterRequestLog());
  }
}
BENCHMARK(BM_BoolAccessor)->ThreadRange(1, 8)->UseRealTime();

void BM_TextAccessor(benchmark::State& state) {
  Parse();
  for (auto _ : state) {
    benchmark::DoNotOptimize(helmix::args::GetRouterName());
  }
}
BENCHMARK(BM_TextAccessor)->ThreadRange(1, 8)->UseRealTime();

// Readers of soa-contact while another thread overrides it in a loop.
void BM_TextAccessorWhileOverridden(benchmark::State& state) {
  Parse();
  std::atomic<bool> stop{false};
  std::jthread writer;
  if (state.thread_index() == 0) {
    writer = std::jthread([&stop] {
      int i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Global().SetValForFlag(
            "soa-contact",
            helmix::args::Value::String(i++ % 2 == 0 ? "a.example.org" : "b.example.org"),
            "override", "router", 0);
      }
    });
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(helmix::args::GetRouterSOAContact());
  }
  stop = true;
}
BENCHMARK(BM_TextAccessorWhileOverridden)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
