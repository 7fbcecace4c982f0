// GeoIP and CIDR look-ups on the request path.
//
// BM_GeoIPSelection/N: FindEndpoint with the lookup order "GeoIP" over N healthy endpoints at
// random positions, the client in a city database written by the MaxMind writer (position
// look-up, cached city name, one distance per endpoint, nearest first).
// BM_RawLookupPlusSort/N: the floor it is measured against: MMDB_lookup_sockaddr on the same
// file, the two coordinate reads, N distances from precomputed positions and a sort.
// BM_LookupIP and BM_RawLookup: the database look-up alone, ours and libmaxminddb's.
// BM_CidrLookup/N and BM_CidrLinearScan/N: the longest-prefix look-up in the trie against a
// scan of every prefix, over N random IPv4 prefixes (lengths 8 to 32).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pkg/cidr/cidr.h"
#include "pkg/log/log.h"
#include "pkg/mmdb/mmdb.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/rule.h"
#include "tests/testing/mmdb_writer.h"
#include "tests/testing/rule_rig.h"

namespace {

using helmix::reqrouter::FindEndpoint;

constexpr const char* kFQDN = "bench.example";
constexpr const char* kClient = "192.0.2.77";

struct GeoWorld {
  helmix::testing::TempDir dir;
  helmix::mmdb::Database db{helmix::mmdb::Database::Kind::kCity};
  std::vector<std::pair<double, double>> positions;  // of every endpoint made
  MMDB_s raw{};

  GeoWorld() {
    helmix::log::SetLogLevel(helmix::log::kError);
    helmix::testing::WriteDB(dir.File("src.mmdb"), "GeoLite2-City", helmix::testing::CityRecords());
    if (!db.Init(dir.File("src.mmdb"), dir.File("city.mmdb"), std::chrono::nanoseconds(0)).ok() ||
        MMDB_open(dir.File("city.mmdb").c_str(), MMDB_MODE_MMAP, &raw) != MMDB_SUCCESS) {
      std::fprintf(stderr, "cannot open the bench database\n");
      std::abort();
    }
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> lat(-60, 70);
    std::uniform_real_distribution<double> lon(-180, 180);
    for (int i = 0; i < 1000; ++i) {
      positions.emplace_back(lat(rng), lon(rng));
    }
  }
  ~GeoWorld() { MMDB_close(&raw); }

  // A rule of n healthy endpoints at the first n positions, GeoIP from the database.
  std::unique_ptr<helmix::testing::RuleRig> MakeRig(int n) {
    auto rig = std::make_unique<helmix::testing::RuleRig>(kFQDN);
    for (int i = 0; i < n; ++i) {
      helmix::testing::EndpointSpec spec;
      spec.id = i + 1;
      spec.name = std::to_string(i + 1);
      spec.lat = positions[i].first;
      spec.lon = positions[i].second;
      rig->Add(spec);
    }
    rig->router.geo = true;
    rig->router.lookupIP = [this](std::string_view ip) { return db.LookupIP(ip); };
    rig->rule->LookupOrderDetails = helmix::reqrouter::createLookupOrderDetails({"GeoIP"});
    return rig;
  }
};

GeoWorld& World() {
  static GeoWorld* w = new GeoWorld();
  return *w;
}

void BM_GeoIPSelection(benchmark::State& state) {
  GeoWorld& w = World();
  auto rig = w.MakeRig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto ep = FindEndpoint(kClient, "HTTP", *rig->rule, rig->router, /*trace=*/false, nullptr, 1);
    benchmark::DoNotOptimize(ep.Endpoints.data());
  }
}
BENCHMARK(BM_GeoIPSelection)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The client's position straight from libmaxminddb.
std::pair<double, double> RawPosition(MMDB_s& db, const sockaddr_in& sa) {
  int err = 0;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&db, reinterpret_cast<const sockaddr*>(&sa), &err);
  MMDB_entry_data_s lat{};
  MMDB_entry_data_s lon{};
  MMDB_get_value(&r.entry, &lat, "location", "latitude", nullptr);
  MMDB_get_value(&r.entry, &lon, "location", "longitude", nullptr);
  return {lat.double_value, lon.double_value};
}

