// Memory after large bus input, against the real router: tests/testing/system_rig starts a
// nats-server, the fake Quorvex and the built corvane-router; the fake Quorvex then pushes, for
// `cycles` rounds, a configuration of `agents` agents (gzipped), waits for the heartbeat with its
// SHA, and replaces it by a configuration of one agent; then it sends refused documents (a deep
// array and deeply nested objects, each about 7 MB, gzipped) to the deploy, trace and validate
// subjects. The router's RSS (/proc/<pid>/status) is read before each step and every 10 s for
// `wait-seconds` after it, and the allocator's figures come from its debug report at the end of
// each phase.
//
//   build/bench/bus_memory [--agents 40000] [--cycles 3] [--wait-seconds 30] [--depth 3500000]
//     [--lying 500] [--heap-profile FILE]
// Before all that, unless --lying is 0, gzip bodies of about 20 bytes whose trailers lie (see
// LyingBodies); --cycles 0 --depth 0 runs that step alone.
//   (bench/bus_memory.sh runs it nice'd and prints the machine's load)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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

struct Args {
  int agents = 40000;
  int cycles = 3;
  int waitSeconds = 30;
  int depth = 3500000;      // nesting levels of the refused documents (0: none sent)
  int lying = 500;          // gzip bodies whose trailers lie, sent before the valid deployment
  std::string heapProfile;  // when set, a heap profile of the router at the end goes here
  int pprofPort = 0;
};

class Driver {
 public:
  Driver(SystemRig& rig, const Args& a)
      : rig_(rig), a_(a), gen_(*cnats::New("router", rig.BusName())) {}

  int Run() {
    Figure("RSS at the start", Rss());
    if (a_.lying > 0 && !LyingBodies()) {
      return 1;
    }
    for (int c = 1; c <= a_.cycles; ++c) {
      const std::string before = Rss();
      if (!Deploy(Sprintf("cycle %d, %d agents", c, a_.agents),
                  Config(a_.agents, Sprintf("big-%d", c)))) {
        return 1;
      }
      Figure(Sprintf("cycle %d RSS before the large deployment", c), before);
      Figure(Sprintf("cycle %d RSS with the large deployment live", c), Rss());
      if (!Deploy(Sprintf("cycle %d, 1 agent", c), Config(1, Sprintf("small-%d", c)))) {
        return 1;
      }
      Settle(Sprintf("cycle %d RSS after the small deployment replaced it", c));
      Figure(Sprintf("cycle %d heap", c), HeapFigures(rig_));
    }
    if (a_.depth <= 0) {
      return 0;
    }
    const std::string before = Rss();
    Figure("RSS before the refused documents", before);
    std::string arrays(static_cast<size_t>(a_.depth), '[');
    arrays.append(static_cast<size_t>(a_.depth), ']');
    std::string objects;
    objects.reserve(static_cast<size_t>(a_.depth) / 2 * 6);
    for (int i = 0; i < a_.depth / 2; ++i) {
      objects += "{\"a\":";
    }
    objects += "1";
    objects.append(static_cast<size_t>(a_.depth / 2), '}');
    for (const auto& [what, doc] :
         {std::pair<std::string, const std::string*>{"nested arrays", &arrays},
          {"nested objects", &objects}}) {
      auto gz = cnats::gzipData(*doc);
      if (!gz.ok()) {
        return 1;
      }
      Figure(what, Sprintf("%d bytes JSON, %d gzipped", static_cast<int64_t>(doc->size()),
                           static_cast<int64_t>(gz->size())));
      for (const std::string& subject :
           {gen_.RouterDeploy(), gen_.RouterTrace(), gen_.RouterValidateRoutingRule()}) {
        if (Status st = rig_.Quorvex().Nats().PublishBody(subject, {}, *gz); !st.ok()) {
          Figure(what + " to " + subject, "publish failed: " + st.error().Text());
        }
      }
    }
    (void)rig_.Quorvex().Nats().Flush();
    Settle("RSS after the refused documents");
    Figure("heap after the refused documents", HeapFigures(rig_));
    if (!a_.heapProfile.empty()) {
      SaveHeapProfile(a_.pprofPort, a_.heapProfile);
    }
    return 0;
  }

