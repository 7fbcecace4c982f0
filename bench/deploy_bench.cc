// Deployment of a synthetic configuration: 1,000 agents, 1,000 routing sets of 10 domains each
// (10,000 domains), every set with an ASN, a CIDR (1,000 prefixes in all), a regular-expression
// and a geolocation route. Measures the decoding of the pushed JSON, the first deployment
// (build and swap, peak memory), a redeployment with one set changed (the other 999 reused),
// the live-table read of the request path, the redirector under wrk load with and without
// a deployment swapping every 100 ms, and deployments whose agents' hosts are looked up against
// a name server that never answers.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "pkg/args/args.h"
#include "pkg/httpserver/httpserver.h"
#include "src/router/control/router.h"
#include "src/router/frontend/httprouter.h"
#include "src/router/listen/tlscontainer.h"
#include "src/router/outbound/hostlookup.h"
#include "src/router/routerfrontend.h"
#include "tests/testing/fake_cache_node.h"

#ifdef HELMIX_BENCH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace helmix::reqrouter {
namespace {

constexpr int kAgents = 1000;
constexpr int kSets = 1000;
constexpr int kDomainsPerSet = 10;
constexpr int kAgentsPerSet = 10;

// The configuration; set s carries version[s] in its rule name, so bumping one entry changes
// exactly one set. Agents of set 0 (1..10) live at `served_base` when it is set.
ds::RoutingConfig Synthetic(const std::string& sha, const std::vector<int>& version,
                            const std::string& served_base = "") {
  ds::RoutingConfig c;
  c.SHA = sha;
  for (int a = 1; a <= kAgents; ++a) {
    ds::Agent ag;
    ag.ID = a;
    ag.Name = "node" + std::to_string(a);
    ag.PrivateTokenID = 1000 + a;
    ag.Config.BaseURL =
        !served_base.empty() && a <= kAgentsPerSet ? served_base : "http://127.0.0.1:9";
    ag.Config.IPv4 = "10." + std::to_string(a / 250) + "." + std::to_string(a % 250) + ".1";
    ds::Tag t;
    t.ID = a % 50 + 1;
    t.Name = "tag" + std::to_string(t.ID);
    ag.Tags.push_back(t);
    c.Agents.push_back(ag);
  }
  for (int s = 0; s < kSets; ++s) {
    ds::RoutingSet rs;
    rs.CCLGroupID = s + 1;
    rs.Rule.ID = s + 1;
    rs.Rule.Name = "rule" + std::to_string(s) + "-v" + std::to_string(version[s]);
    rs.Rule.HTTP = rs.Rule.DNS = true;
    rs.Rule.HealthCheck.HealthCheckStartHealthy = true;
    rs.Rule.HealthCheck.HealthCheckPath = "/health";
    for (const char* l : {"asn", "cidr", "regexp", "geolocation", "leastutilized"}) {
      rs.Rule.LookupOrder.push_back(l);
    }
    for (int d = 0; d < kDomainsPerSet; ++d) {
      ds::Domain dom;
      dom.ID = s * kDomainsPerSet + d + 1;
      dom.FQDN = "d" + std::to_string(d) + ".s" + std::to_string(s) + ".example.com";
      rs.Domains.push_back(dom);
    }
    for (int a = 0; a < kAgentsPerSet; ++a) {
      rs.Agents.push_back((s * kAgentsPerSet + a) % kAgents + 1);
    }
    auto tag_of = [&](int k) {
      ds::Tag t;
      t.ID = (s * kAgentsPerSet + k) % kAgents % 50 + 1;
      return t;
    };
    ds::ASNRoute asn;
    asn.ID = s + 1;
    asn.Subdecision = ds::Subdecision::Weight;
    for (int k = 0; k < 2; ++k) {
      ds::ASNTag e;
      e.ASN = 64500 + k;
      e.Weight = k + 1;
      e.Tag = tag_of(k);
      asn.ASNToTags.push_back(e);
    }
    rs.ASNs.push_back(asn);
    ds::CIDRRoute cidr;
    cidr.ID = s + 1;
    ds::CIDRTag ct;
    ct.CIDR = "10." + std::to_string(s / 250) + "." + std::to_string(s % 250) + ".0/24";
    ct.Tag = tag_of(1);
    cidr.CIDRToTags.push_back(ct);
    rs.CIDRs.push_back(cidr);
    ds::RegExpRoute re;
    re.ID = s + 1;
    ds::RegExpTag rt;
    rt.RegExp = "^Mozilla/5\\.0 .*s" + std::to_string(s) + "$";
    rt.Header = "User-Agent";
    rt.Tag = tag_of(2);
    re.RegExpToTags.push_back(rt);
    rs.RegExps.push_back(re);
    ds::GeolocationRoute geo;
    geo.ID = s + 1;
    ds::GeolocationTag gt;
    gt.GeonameID = 2643743 + s;
    gt.Tag = tag_of(3);
    geo.GeolocationToTags.push_back(gt);
    rs.Geolocations.push_back(geo);
    c.RoutingSets.push_back(rs);
  }
  return c;
}

ds::RoutingConfig Synthetic(const std::string& sha) {
  return Synthetic(sha, std::vector<int>(kSets, 0));
}

// A set-up router without a bus: deployments are driven by DoDeployment directly.
struct Rig {
  std::string dir;
  std::unique_ptr<Router> router;
  explicit Rig(bool dns_routing = false) {
    char tmpl[] = "/tmp/helmix-deploy-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    Status parsed = args::Global().ParseFlags(
        "router", {"-base-dir", dir, "-router-name", "bench", "-load-from-disk=false", "-log",
                   "error", "-nats-server", "nats://127.0.0.1:1",
                   dns_routing ? "-dns-routing=true" : "-dns-routing=false"});
    if (!parsed.ok()) {
      std::fprintf(stderr, "flags: %s\n", parsed.error().Text().c_str());
      std::exit(1);
    }
    router = std::make_unique<Router>(std::make_shared<TLSContainer>());
    router->KeepLoggerForTests();
    if (Status s = router->Setup(); !s.ok()) {
      std::fprintf(stderr, "setup: %s\n", s.error().Text().c_str());
      std::exit(1);
    }
  }
  ~Rig() {
    router.reset();
    std::filesystem::remove_all(dir);
  }
};