void BM_RawLookupPlusSort(benchmark::State& state) {
  GeoWorld& w = World();
  const size_t n = static_cast<size_t>(state.range(0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, kClient, &sa.sin_addr);
  std::vector<std::pair<double, size_t>> noted;
  for (auto _ : state) {
    auto [lat, lon] = RawPosition(w.raw, sa);
    noted.clear();
    for (size_t i = 0; i < n; ++i) {
      noted.emplace_back(
          helmix::mmdb::Distance(lat, lon, w.positions[i].first, w.positions[i].second), i);
    }
    std::sort(noted.begin(), noted.end());
    benchmark::DoNotOptimize(noted.data());
  }
}
BENCHMARK(BM_RawLookupPlusSort)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// The database look-up alone: LookupIP (shared lock, position, city name from the cache)
// against the raw libmaxminddb look-up and coordinate reads.
void BM_LookupIP(benchmark::State& state) {
  GeoWorld& w = World();
  for (auto _ : state) {
    auto r = w.db.LookupIP(kClient);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LookupIP);

void BM_RawLookup(benchmark::State& state) {
  GeoWorld& w = World();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, kClient, &sa.sin_addr);
  for (auto _ : state) {
    auto [lat, lon] = RawPosition(w.raw, sa);
    benchmark::DoNotOptimize(lat + lon);
  }
}
BENCHMARK(BM_RawLookup);

struct Prefixes {
  std::vector<std::string> texts;
  std::vector<std::pair<uint32_t, int>> nets;  // network, length
  std::vector<std::string> probes;
};

Prefixes MakePrefixes(size_t n) {
  std::mt19937_64 rng(11);
  Prefixes p;
  for (size_t i = 0; i < n; ++i) {
    uint32_t a = static_cast<uint32_t>(rng());
    int len = 8 + static_cast<int>(rng() % 25);
    uint32_t mask = len == 32 ? UINT32_MAX : ~(UINT32_MAX >> len);
    a &= mask;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                  a & 255, len);
    p.texts.emplace_back(buf);
    p.nets.emplace_back(a, len);
  }
  // Half the probes fall inside a stored prefix, half anywhere.
  for (size_t i = 0; i < 1024; ++i) {
    uint32_t a = static_cast<uint32_t>(rng());
    if (i % 2 == 0) {
      auto [net, len] = p.nets[rng() % n];
      uint32_t host = len == 32 ? 0 : (a & (UINT32_MAX >> len));
      a = net | host;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                  a & 255);
    p.probes.emplace_back(buf);
  }
  return p;
}

void BM_CidrLookup(benchmark::State& state) {
  Prefixes p = MakePrefixes(static_cast<size_t>(state.range(0)));
  helmix::cidr::Storage s;
  for (const auto& t : p.texts) {
    (void)s.Insert(t);
  }
  size_t i = 0;
  for (auto _ : state) {
    auto m = s.Lookup(p.probes[i++ & 1023]);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CidrLookup)->Arg(10)->Arg(1000)->Arg(100000);

void BM_CidrLinearScan(benchmark::State& state) {
  Prefixes p = MakePrefixes(static_cast<size_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    uint32_t a = 0;
    inet_pton(AF_INET, p.probes[i++ & 1023].c_str(), &a);
    a = ntohl(a);
    int best = -1;
    size_t found = 0;
    for (size_t k = 0; k < p.nets.size(); ++k) {
      auto [net, len] = p.nets[k];
      uint32_t mask = len == 32 ? UINT32_MAX : ~(UINT32_MAX >> len);
      if ((a & mask) == net && len > best) {
        best = len;
        found = k;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_CidrLinearScan)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
