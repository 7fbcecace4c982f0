// What the drivers that run the real router over the bus share (bench/fleet/fleet_driver.cc,
// bench/bus_memory.cc): "key: value" figure lines, the router started by the system rig with the
// bus only (and a heap profile when asked), the allocator's figures from its debug report, and
// the tail of its output when a run fails.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "pkg/cnats/subject.h"
#include "pkg/helpers/textfmt.h"
#include "tests/testing/free_port.h"
#include "tests/testing/nats_server.h"
#include "tests/testing/system_rig.h"

namespace helmix::testing {

inline void Figure(const std::string& key, const std::string& value) {
  std::printf("%s: %s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
}

// The rig's options for a router with the bus only (no nodes, no PowerDNS, log level info, its
// default heartbeat rate). With `heap_profile`, tcmalloc samples every 512 KiB and the profiling
// routes listen on a free port, written to `pprof_port`.
inline SystemRig::Options BusOnlyRouter(const std::string& heap_profile, int& pprof_port) {
  SystemRig::Options o;
  o.nodes = 0;
  o.powerDNS = false;
  o.logLevel = "info";
  o.hbRate = "";
  if (!heap_profile.empty()) {
    pprof_port = FreePort();
    o.routerEnv["TCMALLOC_SAMPLE_PARAMETER"] = "524288";
    o.extraArgs = {"-pprof", Sprintf("127.0.0.1:%d", pprof_port)};
  }
  return o;
}

// The allocator's figures from the router's debug report: what is in use against what it holds
// (a growing in-use figure is the program's; a growing rest is the allocator's).
inline std::string HeapFigures(SystemRig& rig) {
  auto& nc = rig.Quorvex().Nats();
  ds::RouterDebug d;
  Status st = nc.Request(cnats::New("router", rig.BusName())->RouterDebug(), std::string("bench"),
                         &d, nc.NewRespInbox(), std::chrono::seconds(20));
  if (!st.ok()) {
    return "no answer: " + st.error().Text();
  }
  const auto& m = d.Debug.Memory;
  auto mib = [](uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); };
  return Sprintf(
      "%.1f MiB in use, %.1f MiB from the system, %.1f MiB idle (%.1f MiB of it "
      "released), RSS %.1f MiB",
      mib(m.HeapAlloc), mib(m.HeapSys), mib(m.HeapIdle), mib(m.HeapReleased), mib(m.RSS));
}

// The router's heap profile (the profiling route) into `path`, as a figure.
inline void SaveHeapProfile(int pprof_port, const std::string& path) {
  auto prof = HttpGet(pprof_port, "/debug/pprof/heap");
  if (prof.ok()) {
    std::ofstream(path) << *prof;
  }
  Figure("heap profile", prof.ok() ? path : "failed: " + prof.error().Text());
}

// Starts the rig with `o` and returns `run(rig)`; after a failed run the last 4 KB of the
// router's output go to standard error.
template <typename F>
int RunWithRouter(const char* name, const SystemRig::Options& o, F run) {
  auto started = SystemRig::Start(o);
  if (!started.ok()) {
    std::fprintf(stderr, "%s: %s\n", name, started.error().Text().c_str());
    return 1;
  }
  int rc = run(**started);
  if (rc != 0) {
    std::string out = (*started)->Router().Output();
    std::fprintf(stderr, "router output (last 4 KB):\n%s\n",
                 out.substr(out.size() > 4096 ? out.size() - 4096 : 0).c_str());
  }
  return rc;
}

}  // namespace helmix::testing
