// The real router at fleet size, driven from outside (bench/fleet/run.sh starts nginx for the
// nodes and runs this once per case): tests/testing/system_rig starts a nats-server (default
// maximum payload), the fake Quorvex and the built corvane-router on the given CPUs; the fake
// Quorvex pushes a configuration of `agents` agents and `sets` routing sets of
// `domains-per-set` domains (`agents-per-set` agents each) gzipped, then one-set diffs. The
// agents are nginx's loopback addresses 127.10.<i/250>.<i%250+1>:<nginx-port>, probed on
// /plain (200, text) or /json (200, the health JSON).
//
// Figures, one "key: value" line each: the configuration's sizes; each deployment's time from
// the publication to the first redirect of a domain it adds (the live table, seen through the
// HTTP front end) and to the first heartbeat with its SHA; then, after a settling time, over a
// window of `rest-seconds`: the router's CPU (/proc/<pid>/stat), RSS, the probes' attempts and
// tick lateness (/metrics), the heartbeats Quorvex received (sizes, full reports, deltas); last,
// the allocator's figures from the debug report (and a heap profile when asked).
//
//   build/bench/fleet_driver --nginx-port P [--agents 1000] [--sets 1000] [--domains-per-set 10]
//     [--agents-per-set 1] [--health plain|json] [--interval-ms 2000] [--router-cpus 2,3,4,5]
//     [--diffs 5] [--diff-sets N] [--settle-seconds 20] [--rest-seconds 60] [--heap-profile FILE]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_router.h"
#include "pkg/cnats/gzip.h"
#include "pkg/cnats/subject.h"
#include "pkg/helpers/textfmt.h"
#include "tests/testing/system_rig.h"

namespace helmix::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  int nginxPort = 0;
  int agents = 1000;
  int sets = 1000;
  int domainsPerSet = 10;
  int agentsPerSet = 1;
  std::string health = "json";
  int intervalMs = 2000;
  std::vector<int> routerCPUs = {2, 3, 4, 5};
  int diffs = 5;
  int settleSeconds = 20;
  int restSeconds = 60;
  int diffSets = 1 << 30;   // how many different sets the diffs go round
  std::string heapProfile;  // when set, a heap profile of the router after the window goes here
  int pprofPort = 0;
};

std::vector<int> CPUList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

bool ParseArgs(int argc, char** argv, Args& a) {
  const std::map<std::string, int*> numbers = {
      {"--nginx-port", &a.nginxPort},
      {"--agents", &a.agents},
      {"--sets", &a.sets},
      {"--domains-per-set", &a.domainsPerSet},
      {"--agents-per-set", &a.agentsPerSet},
      {"--interval-ms", &a.intervalMs},
      {"--diffs", &a.diffs},
      {"--settle-seconds", &a.settleSeconds},
      {"--rest-seconds", &a.restSeconds},
      {"--diff-sets", &a.diffSets},
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (auto it = numbers.find(k); it != numbers.end()) {
      *it->second = std::atoi(v.c_str());
    } else if (k == "--health") {
      a.health = v;
    } else if (k == "--heap-profile") {
      a.heapProfile = v;
    } else if (k == "--router-cpus") {
      a.routerCPUs = CPUList(v);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      return false;
    }
  }
  return a.nginxPort > 0 && a.agents > 0 && a.sets > 0 && a.diffSets > 0 &&
         a.agentsPerSet <= a.agents && (a.health == "plain" || a.health == "json");
}

std::string NodeAddress(int i) { return Sprintf("127.10.%d.%d", i / 250, i % 250 + 1); }

std::string Domain(int set, int d) { return Sprintf("d%d.s%d.fleet.test", d, set); }

// The fleet's configuration; `added[s]` extra domains in set s (the diffs' additions).
class Fleet {
 public:
  Fleet(const Args& a, std::string uid) : a_(a), uid_(std::move(uid)), added_(a.sets, 0) {}

