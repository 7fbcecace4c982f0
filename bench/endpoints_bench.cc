// Health probes on the event loop and the endpoint read paths.
//
// BM_ProbeFleet: 10,000 per-domain probes (1,000 endpoints x 10 domains) at a 1 s interval, and
// 100,000 (1,000 x 100) at 10 s, against fake cache nodes that run in a child process (so the
// figures below are the router side's alone): attempts per second and against the schedule, how
// evenly they spread over the interval, tick lateness, CPU, threads and memory per probe. The
// probes are built as a deployment builds them: one list of routing sets read by every
// endpoint, each set routed to 10 agents (each domain probed by 10 endpoints), staged in one
// start batch and committed.
// In the same run, a bare C client (blocking socket, connect, the probe's request bytes, read
// to the end, close) makes the same exchanges against the same nodes: its CPU per attempt is
// the floor the probes are compared with (bare_ratio = probe CPU per attempt / bare client's).
// BM_EndpointMemory: memory per endpoint without probes. BM_ProbeMemoryAtRest: memory per probe
// with no attempt in flight.
// BM_State / BM_WithState / BM_Healthy / BM_UtilizationHardOK: reader throughput from 1 and 8
// threads while 100 probes flip their endpoints' health every 10 ms.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "pkg/helpers/rlimit.h"
#include "pkg/log/log.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/health/healthprobe.h"
#include "tests/testing/fake_cache_node.h"

namespace {

using helmix::reqrouter::Endpoint;
using helmix::reqrouter::ProbeStats;

constexpr int64_t kMs = 1000000;

std::vector<uint16_t>& NodePorts() {
  static std::vector<uint16_t> ports;
  return ports;
}

uint16_t& FlipPort() {
  static uint16_t port = 0;
  return port;
}

double HeapKiB() { return static_cast<double>(mallinfo2().uordblks) / 1024.0; }

// A number field of /proc/self/status ("Threads:", "VmRSS:" in KiB); 0 when absent.
double StatusField(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) {
      return std::stod(line.substr(name.size()));
    }
  }
  return 0;
}

double RSSKiB() { return StatusField("VmRSS:"); }