 private:
  // Gzip bodies of about 20 bytes whose trailers claim what they never inflate to: one on the
  // deploy subject, one on each of the router's subjects at once, `lying` on the deploy subject
  // followed by a valid deployment, and as many streams cut before their trailer. The figures:
  // the router's peak RSS over its RSS before each step (VmHWM after clear_refs), its CPU time,
  // and how long the valid deployment takes to go live.
  bool LyingBodies() {
    if (!Deploy("lying bodies: first deployment", Config(1, "lie-0"))) {
      return false;
    }
    // A header, an empty final block, a zero CRC and a stated size of 127 MiB.
    const std::string claims(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x03\x00"
        "\x00\x00\x00\x00\x00\x00\xf0\x07",
        20);
    // A stored block announcing 65535 bytes that brings four, which read as a stated size of
    // 128 MiB - 1 where a trailer would be.
    const std::string cut(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff\x00\xff\xff\x00\x00"
        "\xff\xff\xff\x07",
        19);
    auto& nc = rig_.Quorvex().Nats();
    const std::vector<std::string> subjects = {
        gen_.RouterSetUID(),    gen_.RouterDeploy(),       gen_.RouterLock(),
        gen_.RouterCPU(),       gen_.RouterMem(),          gen_.RouterNet(),
        gen_.RouterDebug(),     gen_.RouterTrace(),        gen_.RouterValidateRoutingRule(),
        gen_.RouterConfigure(), gen_.AcmeDeploySolution(), gen_.AcmeUndeploySolution(),
        gen_.RouterStatus()};
    // Sends `bodies` to the subjects in turn, then a valid deployment (when `sha` is not
    // empty), and gives the figures of the step.
    auto step = [&](const std::string& what, const std::vector<std::string>& subs,
                    const std::string& body, int count, const std::string& sha) {
      const int64_t base = ProcStatus(Serving(), "VmRSS");
      std::ofstream(Sprintf("/proc/%d/clear_refs", Serving())) << "5";
      const double cpu0 = CpuSeconds();
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < count; ++i) {
        (void)nc.PublishBody(subs[static_cast<size_t>(i) % subs.size()], {}, body);
      }
      (void)nc.Flush();
      std::string live;
      if (!sha.empty()) {
        const ds::RoutingConfig c = Config(1, sha);
        auto gz = cnats::gzipData(*ds::ToJSON(c));
        const auto tv = std::chrono::steady_clock::now();
        (void)nc.PublishBody(gen_.RouterDeploy(), {}, *gz);
        (void)nc.Flush();
        auto hb = rig_.Quorvex().WaitForHeartbeat(
            [&](const FakeQuorvex::Heartbeat& h) { return h.hb.SHA == sha && h.received >= tv; },
            std::chrono::seconds(120));
        live = hb ? Sprintf(
                        ", valid deployment live %.2f s after it was sent (%.2f s after the "
                        "first body)",
                        std::chrono::duration<double>(hb->received - tv).count(),
                        std::chrono::duration<double>(hb->received - t0).count())
                  : ", valid deployment not live within 120 s";
      } else {
        // Every body decoded and dropped: the router's own log says so for the last one, but
        // a short wait is what a bench can rely on across builds.
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
      const int64_t peak = ProcStatus(Serving(), "VmHWM");
      Figure(what, Sprintf("%d bodies of %d bytes, peak RSS +%.1f MiB over %.1f MiB, CPU %.2f s%s",
                           static_cast<int64_t>(count), static_cast<int64_t>(body.size()),
                           static_cast<double>(peak - base) / 1024.0,
                           static_cast<double>(base) / 1024.0, CpuSeconds() - cpu0, live));
    };
    step("lying trailer, deploy subject", {gen_.RouterDeploy()}, claims, 1, "");
    step(Sprintf("lying trailer, %d subjects at once", static_cast<int64_t>(subjects.size())),
         subjects, claims, static_cast<int>(subjects.size()), "");
    step("lying trailers, deploy subject, then a valid deployment", {gen_.RouterDeploy()}, claims,
         a_.lying, "lie-1");
    step("cut streams without trailer, deploy subject, then a valid deployment",
         {gen_.RouterDeploy()}, cut, a_.lying, "lie-2");
    Figure("RSS after the lying bodies", Rss());
    return true;
  }

