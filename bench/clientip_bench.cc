// ResolveClientIP on the request path: a trusted peer with 1, 5 or 20 X-Forwarded-For entries
// (all but the first trusted, so the whole header is walked) against 1, 10 or 50 prefixes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/helpers/clientip.h"

namespace helmix {
namespace {

std::string PrefixesOf(int n) {
  std::string out = "10.0.0.0/8";
  for (int i = 1; i < n; i++) {
    // Disjoint prefixes of both families, so none covers another.
    if (i % 2 == 0) {
      out += ",172." + std::to_string(16 + i % 16) + "." + std::to_string(i) + ".0/24";
    } else {
      out += ",2001:db8:" + std::to_string(i) + "::/48";
    }
  }
  return out;
}

std::string HeaderOf(int entries) {
  std::string out = "198.51.100.4";
  for (int i = 1; i < entries; i++) {
    out += ", 10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  }
  return out;
}

void BM_ResolveClientIP(benchmark::State& state) {
  auto trusted = ParseTrustedProxyCIDRs(PrefixesOf(static_cast<int>(state.range(1))));
  if (!trusted.ok()) {
    state.SkipWithError(trusted.error().Text().c_str());
    return;
  }
  std::string xff = HeaderOf(static_cast<int>(state.range(0)));
  std::string peer = "10.0.0.1:52311";
  for (auto _ : state) {
    benchmark::DoNotOptimize(ResolveClientIP(peer, xff, *trusted));
  }
}
BENCHMARK(BM_ResolveClientIP)
    ->ArgsProduct({{1, 5, 20}, {1, 10, 50}})
    ->ArgNames({"xff", "prefixes"});

}  // namespace
}  // namespace helmix

BENCHMARK_MAIN();