long Threads() { return static_cast<long>(StatusField("Threads:")); }

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The name of domain `i`: of a length deployments have (longer than a short string holds in
// place), so that every copy of a name per probe shows on the heap.
std::string FQDN(int64_t i) { return "d" + std::to_string(i) + ".video.customer-example.net"; }

helmix::ds::RoutingSet Set(std::vector<int64_t> agents, int domains, helmix::ds::Duration interval,
                           int window, int threshold, int first_domain) {
  helmix::ds::RoutingSet rs;
  rs.Agents = agents;
  for (int d = 0; d < domains; ++d) {
    helmix::ds::Domain dom;
    dom.ID = first_domain + d;
    dom.FQDN = FQDN(first_domain + d);
    rs.Domains.push_back(dom);
  }
  rs.Rule.HealthCheck.HealthCheckInterval = interval;
  rs.Rule.HealthCheck.HealthCheckWindowSize = window;
  rs.Rule.HealthCheck.HealthCheckThreshold = threshold;
  rs.Rule.HealthCheck.HealthCheckTimeout = 2000 * kMs;
  return rs;
}

// The routing sets of a fleet as a deployment hands them to its endpoints: one list, each set
// routed to `agents_per` consecutive agents (IDs from 1) with `domains_per` domains of its own.
Endpoint::RoutingSets FleetSets(int endpoints, int agents_per, int domains_per,
                                helmix::ds::Duration interval) {
  auto sets = std::make_shared<std::vector<helmix::ds::RoutingSet>>();
  for (int first = 0; first < endpoints; first += agents_per) {
    std::vector<int64_t> agents;
    for (int a = first; a < std::min(endpoints, first + agents_per); ++a) {
      agents.push_back(a + 1);
    }
    const int set = first / agents_per;
    sets->push_back(Set(agents, domains_per, interval, 6, 3, set * domains_per));
  }
  return sets;
}

// The first domain that agent `id` serves in FleetSets.
std::string FirstFQDN(int64_t id, int agents_per, int domains_per) {
  return FQDN((id - 1) / agents_per * domains_per);
}

// Builds the probes of `sets` on `eps` as a deployment does: staged in one start batch (with
// the router's re-sort callback), then committed.
void DeployProbes(const std::vector<std::shared_ptr<Endpoint>>& eps,
                  const Endpoint::RoutingSets& sets) {
  {
    helmix::reqrouter::ProbeStartBatch batch;
    for (const auto& ep : eps) {
      ep->StageProbes(sets);
      ep->SetProbeSortFn([](int64_t id) { benchmark::DoNotOptimize(id); });
    }
  }
  for (const auto& ep : eps) {
    ep->CommitProbes();
  }
}

std::shared_ptr<Endpoint> MakeEndpoint(int64_t id, uint16_t port) {
  auto ep = Endpoint::Make();
  helmix::ds::AgentConfig cfg;
  cfg.BaseURL = "http://127.0.0.1:" + std::to_string(port);
  cfg.IPv4 = "192.0.2.1";
  cfg.MaxMbpsHard = 1000;
  ep->Start(std::to_string(id) + "-node", id, cfg, {}, {}, false, nullptr);
  return ep;
}

// One exchange as a bare C client makes it; false on any failure.
bool BareExchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buf[4096];
  std::size_t got = 0;
  ssize_t n;
  while (ok && (n = read(fd, buf, sizeof buf)) > 0) {
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return ok && got > 0;
}

// CPU microseconds per exchange of the bare client: 8 threads, `total` exchanges.
double BareClientUsPerAttempt(int total) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: d1.example\r\nUser-Agent: Corvane Request Router/7.6.0\r\n"
      "Connection: close\r\nAccept: application/vnd.router.healthcheck+json\r\n"
      "Accept-Encoding: gzip\r\n\r\n";
  std::atomic<int> next{0}, done{0};
  double cpu0 = CPUSeconds();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < total;) {
        if (BareExchange(NodePorts()[static_cast<std::size_t>(i) % NodePorts().size()], request)) {
          done.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  double cpu = CPUSeconds() - cpu0;
  return done.load() > 0 ? cpu * 1e6 / done.load() : 0;
}

void BM_ProbeFleet(benchmark::State& state) {
  const int endpoints = 1000, agents_per = 10;
  const int domains_per = static_cast<int>(state.range(0));
  const int64_t interval_ms = state.range(1);
  for (auto _ : state) {
    // Warm the shared pools first so that their threads are not counted as the probes'.
    helmix::SharedIoPool();
    helmix::SharedWorkerPool();
    long threads0 = Threads();
    double heap0 = HeapKiB();
    double rss0 = RSSKiB();
    // The routing sets are counted: a deployment holds them for its probes.
    auto sets = FleetSets(endpoints, agents_per, domains_per, interval_ms * kMs);
    double heap_sets = HeapKiB() - heap0;
    std::vector<std::shared_ptr<Endpoint>> eps;
    eps.reserve(endpoints);
    for (int i = 0; i < endpoints; ++i) {
      eps.push_back(
          MakeEndpoint(i + 1, NodePorts()[static_cast<std::size_t>(i) % NodePorts().size()]));
    }
    DeployProbes(eps, sets);
    double heap1 = HeapKiB();
    // Let the first ticks come (one to two intervals after the start), then measure two
    // intervals, at least 10 s, in slices of a tenth of the interval: the busiest slice against
    // the mean shows how evenly the probes spread over their interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * interval_ms + 1000));
    uint64_t a0 = ProbeStats().attempts.load();
    uint64_t late0[32];
    for (int b = 0; b < 32; ++b) {
      late0[b] = ProbeStats().lateUs[b].load();
    }
    double cpu0 = CPUSeconds();
    auto t0 = std::chrono::steady_clock::now();
    const int64_t slice_ms = interval_ms / 10;
    const int64_t slices = std::max<int64_t>(20, 10000 / slice_ms);
    uint64_t busiest = 0;
    uint64_t before = a0;
    for (int64_t i = 1; i <= slices; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(i * slice_ms));
      uint64_t now = ProbeStats().attempts.load();
      busiest = std::max(busiest, now - before);
      before = now;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CPUSeconds() - cpu0;
    uint64_t attempts = ProbeStats().attempts.load() - a0;
    uint64_t hist[32], total = 0;
    for (int b = 0; b < 32; ++b) {
      hist[b] = ProbeStats().lateUs[b].load() - late0[b];
      total += hist[b];
    }
    auto pct = [&](uint64_t p) {
      uint64_t seen = 0;
      for (int b = 0; b < 32; ++b) {
        seen += hist[b];
        if (seen * 100 >= total * p) {
          return static_cast<double>(1ULL << (b + 1)) / 1000.0;
        }
      }
      return 0.0;
    };
    double heap2 = HeapKiB();
    double rss2 = RSSKiB();
    long threads1 = Threads();
    int healthy = 0;
    for (auto& ep : eps) {
      healthy += ep->Healthy(FirstFQDN(ep->ID, agents_per, domains_per));
    }
    for (auto& ep : eps) {
      ep->Stop();
    }
    eps.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double bare_us = BareClientUsPerAttempt(20000);
    double probe_us = attempts > 0 ? cpu * 1e6 / static_cast<double>(attempts) : 0;
    state.counters["probe_cpu_us_per_attempt"] = probe_us;
    state.counters["bare_cpu_us_per_attempt"] = bare_us;
    state.counters["bare_ratio"] = bare_us > 0 ? probe_us / bare_us : 0;
    state.counters["attempts_per_s"] = static_cast<double>(attempts) / secs;
    state.counters["on_schedule"] =
        static_cast<double>(attempts) / (static_cast<double>(endpoints) * domains_per * secs *
                                         1000.0 / static_cast<double>(interval_ms));
    state.counters["busiest_tenth_vs_mean"] = attempts > 0 ? static_cast<double>(busiest) *
                                                                 static_cast<double>(slices) /
                                                                 static_cast<double>(attempts)
                                                           : 0;
    state.counters["p50_late_ms_below"] = pct(50);
    state.counters["p90_late_ms_below"] = pct(90);
    state.counters["p99_late_ms_below"] = pct(99);
    state.counters["cpu_pct_of_one_core"] = 100.0 * cpu / secs;
    state.counters["threads_before"] = static_cast<double>(threads0);
    state.counters["threads_with_probes"] = static_cast<double>(threads1);
    const double probes = static_cast<double>(endpoints) * domains_per;
    state.counters["heap_KiB_per_probe_built"] = (heap1 - heap0) / probes;
    state.counters["heap_KiB_per_probe_running"] = (heap2 - heap0) / probes;
    // The routing sets' share of those (each domain's record serves 10 probes).
    state.counters["heap_KiB_per_probe_sets"] = heap_sets / probes;
    // The resident set on glibc's allocator, for the allocator's own overhead against the heap.
    state.counters["rss_KiB_per_probe_running"] = (rss2 - rss0) / probes;
    state.counters["healthy_endpoints"] = healthy;
  }
}
// {domains per endpoint, interval in ms}: 10,000 probes at 1 s, 100,000 probes at 10 s.
BENCHMARK(BM_ProbeFleet)
    ->Args({10, 1000})
    ->Args({100, 10000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_EndpointMemory(benchmark::State& state) {
  for (auto _ : state) {
    double heap0 = HeapKiB();
    std::vector<std::shared_ptr<Endpoint>> eps;
    eps.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
      eps.push_back(MakeEndpoint(i + 1, 1));
    }
    state.counters["heap_KiB_per_endpoint"] = (HeapKiB() - heap0) / 10000.0;
  }
}
BENCHMARK(BM_EndpointMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Memory of 10,000 and 100,000 per-domain probes (1,000 endpoints x 10 or 100 domains) at
// rest: built as a deployment builds them, started and armed, with no attempt due (a one-hour
// interval), so the figure holds no buffers of attempts in flight. The routing sets (built
// before the count starts, as in BM_ProbeFleet) and the endpoints themselves are not counted.
void BM_ProbeMemoryAtRest(benchmark::State& state) {
  const int endpoints = 1000, agents_per = 10;
  const int domains_per = static_cast<int>(state.range(0));
  for (auto _ : state) {
    helmix::SharedIoPool();
    helmix::SharedWorkerPool();
    auto shared = FleetSets(endpoints, agents_per, domains_per, 3600000 * kMs);
    double heap0 = HeapKiB();
    std::vector<std::shared_ptr<Endpoint>> eps;
    eps.reserve(endpoints);
    for (int i = 0; i < endpoints; ++i) {
      eps.push_back(MakeEndpoint(i + 1, 1));
    }
    double heap1 = HeapKiB();
    DeployProbes(eps, shared);
    // Let the io threads arm every probe's timer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double heap2 = HeapKiB();
    for (auto& ep : eps) {
      ep->Stop();
    }
    state.counters["heap_KiB_per_endpoint"] = (heap1 - heap0) / endpoints;
    state.counters["heap_KiB_per_probe"] = (heap2 - heap1) / (endpoints * domains_per);
  }
}
BENCHMARK(BM_ProbeMemoryAtRest)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100 endpoints whose single-domain probes flip between 200 and 503 at every attempt (window 1,
// threshold 1), so health is republished about 10,000 times a second while readers read.
struct Readers {
  Readers() {
    for (int i = 0; i < 100; ++i) {
      auto ep = MakeEndpoint(i + 1, FlipPort());
      ep->InitProbes({Set({i + 1}, 1, 10 * kMs, 1, 1, i)});
      eps.push_back(std::move(ep));
      fqdns.push_back(FQDN(i));
    }
  }
  ~Readers() {
    for (auto& ep : eps) {
      ep->Stop();
    }
  }
  std::vector<std::shared_ptr<Endpoint>> eps;
  std::vector<std::string> fqdns;
};

Readers& SharedReaders() {
  static Readers r;
  return r;
}

void BM_State(benchmark::State& state) {
  auto& r = SharedReaders();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    auto s = r.eps[i++ % r.eps.size()]->State();
    benchmark::DoNotOptimize(s->Config.MaxMbpsHard);
  }
}
BENCHMARK(BM_State)->Threads(1)->Threads(8)->UseRealTime();

void BM_WithState(benchmark::State& state) {
  auto& r = SharedReaders();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    double v = r.eps[i++ % r.eps.size()]->WithState(
        [](const helmix::reqrouter::EpState& s) { return s.Config.MaxMbpsHard; });
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_WithState)->Threads(1)->Threads(8)->UseRealTime();

// All readers on one endpoint: the worst case for shared cache lines.
void BM_StateOneEndpoint(benchmark::State& state) {
  auto& r = SharedReaders();
  for (auto _ : state) {
    auto s = r.eps[0]->State();
    benchmark::DoNotOptimize(s->Config.MaxMbpsHard);
  }
}
BENCHMARK(BM_StateOneEndpoint)->Threads(1)->Threads(8)->UseRealTime();

// The peer: the same snapshot behind std::atomic<std::shared_ptr>, all readers on one pointer.
void BM_AtomicSharedPtrPeer(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const helmix::reqrouter::EpState>> ptr{
      SharedReaders().eps[0]->State()};
  for (auto _ : state) {
    auto s = ptr.load();
    benchmark::DoNotOptimize(s->Config.MaxMbpsHard);
  }
}
BENCHMARK(BM_AtomicSharedPtrPeer)->Threads(1)->Threads(8)->UseRealTime();

void BM_Healthy(benchmark::State& state) {
  auto& r = SharedReaders();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  int64_t healthy = 0;
  for (auto _ : state) {
    std::size_t k = i++ % r.eps.size();
    healthy += r.eps[k]->Healthy(r.fqdns[k]);
  }
  state.counters["healthy_share"] =
      benchmark::Counter(static_cast<double>(healthy), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Healthy)->Threads(1)->Threads(8)->UseRealTime();

void BM_HealthyOneEndpoint(benchmark::State& state) {
  auto& r = SharedReaders();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.eps[0]->Healthy(r.fqdns[0]));
  }
}
BENCHMARK(BM_HealthyOneEndpoint)->Threads(1)->Threads(8)->UseRealTime();

void BM_UtilizationHardOK(benchmark::State& state) {
  auto& r = SharedReaders();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.eps[i++ % r.eps.size()]->UtilizationHardOK());
  }
}
BENCHMARK(BM_UtilizationHardOK)->Threads(1)->Threads(8)->UseRealTime();

