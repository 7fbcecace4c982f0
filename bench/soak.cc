// The soak run: the whole system on loopback (tests/testing/system_rig: nats-server, the fake
// Quorvex, six fake cache nodes, the corvane-router binary, PowerDNS) for a bounded time while
// agents churn (join, leave, rename, change utilization, fail and recover), configurations and
// diffs cycle, ACME challenges come and go, and a steady redirect and DNS load runs. Every
// sample period it prints one row of the router's figures; nothing may grow without bound.
//
//   build/bench/soak [minutes (30)] [sample seconds (60)]      (bench/soak.sh runs it nice'd)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cnats/subject.h"
#include "pkg/helpers/textfmt.h"
#include "tests/testing/system_rig.h"

namespace helmix::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kNodes = 6;
constexpr int kAcmeNames = 20;

struct Counts {
  std::atomic<int64_t> http{0};
  std::atomic<int64_t> httpErrors{0};
  std::atomic<int64_t> dns{0};
  std::atomic<int64_t> dnsErrors{0};
  std::atomic<int64_t> digs{0};
  std::atomic<int64_t> digErrors{0};
};

int64_t OpenFDs(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it(Sprintf("/proc/%d/fd", pid), ec);
  if (ec) {
    return -1;
  }
  int64_t n = 0;
  for (const auto& e : it) {
    (void)e;
    ++n;
  }
  return n;
}