int64_t StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  int64_t kib = 0;
  const std::string fmt = std::string(field) + ": %ld kB";
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, fmt.c_str(), &kib) == 1) {
      break;
    }
  }
  if (f != nullptr) {
    std::fclose(f);
  }
  return kib;
}

// Bytes in use on the heap: tcmalloc's count when the benchmark runs on it (as the router does),
// else glibc's.
double HeapMiB() {
#ifdef HELMIX_BENCH_TCMALLOC
  size_t bytes = 0;
  MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes);
  return static_cast<double>(bytes) / (1 << 20);
#else
  return static_cast<double>(mallinfo2().uordblks) / (1 << 20);
#endif
}

// Deploys `c` and returns the time until the new table is live (the swap), in ms; the whole
// call (with the stored manifest and the heartbeat) goes to *totalMs.
double DeployTimed(Router& r, ds::RoutingConfig c, double* total_ms) {
  const Routing* before = r.current().get();
  std::atomic<bool> done{false};
  std::atomic<int64_t> live_at{0};
  auto start = std::chrono::steady_clock::now();
  std::thread watch([&] {
    while (!done.load()) {
      if (r.current().get() != before) {
        live_at.store((std::chrono::steady_clock::now() - start).count());
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  r.DoDeployment(std::move(c), true);
  auto total = std::chrono::steady_clock::now() - start;
  done.store(true);
  watch.join();
  *total_ms = std::chrono::duration<double, std::milli>(total).count();
  int64_t live = live_at.load();
  return live == 0 ? *total_ms : static_cast<double>(live) / 1e6;
}

void BM_DecodeConfig(benchmark::State& state) {
  auto json = ds::ToJSON(Synthetic("decode"));
  if (!json.ok()) {
    state.SkipWithError("encode failed");
    return;
  }
  for (auto _ : state) {
    ds::RoutingConfig c;
    Status s = ds::FromJSON(json.value(), c);
    benchmark::DoNotOptimize(s);
  }
  state.counters["json_MiB"] = static_cast<double>(json->size()) / (1 << 20);
}
BENCHMARK(BM_DecodeConfig)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstDeployment(benchmark::State& state) {
  double live = 0;
  double total = 0;
  double heap = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<Rig>();
    ds::RoutingConfig c = Synthetic("full" + std::to_string(n++));
    const double heap_before = HeapMiB();
    state.ResumeTiming();
    double t = 0;
    live += DeployTimed(*rig->router, std::move(c), &t);
    total += t;
    state.PauseTiming();
    heap += HeapMiB() - heap_before;
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["to_live_ms"] = live / n;
  state.counters["total_ms"] = total / n;
  state.counters["heap_MiB"] = heap / n;
  state.counters["peak_rss_MiB"] = static_cast<double>(StatusKiB("VmHWM")) / 1024;
}
BENCHMARK(BM_FirstDeployment)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneSetChanged(benchmark::State& state) {
  Rig rig;
  std::vector<int> version(kSets, 0);
  double t = 0;
  // Twice with the same agents, so the set hashes are recorded for reuse.
  DeployTimed(*rig.router, Synthetic("base-a", version), &t);
  DeployTimed(*rig.router, Synthetic("base-b", version), &t);
  double live = 0;
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++version[(n * 337) % kSets];
    ds::RoutingConfig c = Synthetic("one" + std::to_string(n++), version);
    state.ResumeTiming();
    live += DeployTimed(*rig.router, std::move(c), &t);
    total += t;
  }
  state.counters["to_live_ms"] = live / n;
  state.counters["total_ms"] = total / n;
  state.counters["reloads"] = static_cast<double>(rig.router->RuleReloads());
}
BENCHMARK(BM_OneSetChanged)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveTableRead(benchmark::State& state) {
  static Rig* rig = [] {
    auto* r = new Rig();
    r->router->DoDeployment(Synthetic("read"), true);
    return r;
  }();
  for (auto _ : state) {
    auto live = rig->router->current();
    benchmark::DoNotOptimize(live->rules.find("d3.s500.example.com"));
  }
}
BENCHMARK(BM_LiveTableRead)->Threads(1)->Threads(8)->UseRealTime();

// Deployments with DNS routing on of the configuration above and 1,000 more agents without
// addresses, so that each of their hosts is looked up, against a name server that never answers
// (a loopback UDP socket that reads nothing): the first deployment and the next one, each in
// all. No routing set uses those agents, so no probe asks the system's resolver for them.
void BM_SilentResolver(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    state.SkipWithError("no loopback UDP socket");
    return;
  }
  SetResolverServers("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto unaddressed = [](const std::string& sha) {
    ds::RoutingConfig c = Synthetic(sha);
    for (int k = 1; k <= kAgents; ++k) {
      ds::Agent ag;
      ag.ID = 2 * kAgents + k;
      ag.Name = "spare" + std::to_string(k);
      ag.PrivateTokenID = 3 * kAgents + k;
      ag.Config.BaseURL = "http://" + ag.Name + ".fleet.test:8080";
      c.Agents.push_back(ag);
    }
    return c;
  };
  double first = 0;
  double next = 0;
  for (auto _ : state) {
    Rig rig(true);
    DeployTimed(*rig.router, unaddressed("silent-a"), &first);
    DeployTimed(*rig.router, unaddressed("silent-b"), &next);
  }
  state.counters["first_ms"] = first;
  state.counters["next_ms"] = next;
  SetResolverServers("");
  close(fd);
}
BENCHMARK(BM_SilentResolver)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What wrk reports of one run.
struct WrkFigures {
  double p50us = 0;
  double p99us = 0;
  double requests = 0;
  double errors = 0;  // answers other than 2xx/3xx, and socket errors
  std::string text;
};

double ToMicros(const std::string& v, const std::string& unit) {
  double x = std::stod(v);
  if (unit == "ms") {
    return x * 1e3;
  }
  if (unit == "s") {
    return x * 1e6;
  }
  return x;  // "us"
}

WrkFigures RunWrk(int port, const std::string& host, int seconds) {
  WrkFigures out;
  std::string cmd = "wrk -t2 -c32 -d" + std::to_string(seconds) + "s --latency -H 'Host: " + host +
                    "' http://127.0.0.1:" + std::to_string(port) + "/video.mp4 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) {
    out.text += buf;
  }
  pclose(p);
  std::smatch m;
  static const std::regex p50(R"(50%\s+([0-9.]+)(us|ms|s))");
  static const std::regex p99(R"(99%\s+([0-9.]+)(us|ms|s))");
  static const std::regex total(R"((\d+) requests in)");
  static const std::regex non23(R"(Non-2xx or 3xx responses: (\d+))");
  static const std::regex sock(
      R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))");
  if (std::regex_search(out.text, m, p50)) {
    out.p50us = ToMicros(m[1], m[2]);
  }
  if (std::regex_search(out.text, m, p99)) {
    out.p99us = ToMicros(m[1], m[2]);
  }
  if (std::regex_search(out.text, m, total)) {
    out.requests = std::stod(m[1]);
  }
  if (std::regex_search(out.text, m, non23)) {
    out.errors += std::stod(m[1]);
  }
  if (std::regex_search(out.text, m, sock)) {
    for (int i = 1; i <= 4; ++i) {
      out.errors += std::stod(m[i]);
    }
  }
  return out;
}