  // User and system CPU time of the serving process.
  double CpuSeconds() const {
    std::ifstream f(Sprintf("/proc/%d/stat", Serving()));
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');
    if (p == std::string::npos) {
      return 0;
    }
    std::istringstream rest(stat.substr(p + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) {
        ticks += std::atof(field.c_str());
      }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  ds::RoutingConfig Config(int agents, const std::string& sha) const {
    ds::RoutingConfig c;
    c.SHA = sha;
    c.UID = rig_.UID();
    const int per_set = 10;
    for (int i = 0; i < agents; ++i) {
      ds::Agent ag;
      ag.ID = i + 1;
      ag.Name = Sprintf("bulk-agent-%d", i);
      ag.PrivateTokenID = 1000 + i;
      ag.Config.AgentID = ag.ID;
      ag.Config.BaseURL = Sprintf("http://127.0.0.1:1/node%d", i);
      ag.Config.IPv4 = Sprintf("127.20.%d.%d", i / 250, i % 250 + 1);
      ag.Config.MaxMbpsHard = 10000;
      c.Agents.push_back(ag);
    }
    for (int s = 0; s * per_set < agents; ++s) {
      ds::RoutingSet rs;
      rs.CCLGroupID = s + 1;
      rs.Rule.ID = s + 1;
      rs.Rule.Name = Sprintf("rule%d", s);
      rs.Rule.HTTP = true;
      rs.Rule.DNS = true;
      rs.Rule.LookupOrder.push_back("leastutilized");
      auto& hc = rs.Rule.HealthCheck;
      hc.HealthCheckPath = "/health";
      hc.HealthCheckStatus = 200;
      hc.HealthCheckWindowSize = 6;
      hc.HealthCheckThreshold = 3;
      hc.HealthCheckStartHealthy = true;
      hc.HealthCheckInterval = ds::Duration{int64_t{60} * 1'000'000'000};
      hc.HealthCheckTimeout = ds::Duration{2'000'000'000};
      ds::Domain dom;
      dom.ID = s + 1;
      dom.FQDN = Sprintf("d%d.bulk.test", s);
      rs.Domains.push_back(dom);
      for (int j = s * per_set; j < std::min(agents, (s + 1) * per_set); ++j) {
        rs.Agents.push_back(j + 1);
      }
      c.RoutingSets.push_back(rs);
    }
    return c;
  }

  bool Deploy(const std::string& what, const ds::RoutingConfig& c) {
    auto json = ds::ToJSON(c);
    auto gz = cnats::gzipData(*json);
    if (!gz.ok()) {
      return false;
    }
    const auto t0 = std::chrono::steady_clock::now();
    if (Status s = rig_.Quorvex().Nats().PublishBody(gen_.RouterDeploy(), {}, *gz); !s.ok()) {
      Figure(what, "publish failed: " + s.error().Text());
      return false;
    }
    (void)rig_.Quorvex().Nats().Flush();
    auto hb = rig_.Quorvex().WaitForHeartbeat(
        [&](const FakeQuorvex::Heartbeat& h) { return h.hb.SHA == c.SHA && h.received >= t0; },
        std::chrono::seconds(300));
    Figure(what, Sprintf("%d bytes JSON, %d gzipped, %s", static_cast<int64_t>(json->size()),
                         static_cast<int64_t>(gz->size()),
                         hb ? Sprintf("live (heartbeat with its SHA) after %.1f s",
                                      std::chrono::duration<double>(hb->received - t0).count())
                            : std::string("no heartbeat with its SHA")));
    return hb.has_value();
  }

  // RSS now and every 10 s for the wait.
  void Settle(const std::string& what) {
    std::string samples = Rss();
    for (int s = 10; s <= a_.waitSeconds; s += 10) {
      std::this_thread::sleep_for(std::chrono::seconds(10));
      samples += Sprintf(", %d s: %s", static_cast<int64_t>(s), Rss());
    }
    Figure(what, samples);
  }

  // The serving process: the router's child once it has dropped its privileges, else itself.
  pid_t Serving() const {
    pid_t pid = rig_.Router().Pid();
    std::ifstream f(Sprintf("/proc/%d/task/%d/children", pid, pid));
    pid_t child = 0;
    if (f >> child && child > 0) {
      return child;
    }
    return pid;
  }

  std::string Rss() const {
    return Sprintf("%.1f MiB", static_cast<double>(ProcStatus(Serving(), "VmRSS")) / 1024.0);
  }

  SystemRig& rig_;
  const Args& a_;
  cnats::SubjectGenerator gen_;
};

int Main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--heap-profile") {
      a.heapProfile = argv[i + 1];
    } else if (k == "--agents") {
      a.agents = v;
    } else if (k == "--cycles") {
      a.cycles = v;
    } else if (k == "--wait-seconds") {
      a.waitSeconds = v;
    } else if (k == "--depth") {
      a.depth = v;
    } else if (k == "--lying") {
      a.lying = v;
    } else {
      std::fprintf(stderr, "usage: see bench/bus_memory.cc\n");
      return 2;
    }
  }
  SystemRig::Options o = BusOnlyRouter(a.heapProfile, a.pprofPort);
  return RunWithRouter("bus_memory", o, [&](SystemRig& rig) { return Driver(rig, a).Run(); });
}

}  // namespace
}  // namespace helmix::testing

int main(int argc, char** argv) { return helmix::testing::Main(argc, argv); }