int64_t Occurrences(const std::string& text, const std::string& needle) {
  int64_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

std::string AcmeDomain(int k) { return Sprintf("_acme-challenge.acme%d.example.com", k); }

class Soak {
 public:
  explicit Soak(SystemRig& rig) : rig_(rig), rng_(42) {}

  // A configuration: www (history, then least utilized) and geo over the members, plus the
  // extra sets cycled by diffs; member i answers under its current name.
  ds::RoutingConfig Full() {
    std::vector<int> members;
    for (int i = 0; i < kNodes; ++i) {
      if (member_[i]) {
        members.push_back(i);
      }
    }
    std::vector<SetSpec> sets = {
        {1, {"www.example.com"}, members, {"history", "leastutilized"}},
        {2, {"geo.example.com", "*.wild.example.com"}, members, {"leastutilized"}},
    };
    for (int g : extra_) {
      sets.push_back({g, {Sprintf("extra%d.example.com", g)}, members, {"leastutilized"}});
    }
    ds::RoutingConfig c = rig_.Config(Sprintf("soak-%d", ++serial_), sets);
    c.RoutingSets[0].Rule.HistoryTTL = ds::Duration{20'000'000'000};
    for (auto& a : c.Agents) {
      a.Name = Sprintf("%s-r%d", a.Name, renames_[a.ID - 1]);
    }
    return c;
  }

  void Deploy(const ds::RoutingConfig& c) {
    if (!rig_.Quorvex().Deploy(rig_.BusName(), c, serial_ % 2 == 0).ok()) {
      std::fprintf(stderr, "deploy %s failed to publish\n", c.SHA.c_str());
    }
    deploys_++;
  }

  // One step of the churn, every second.
  void Tick(int64_t second) {
    // Utilization changes: one agent every second.
    int who = static_cast<int>(rng_() % kNodes);
    (void)rig_.SetUtilization(who, static_cast<double>(rng_() % 1000));
    // A node fails for a while, then recovers.
    if (second % 45 == 10) {
      failing_ = static_cast<int>(rng_() % kNodes);
      rig_.SetHealth(failing_, NodeHealth::Failing);
    }
    if (second % 45 == 30 && failing_ >= 0) {
      rig_.SetHealth(failing_, NodeHealth::Healthy);
      failing_ = -1;
    }
    // Configurations: a full one every 20 s (an agent joins or leaves, or is renamed), a diff
    // adding or removing an extra set every 20 s in between.
    if (second % 20 == 0) {
      int i = static_cast<int>(rng_() % kNodes);
      int members = 0;
      for (bool m : member_) {
        members += m ? 1 : 0;
      }
      if (rng_() % 3 == 0) {
        renames_[i]++;
      } else if (!member_[i] || members > 2) {
        member_[i] = !member_[i];
      }
      Deploy(Full());
    } else if (second % 20 == 10) {
      bool remove = !extra_.empty() && (extra_.size() >= 5 || rng_() % 2 == 0);
      int gone = 0;
      if (remove) {
        gone = extra_.front();
        extra_.pop_front();
      } else {
        extra_.push_back(100 + nextExtra_++);
      }
      ds::RoutingConfig d = Full();
      d.IsDiff = true;
      if (remove) {
        d.RoutingSets = {};
        d.RemovedCCLGroupIDs.push_back(gone);
      } else {
        d.RoutingSets = {d.RoutingSets.back()};
      }
      Deploy(d);
    }
    // ACME: a value deployed every second, each removed 10 s later.
    {
      ds::ACMEChallengeSolution s;
      int k = static_cast<int>(rng_() % kAcmeNames);
      s.Name = Sprintf("acme%d.example.com", k);
      s.Domain = AcmeDomain(k);
      s.Solution = Sprintf("token-%d", second);
      Acme(s, true);
      acme_.push_back({second, s});
      while (!acme_.empty() && acme_.front().first <= second - 10) {
        Acme(acme_.front().second, false);
        acme_.pop_front();
      }
    }
  }

  void Acme(const ds::ACMEChallengeSolution& s, bool deploy) {
    auto g = cnats::New("router", rig_.BusName());
    if (!g.ok()) {
      return;
    }
    auto& nc = rig_.Quorvex().Nats();
    cnats::Msg reply;
    std::string subject = deploy ? g->AcmeDeploySolution() : g->AcmeUndeploySolution();
    if (!nc.Request(subject, s, &reply, nc.NewRespInbox(), std::chrono::seconds(5)).ok()) {
      std::fprintf(stderr, "ACME %s of %s: no answer\n", deploy ? "deploy" : "undeploy",
                   s.Domain.c_str());
    }
  }

  // The ACME values the router answers over all challenge names, and those the driver holds.
  std::pair<int64_t, int64_t> AcmeValues() {
    int64_t answered = 0;
    for (int k = 0; k < kAcmeNames; ++k) {
      auto r = rig_.BackendLookup(AcmeDomain(k));
      if (r.ok()) {
        answered += static_cast<int64_t>(SystemRig::Records(r->body, "TXT").size());
      }
    }
    return {answered, static_cast<int64_t>(acme_.size())};
  }

  int64_t Deploys() const { return deploys_; }

 private:
  SystemRig& rig_;
  std::mt19937 rng_;
  bool member_[kNodes] = {true, true, true, true, false, false};
  int renames_[kNodes] = {};
  std::deque<int> extra_;
  int nextExtra_ = 0;
  int serial_ = 0;
  int failing_ = -1;
  int64_t deploys_ = 0;
  std::deque<std::pair<int64_t, ds::ACMEChallengeSolution>> acme_;
};

int Run(int minutes, int sample_seconds) {
  SystemRig::Options o;
  o.nodes = kNodes;
  o.logLevel = "warning";
  auto started = SystemRig::Start(o);
  if (!started.ok()) {
    std::fprintf(stderr, "soak: %s\n", started.error().Text().c_str());
    return 1;
  }
  SystemRig& rig = **started;
  Soak soak(rig);
  {
    ds::RoutingConfig first = soak.Full();
    soak.Deploy(first);
    rig.WaitDeployed(first.SHA);
  }

  Counts counts;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> load;
  load.reserve(4);
  // Redirects: about 200 a second from two clients.
  for (int t = 0; t < 2; ++t) {
    load.emplace_back([&, t] {
      const char* hosts[] = {"www.example.com", "geo.example.com", "a.wild.example.com"};
      for (int i = 0; !stop.load(); ++i) {
        auto r = rig.Get(hosts[(i + t) % 3], Sprintf("/video/%d.ts", i));
        counts.http++;
        if (!r.ok() || (r->status != 302 && r->status != 503)) {
          counts.httpErrors++;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  // DNS-backend look-ups from clients spread over 10.0.0.0/8 (history entries keep coming and
  // going), about 200 a second, and a dig through PowerDNS every 200 ms.
  load.emplace_back([&] {
    std::mt19937 rng(7);
    while (!stop.load()) {
      std::string client =
          Sprintf("10.%d.%d.0/24", static_cast<int>(rng() % 256), static_cast<int>(rng() % 256));
      auto r = rig.BackendLookup("www.example.com", client);
      counts.dns++;
      if (!r.ok() || r->status != 200) {
        counts.dnsErrors++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  load.emplace_back([&] {
    while (!stop.load()) {
      auto r = rig.DigA("www.example.com");
      counts.digs++;
      if (!r.ok() || r->empty()) {
        counts.digErrors++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  std::printf(
      "| minute | RSS MiB | threads | fds | bus subs | endpoints | probes | ACME values (held) | "
      "deploys | redirects (errors) | DNS calls (errors) | digs (errors) |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  const auto begin = Clock::now();
  const int64_t total = static_cast<int64_t>(minutes) * 60;
  for (int64_t second = 1; second <= total; ++second) {
    std::this_thread::sleep_until(begin + std::chrono::seconds(second));
    soak.Tick(second);
    if (second % sample_seconds != 0 && second != 1) {
      continue;
    }
    pid_t pid = rig.ServingPid();
    auto subs = rig.RouterSubscriptions();
    auto eps = HttpGet(rig.MgmtPort(), "/eps-utilization");
    size_t before = rig.Quorvex().Heartbeats().size();
    (void)rig.Quorvex().RequestFullStatus(rig.BusName());
    int64_t probes = -1;
    SystemRig::WaitFor(
        [&] {
          auto all = rig.Quorvex().Heartbeats();
          for (size_t i = before; i < all.size(); ++i) {
            if (all[i].hb.HealthFull) {
              probes = static_cast<int64_t>(all[i].hb.RoutingHealth.size());
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(10));
    auto [acme, held] = soak.AcmeValues();
    std::printf(
        "| %.1f | %.1f | %lld | %lld | %lld | %lld | %lld | %lld (%lld) | %lld | %lld (%lld) | "
        "%lld (%lld) | %lld (%lld) |\n",
        static_cast<double>(second) / 60.0, static_cast<double>(ProcStatus(pid, "VmRSS")) / 1024.0,
        static_cast<long long>(ProcStatus(pid, "Threads")), static_cast<long long>(OpenFDs(pid)),
        static_cast<long long>(subs ? static_cast<int64_t>(subs->size()) : -1),
        static_cast<long long>(eps.ok() ? Occurrences(*eps, "\"Name\"") : -1),
        static_cast<long long>(probes), static_cast<long long>(acme), static_cast<long long>(held),
        static_cast<long long>(soak.Deploys()), static_cast<long long>(counts.http.load()),
        static_cast<long long>(counts.httpErrors.load()), static_cast<long long>(counts.dns.load()),
        static_cast<long long>(counts.dnsErrors.load()), static_cast<long long>(counts.digs.load()),
        static_cast<long long>(counts.digErrors.load()));
    std::fflush(stdout);
  }
  stop.store(true);
  load.clear();
  return 0;
}

}  // namespace
}  // namespace helmix::testing

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::atoi(argv[1]) : 30;
  int sample = argc > 2 ? std::atoi(argv[2]) : 60;
  return helmix::testing::Run(minutes > 0 ? minutes : 30, sample > 0 ? sample : 60);
}