// The fake nodes' process: serves until its parent closes the pipe.
[[noreturn]] void ServeNodes(int ports_fd, int stop_fd) {
  helmix::log::InitNewLogger(helmix::log::FdWriter(2), helmix::log::kError);
  std::vector<std::unique_ptr<helmix::testing::FakeCacheNode>> nodes;
  std::string ports;
  for (int i = 0; i < 20; ++i) {
    nodes.push_back(std::make_unique<helmix::testing::FakeCacheNode>(
        helmix::testing::FakeCacheNode::Options{.ipv6 = false, .tls = false, .threads = 1}));
    ports += std::to_string(nodes.back()->Port()) + " ";
  }
  auto flip = std::make_unique<helmix::testing::FakeCacheNode>(
      helmix::testing::FakeCacheNode::Options{.ipv6 = false, .tls = false, .threads = 2});
  std::atomic<uint64_t> n{0};
  flip->SetHandler([&n](const helmix::testing::RecordedRequest&) {
    helmix::testing::FakeAnswer a;
    a.status = (n.fetch_add(1) % 2 == 0) ? 200 : 503;
    return a;
  });
  ports += std::to_string(flip->Port()) + "\n";
  if (write(ports_fd, ports.data(), ports.size()) < 0) {
    _exit(1);
  }
  close(ports_fd);
  char c;
  while (read(stop_fd, &c, 1) > 0) {
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto lim = helmix::RaiseNoFileLimit(); !lim.ok()) {
    std::fprintf(stderr, "%s\n", lim.error().Text().c_str());
  }

  int ports_pipe[2], stop_pipe[2];
  if (pipe(ports_pipe) != 0 || pipe(stop_pipe) != 0) {
    return 1;
  }
  pid_t child = fork();
  if (child == 0) {
    close(ports_pipe[0]);
    close(stop_pipe[1]);
    ServeNodes(ports_pipe[1], stop_pipe[0]);
  }
  close(ports_pipe[1]);
  close(stop_pipe[0]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(ports_pipe[0], buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<uint16_t> ports;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of(" \n", pos);
    if (end == std::string::npos || end == pos) {
      break;
    }
    ports.push_back(static_cast<uint16_t>(std::stoi(text.substr(pos, end - pos))));
    pos = end + 1;
  }
  if (ports.size() < 2) {
    return 1;
  }
  FlipPort() = ports.back();
  ports.pop_back();
  NodePorts() = ports;

  helmix::log::InitNewLogger(helmix::log::FdWriter(2), helmix::log::kError);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  close(stop_pipe[1]);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