  ds::RoutingSet Set(int s) const {
    ds::RoutingSet rs;
    rs.CCLGroupID = s + 1;
    rs.Rule.ID = s + 1;
    rs.Rule.Name = Sprintf("rule%d", s);
    rs.Rule.HTTP = true;
    rs.Rule.DNS = true;
    rs.Rule.DNSNoOfReplies = 1;
    rs.Rule.LookupOrder.push_back("leastutilized");
    auto& hc = rs.Rule.HealthCheck;
    hc.HealthCheckMethod = "GET";
    hc.HealthCheckPath = a_.health == "json" ? "/json" : "/plain";
    hc.HealthCheckStatus = 200;
    hc.HealthCheckWindowSize = 6;
    hc.HealthCheckThreshold = 3;
    hc.HealthCheckStartHealthy = true;
    hc.HealthCheckInterval = ds::Duration{int64_t{a_.intervalMs} * 1'000'000};
    hc.HealthCheckTimeout = ds::Duration{2'000'000'000};
    const int domains = a_.domainsPerSet + added_[static_cast<size_t>(s)];
    for (int d = 0; d < domains; ++d) {
      ds::Domain dom;
      dom.FQDN = Domain(s, d);
      dom.ID = int64_t{s} * 1000 + d + 1;
      rs.Domains.push_back(dom);
    }
    for (int j = 0; j < a_.agentsPerSet; ++j) {
      rs.Agents.push_back((s * a_.agentsPerSet + j) % a_.agents + 1);
    }
    return rs;
  }

  ds::RoutingConfig Full(const std::string& sha) const {
    ds::RoutingConfig c = Base(sha);
    for (int s = 0; s < a_.sets; ++s) {
      c.RoutingSets.push_back(Set(s));
    }
    return c;
  }

  // A diff that adds one domain to set s: the domain's name and the configuration.
  std::pair<std::string, ds::RoutingConfig> AddDomain(int s, const std::string& sha) {
    std::string name = Domain(s, a_.domainsPerSet + added_[static_cast<size_t>(s)]);
    added_[static_cast<size_t>(s)]++;
    ds::RoutingConfig c = Base(sha);
    c.IsDiff = true;
    c.RoutingSets.push_back(Set(s));
    return {name, c};
  }

  int64_t Pairs() const { return int64_t{a_.sets} * a_.domainsPerSet * a_.agentsPerSet; }

 private:
  ds::RoutingConfig Base(const std::string& sha) const {
    ds::RoutingConfig c;
    c.SHA = sha;
    c.UID = uid_;
    for (int i = 0; i < a_.agents; ++i) {
      ds::Agent ag;
      ag.ID = i + 1;
      ag.Name = Sprintf("fleet-%d", i);
      ag.PrivateTokenID = 1000 + i;
      ag.Config.AgentID = ag.ID;
      ag.Config.BaseURL = Sprintf("http://%s:%d", NodeAddress(i), a_.nginxPort);
      ag.Config.IPv4 = NodeAddress(i);
      ag.Config.MaxMbpsHard = 100000;
      c.Agents.push_back(ag);
    }
    return c;
  }

  const Args& a_;
  std::string uid_;
  std::vector<int> added_;
};

int64_t ProcCPUTicks(pid_t pid) {
  std::ifstream f(Sprintf("/proc/%d/stat", pid));
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) {
    return -1;
  }
  std::istringstream in(all.substr(close + 2));
  std::string field;
  int64_t utime = 0;
  int64_t stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) {
      utime = std::atoll(field.c_str());
    } else if (i == 15) {
      stime = std::atoll(field.c_str());
    }
  }
  return utime + stime;
}

// The router's /metrics: the value of every sample line, keyed by the line up to its value.
std::map<std::string, double> Metrics(int port) {
  std::map<std::string, double> out;
  auto body = HttpGet(port, "/metrics");
  if (!body.ok()) {
    return out;
  }
  std::istringstream in(*body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    size_t sp = line.rfind(' ');
    if (sp != std::string::npos) {
      out[line.substr(0, sp)] = std::atof(line.c_str() + sp + 1);
    }
  }
  return out;
}