// The redirector on the router's live table under wrk, first without deployments, then with a
// one-set redeployment every 100 ms that alternates between the set of the requested domain
// (its rule is rebuilt and handed over) and another set.
void BM_ServeWhileSwapping(benchmark::State& state) {
  testing::FakeCacheNode node;
  testing::FakeAnswer ok;
  ok.body = "ok";
  node.SetAnswer(ok);
  Rig rig;
  std::vector<int> version(kSets, 0);
  rig.router->DoDeployment(Synthetic("serve-a", version, node.BaseURL()), true);
  rig.router->DoDeployment(Synthetic("serve-b", version, node.BaseURL()), true);
  httpserver::Loops loops(2);
  RouterFrontEnd fe(*rig.router);
  HTTPRouter http(fe, HTTPOptions::FromArgs());
  httpserver::Options o;
  o.address = "127.0.0.1:0";
  o.handler = [&](httpserver::Exchange& ex) { http.Handle(ex); };
  auto server = httpserver::Server::Listen(std::move(o), loops);
  if (!server.ok()) {
    state.SkipWithError(server.error().Text().c_str());
    return;
  }
  (*server)->Serve();
  const std::string host = "d3.s0.example.com";
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    WrkFigures quiet = RunWrk((*server)->Port(), host, seconds);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    double worst_ms = 0;
    std::thread deployer([&] {
      int n = 0;
      while (!stop.load()) {
        ++version[n % 2 == 0 ? 0 : 500];
        double t = 0;
        double live = DeployTimed(
            *rig.router, Synthetic("swap" + std::to_string(n++), version, node.BaseURL()), &t);
        worst_ms = std::max(worst_ms, live);
        ++swaps;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    WrkFigures busy = RunWrk((*server)->Port(), host, seconds);
    stop.store(true);
    deployer.join();
    state.counters["quiet_p50_us"] = quiet.p50us;
    state.counters["quiet_p99_us"] = quiet.p99us;
    state.counters["quiet_errors"] = quiet.errors;
    state.counters["swap_p50_us"] = busy.p50us;
    state.counters["swap_p99_us"] = busy.p99us;
    state.counters["swap_errors"] = busy.errors;
    state.counters["swap_requests"] = busy.requests;
    state.counters["swaps"] = swaps.load();
    state.counters["p99_ratio"] = quiet.p99us > 0 ? busy.p99us / quiet.p99us : 0;
    state.counters["worst_to_live_ms"] = worst_ms;
    if (quiet.requests == 0 || busy.requests == 0 || quiet.errors > 0 || busy.errors > 0) {
      std::fprintf(stderr, "%s\n%s\n", quiet.text.c_str(), busy.text.c_str());
    }
  }
  (*server)->Stop();
  loops.Stop();
}
BENCHMARK(BM_ServeWhileSwapping)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace helmix::reqrouter

BENCHMARK_MAIN();
