// Text forms: a typical log line through Sprintf (against fmt::format and snprintf of the same
// line) and the JSON float form (against std::to_chars shortest).
#include <benchmark/benchmark.h>
#define FMT_HEADER_ONLY 1  // the benchmarks do not link libfmt
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>

#include "pkg/helpers/duration.h"
#include "pkg/helpers/textfmt.h"

namespace {

// Builds the same log line as the fmt and snprintf benchmarks below, where %q stands in for the
// quoted path; each round makes a new std::string, so allocation is part of the measured time.
void BM_SprintfLogLine(benchmark::State& state) {
  const std::string host = "cache-17.example.net";
  const helmix::Error err("connection refused");
  for (auto _ : state) {
    std::string s = helmix::Sprintf("request %s %s %q failed after %d tries (%v): %v", host, "GET",
                                    "/health?x=1", 3, 2.5, err);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SprintfLogLine);

void BM_FmtLogLine(benchmark::State& state) {
  const std::string host = "cache-17.example.net";
  const std::string err = "connection refused";
  for (auto _ : state) {
    std::string s = fmt::format("request {} {} \"{}\" failed after {} tries ({}): {}", host, "GET",
                                "/health?x=1", 3, 2.5, err);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FmtLogLine);

void BM_SnprintfLogLine(benchmark::State& state) {
  const std::string host = "cache-17.example.net";
  const std::string err = "connection refused";
  // 256 bytes holds the whole formatted line, so n is its full length.
  char buf[256];
  for (auto _ : state) {
    const int n =
        std::snprintf(buf, sizeof(buf), "request %s %s \"%s\" failed after %d tries (%g): %s",
                      host.c_str(), "GET", "/health?x=1", 3, 2.5, err.c_str());
    // Copying into a std::string keeps the cost comparable with the two benchmarks that return
    // strings.
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_FormatFloatJSON(benchmark::State& state) {
  double v = 0.1;
  std::string out;
  for (auto _ : state) {
    out.clear();
    helmix::AppendFloatJSON(out, v);
    benchmark::DoNotOptimize(out);
    // Each round formats a different value: 0.1, 1.47, 2.84 and so on.
    v += 1.37;
  }
}
BENCHMARK(BM_FormatFloatJSON);

void BM_ToCharsShortest(benchmark::State& state) {
  double v = 0.1;
  char buf[64];
  for (auto _ : state) {
    // Called without a format, to_chars writes the shortest text that reads back as v; 64 bytes is
    // enough for any double.
    auto r = std::to_chars(buf, buf + sizeof(buf), v);
    benchmark::DoNotOptimize(r.ptr);
    v += 1.37;
  }
}
BENCHMARK(BM_ToCharsShortest);

void BM_FormatDuration(benchmark::State& state) {
  int64_t d = 1234567891;
  for (auto _ : state) {
    std::string s = helmix::FormatDuration(d);
    benchmark::DoNotOptimize(s);
    // Each round formats a new value.
    d += 7777;
  }
}
BENCHMARK(BM_FormatDuration);

}  // namespace

BENCHMARK_MAIN();