// The sum of the samples whose name starts with `prefix` and whose labels hold `label`.
double Sample(const std::map<std::string, double>& m, const std::string& prefix,
              const std::string& label = "") {
  double v = 0;
  for (const auto& [k, x] : m) {
    if (k.starts_with(prefix + "{") && k.find(label) != std::string::npos) {
      v += x;
    }
  }
  return v;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The UTC time of the router's log line holding `needle` ("LEVEL [YYYY-MM-DD HH:MM:SS.micros]
// ..."), or nothing.
std::optional<std::chrono::system_clock::time_point> LogTime(const std::string& log,
                                                             const std::string& needle) {
  size_t at = log.find(needle);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  size_t open = log.rfind('[', at);
  if (open == std::string::npos) {
    return std::nullopt;
  }
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(log.c_str() + open, "[%d-%d-%d %d:%d:%d.%d]", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

class Driver {
 public:
  Driver(SystemRig& rig, const Args& a) : rig_(rig), a_(a), fleet_(a, rig.UID()) {
    subject_ = cnats::New("router", rig.BusName())->RouterDeploy();
  }

  // Publishes `c` gzipped (encoded beforehand, so the clock runs from the publication), then
  // asks the HTTP front end for `host` until it redirects, and waits for the first heartbeat
  // with the SHA. False when either did not come within the limit.
  bool Deploy(const std::string& what, const ds::RoutingConfig& c, const std::string& host) {
    auto json = ds::ToJSON(c);
    auto gz = cnats::gzipData(*json);
    if (!gz.ok()) {
      return false;
    }
    const auto wall0 = std::chrono::system_clock::now();
    const auto t0 = Clock::now();
    if (Status s = rig_.Quorvex().Nats().PublishBody(subject_, {}, *gz); !s.ok()) {
      Figure(what + " publish", "failed: " + s.error().Text());
      return false;
    }
    (void)rig_.Quorvex().Nats().Flush();
    std::optional<Clock::time_point> live;
    int polls = 0;
    while (Clock::now() - t0 < std::chrono::seconds(120)) {
      auto r = rig_.Get(host);
      ++polls;
      if (r.ok() && r->status == 302) {
        live = Clock::now();
        break;
      }
      // A millisecond between asks: a long first deployment would otherwise leave tens of
      // thousands of closed connections to the one port waiting out TIME_WAIT.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto hb = rig_.Quorvex().WaitForHeartbeat(
        [&](const FakeQuorvex::Heartbeat& h) { return h.hb.SHA == c.SHA && h.received >= t0; },
        std::chrono::seconds(120));
    Figure(what + " body", Sprintf("%d bytes JSON, %d gzipped", static_cast<int64_t>(json->size()),
                                   static_cast<int64_t>(gz->size())));
    Figure(what + " to the live table",
           live ? Sprintf("%.1f ms (%d polls of %s)", Ms(*live - t0), polls, host) : "not seen");
    // The deployment's start as the router logs it: before it, the bus and the pump's wait.
    auto started =
        LogTime(rig_.Router().Output(), "updating router configuration with SHA: " + c.SHA + " ");
    if (started && live) {
      const double wait = Ms(*started - wall0);
      Figure(what + " publication to the deployment's start (router's log)",
             Sprintf("%.1f ms; from there to the live table %.1f ms", wait, Ms(*live - t0) - wait));
      if (c.IsDiff && hb) {
        fromStart_.push_back(Ms(*live - t0) - wait);
        fromStartAll_.push_back(Ms(hb->received - t0) - wait);
      }
    }
    Figure(what + " to the heartbeat with its SHA",
           hb ? Sprintf("%.1f ms (%d bytes%s)", Ms(hb->received - t0),
                        static_cast<int64_t>(hb->bytes), hb->gzipped ? ", gzipped" : "")
              : "not seen");
    if (live && hb && c.IsDiff) {
      live_.push_back(Ms(*live - t0));
      all_.push_back(Ms(hb->received - t0));
    }
    return live.has_value() && hb.has_value();
  }

  int Run() {
    const pid_t pid = rig_.ServingPid();
    Figure("case",
           Sprintf("%d agents, %d sets x %d domains, %d agents per set: %d domains, %d "
                   "probe pairs; %s nodes; probe interval %d ms",
                   a_.agents, a_.sets, a_.domainsPerSet, a_.agentsPerSet,
                   int64_t{a_.sets} * a_.domainsPerSet, fleet_.Pairs(), a_.health, a_.intervalMs));
    Figure("bus max payload", Sprintf("%d bytes", rig_.Quorvex().Nats().MaxPayload()));
    const int64_t rss0 = ProcStatus(pid, "VmRSS");
    Figure("RSS before the first deployment", Sprintf("%.1f MiB", rss0 / 1024.0));

    if (!Deploy("first deployment", fleet_.Full("fleet-full"), Domain(a_.sets - 1, 0))) {
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(a_.settleSeconds));
    Figure("RSS after the first deployment settled",
           Sprintf("%.1f MiB", ProcStatus(pid, "VmRSS") / 1024.0));
    for (int k = 0; k < a_.diffs; ++k) {
      // Each diff changes another set, or always the same one (--diff-sets 1).
      int s = (k % a_.diffSets * 397 + 11) % a_.sets;
      auto [host, diff] = fleet_.AddDomain(s, Sprintf("fleet-diff-%d", k));
      if (!Deploy(Sprintf("one-set diff %d", k), diff, host)) {
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    if (!live_.empty()) {
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      Figure("one-set diff, median",
             Sprintf("%.1f ms to the live table, %.1f ms in all", median(live_), median(all_)));
      if (!fromStart_.empty() && fromStartAll_.size() == fromStart_.size()) {
        Figure("one-set diff from the deployment's start, median",
               Sprintf("%.1f ms to the live table, %.1f ms in all", median(fromStart_),
                       median(fromStartAll_)));
      }
    }
    Figure("RSS after the diffs", Sprintf("%.1f MiB", ProcStatus(pid, "VmRSS") / 1024.0));

    std::this_thread::sleep_for(std::chrono::seconds(a_.settleSeconds));
    const size_t hb0 = rig_.Quorvex().Heartbeats().size();
    auto m0 = Metrics(rig_.MgmtPort());
    const int64_t cpu0 = ProcCPUTicks(pid);
    const auto t0 = Clock::now();
    std::string rss_samples;
    for (int left = a_.restSeconds; left > 0; left -= 10) {
      std::this_thread::sleep_for(std::chrono::seconds(std::min(left, 10)));
      rss_samples += Sprintf(" %.1f", ProcStatus(pid, "VmRSS") / 1024.0);
    }
    const int64_t cpu1 = ProcCPUTicks(pid);
    const auto t1 = Clock::now();
    auto m1 = Metrics(rig_.MgmtPort());
    const size_t hb1 = rig_.Quorvex().Heartbeats().size();
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    Figure("CPU over the window", Sprintf("%.3f cores (%.0f s)",
                                          static_cast<double>(cpu1 - cpu0) /
                                              static_cast<double>(sysconf(_SC_CLK_TCK)) / secs,
                                          secs));
    Figure("RSS every 10 s of the window, MiB", rss_samples);
    const int64_t rss = ProcStatus(pid, "VmRSS");
    Figure("RSS", Sprintf("%.1f MiB, threads %d; %.2f KiB per probe pair over the RSS before "
                          "the deployment",
                          rss / 1024.0, ProcStatus(pid, "Threads"),
                          static_cast<double>(rss - rss0) / static_cast<double>(fleet_.Pairs())));

    const double attempts =
        Sample(m1, "router_probe_attempts") - Sample(m0, "router_probe_attempts");
    const double ticks = Sample(m1, "router_probe_ticks") - Sample(m0, "router_probe_ticks");
    Figure("probe attempts", Sprintf("%.0f per second (due: %.0f)", attempts / secs,
                                     ProbesDue() * 1000.0 / a_.intervalMs));
    std::string late = Sprintf("%.0f ticks;", ticks);
    std::string p99 = "above every edge";
    std::vector<std::pair<double, std::string>> edges;
    for (const auto& [k, v] : m1) {
      size_t at = k.find("over=\"");
      if (k.starts_with("router_probe_ticks_late{") && at != std::string::npos) {
        std::string over = k.substr(at + 6, k.find('"', at + 6) - at - 6);
        edges.emplace_back(std::atof(over.c_str()), over);
      }
    }
    std::sort(edges.begin(), edges.end());
    for (auto it = edges.rbegin(); it != edges.rend(); ++it) {
      std::string label = "over=\"" + it->second + "\"";
      double n = Sample(m1, "router_probe_ticks_late", label) -
                 Sample(m0, "router_probe_ticks_late", label);
      late += Sprintf(" late over %s s: %.0f", it->second, n);
      if (ticks > 0 && n <= ticks / 100) {
        p99 = "below " + it->second + " s";
      }
    }
    Figure("probe ticks", late);
    Figure("probe tick lateness p99", p99);
    Figure(
        "probe ticks dropped, gate waits",
        Sprintf("%.0f, %.0f",
                Sample(m1, "router_probe_ticks_dropped") - Sample(m0, "router_probe_ticks_dropped"),
                Sample(m1, "router_probe_gate_waits") - Sample(m0, "router_probe_gate_waits")));
    Figure("reports gzipped / too large (heartbeat, whole run)",
           Sprintf("%.0f / %.0f", Sample(m1, "router_reports_gzipped", "report=\"heartbeat\""),
                   Sample(m1, "router_reports_too_large", "report=\"heartbeat\"")));
    Heartbeats(hb0, hb1);
    // Last: a debug report of a large router is itself a load (it is built whole).
    Figure("heap (debug report)", HeapFigures(rig_));
    if (!a_.heapProfile.empty()) {
      SaveHeapProfile(a_.pprofPort, a_.heapProfile);
    }
    return 0;
  }

 private:
  // Probes that run: one per pair, or one per endpoint once health-JSON nodes answered.
  double ProbesDue() const {
    return a_.health == "json" ? a_.agents : static_cast<double>(fleet_.Pairs());
  }

  // The heartbeats of the whole run, and those of the window [window, window_end).
  void Heartbeats(size_t window, size_t window_end) {
    auto all = rig_.Quorvex().Heartbeats();
    auto describe = [&](size_t from, size_t to, const std::string& what) {
      size_t n = 0, full = 0, deltas = 0, gz = 0, maxBytes = 0, sumBytes = 0, maxFull = 0;
      int64_t entries = 0;
      for (size_t i = from; i < to; ++i) {
        const auto& h = all[i];
        ++n;
        gz += h.gzipped ? 1 : 0;
        maxBytes = std::max(maxBytes, h.bytes);
        sumBytes += h.bytes;
        entries += static_cast<int64_t>(h.hb.RoutingHealth.size());
        if (h.hb.HealthFull) {
          ++full;
          maxFull = std::max(maxFull, h.hb.RoutingHealth.size());
        } else if (!h.hb.RoutingHealth.empty()) {
          ++deltas;
        }
      }
      Figure(what, Sprintf("%d heartbeats (%d gzipped), bytes max %d mean %d; %d full reports "
                           "(largest %d entries), %d deltas, %d health entries in all",
                           static_cast<int64_t>(n), static_cast<int64_t>(gz),
                           static_cast<int64_t>(maxBytes),
                           static_cast<int64_t>(n ? sumBytes / n : 0), static_cast<int64_t>(full),
                           static_cast<int64_t>(maxFull), static_cast<int64_t>(deltas), entries));
    };
    describe(0, all.size(), "heartbeats, whole run");
    describe(window, std::min(window_end, all.size()), "heartbeats, window");
    for (const auto& h : all) {
      if (h.hb.HealthFull && !h.hb.RoutingHealth.empty()) {
        Figure("largest full report received",
               Sprintf("%d entries in %d bytes%s", static_cast<int64_t>(h.hb.RoutingHealth.size()),
                       static_cast<int64_t>(h.bytes), h.gzipped ? " gzipped" : ""));
        break;
      }
    }
  }

  SystemRig& rig_;
  const Args& a_;
  Fleet fleet_;
  std::string subject_;
  std::vector<double> live_;
  std::vector<double> all_;
  std::vector<double> fromStart_;
  std::vector<double> fromStartAll_;
};

int Main(int argc, char** argv) {
  Args a;
  if (!ParseArgs(argc, argv, a)) {
    std::fprintf(stderr, "usage: see bench/fleet/fleet_driver.cc\n");
    return 2;
  }
  SystemRig::Options o = BusOnlyRouter(a.heapProfile, a.pprofPort);
  o.routerCPUs = a.routerCPUs;
  return RunWithRouter("fleet", o, [&](SystemRig& rig) { return Driver(rig, a).Run(); });
}

}  // namespace
}  // namespace helmix::testing

int main(int argc, char** argv) { return helmix::testing::Main(argc, argv); }
