// The whole system on loopback for the system tests and the soak run: a nats-server, the fake
// Quorvex, fake cache nodes whose health answers the test sets, the built corvane-router as a
// process (DNS backend, HTTP routing and management on free ports) and a PowerDNS with the
// remote backend pointed at it. Configurations are built from a small description of routing
// sets over the nodes; answers are read through PowerDNS, the DNS backend and the redirector.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ds/config.h"
#include "pkg/helpers/result.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_quorvex.h"
#include "tests/testing/nats_server.h"
#include "tests/testing/pdns.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/router_process.h"
#include "tests/testing/router_rig.h"

namespace helmix::testing {

// A /proc/<pid>/status value in its own unit ("VmRSS" in kB, "Threads"); -1 when absent.
int64_t ProcStatus(pid_t pid, const std::string& key);

// How a fake node answers its health probe.
enum class NodeHealth { Healthy, Failing, Garbage };

// One routing set of a configuration built by SystemRig::Config.
struct SetSpec {
  SetSpec(int64_t g, std::vector<std::string> d, std::vector<int> n,
          std::vector<std::string> l = {"leastutilized"}, std::string plugin = "")
      : group(g),
        domains(std::move(d)),
        nodes(std::move(n)),
        lookup(std::move(l)),
        pluginAddress(std::move(plugin)) {}
  int64_t group = 0;
  std::vector<std::string> domains;
  std::vector<int> nodes;  // indices into the rig's nodes
  std::vector<std::string> lookup;
  // When set, the set carries routing plugin 5 at this address ("127.0.0.1:port").
  std::string pluginAddress;
};

class SystemRig {
 public:
  struct Options {
    int nodes = 3;
    bool powerDNS = true;
    std::string logLevel = "debug";
    // The router's heartbeat rate; empty leaves the router's default.
    std::string hbRate = "200ms";
    // When not empty, the router process runs on these CPUs only (set before it starts, so it
    // sizes its pools by them); the other processes keep the caller's.
    std::vector<int> routerCPUs;
    // The router's environment (besides PATH).
    std::map<std::string, std::string> routerEnv;
    std::vector<std::string> extraArgs;
  };

  // Starts everything, waits for the router's first heartbeat and gives it its UID.
  static Result<std::unique_ptr<SystemRig>> Start(const Options& opts);
  static Result<std::unique_ptr<SystemRig>> Start() { return Start(Options{}); }
  ~SystemRig();

  NatsServer& Nats() { return *nats_; }
  FakeQuorvex& Quorvex() { return *quorvex_; }
  RouterProcess& Router() { return *router_; }
  PowerDNS* PDNS() { return pdns_.get(); }
  FakeCacheNode& Node(int i) { return *nodes_.at(static_cast<size_t>(i)); }
  int NodeCount() const { return static_cast<int>(nodes_.size()); }
  const std::string& BusName() const { return busName_; }
  const std::string& UID() const { return uid_; }
  int DNSPort() const { return dnsPort_; }
  int HTTPPort() const { return httpPort_; }
  int MgmtPort() const { return mgmtPort_; }
  const std::string& Dir() const { return dir_; }

  // The agent of node i: its name on the bus ("<token ID>-node<i>"), its DNS address
  // (192.0.2.<10+i>) and the base URL its redirects point to.
  static std::string AgentBusName(int i);
  static std::string NodeAddress(int i);
  std::string NodeBaseURL(int i) const { return nodes_.at(static_cast<size_t>(i))->BaseURL(); }
  // The node index of a DNS address or a Location; -1 when it is none of the nodes'.
  int NodeOfAddress(const std::string& address) const;
  int NodeOfLocation(const std::string& location) const;

  void SetHealth(int i, NodeHealth h);
  // An agent heartbeat with the router's UID: the node's utilization.
  Status SetUtilization(int i, double mbps);

  ds::RoutingConfig Config(const std::string& sha, const std::vector<SetSpec>& sets) const;
  // Deploys and waits until a heartbeat reports the SHA deployed.
  Status Push(const ds::RoutingConfig& c, bool gzip = false);
  bool WaitDeployed(const std::string& sha,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // One DNS-backend look-up (ANY of `name`, as PowerDNS asks it, for a client in `real_remote`)
  // posted to the router: its answer.
  Result<RawReply> BackendLookup(const std::string& name,
                                 const std::string& real_remote = "127.0.0.1/32");
  // The contents of the records of type `qtype` in a look-up's answer.
  static std::vector<std::string> Records(const std::string& body, const std::string& qtype);
  // The A records of a look-up, or the error; `status` gets the HTTP status.
  Result<std::vector<std::string>> BackendA(const std::string& name, int* status = nullptr);
  // The A records PowerDNS answers for `name` (dig +short).
  Result<std::vector<std::string>> DigA(const std::string& name);
  // A GET of "/" with the Host header on the redirector.
  Result<RawReply> Get(const std::string& host, const std::string& target = "/");

  // The router's connection on the bus as nats-server sees it: its subscriptions' subjects
  // (from /connz?subs=1) without the reply inboxes of requests in flight, or nothing while it
  // is not connected.
  std::optional<std::vector<std::string>> RouterSubscriptions();
  // The process that serves (the privilege-dropped child when the router was started as root).
  pid_t ServingPid();

  // Waits until `f` holds (polled), with the system tests' generous default.
  template <typename F>
  static bool WaitFor(F f, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return WaitUntil(f, timeout);
  }

 private:
  SystemRig() = default;
  std::vector<std::string> RouterArgs(const Options& opts) const;

  std::unique_ptr<NatsServer> nats_;
  std::unique_ptr<FakeQuorvex> quorvex_;
  std::vector<std::unique_ptr<FakeCacheNode>> nodes_;
  std::vector<std::shared_ptr<std::atomic<NodeHealth>>> health_;
  std::unique_ptr<RouterProcess> router_;
  std::unique_ptr<PowerDNS> pdns_;
  std::string dir_;
  std::string token_;
  std::string busName_;
  std::string uid_ = "system-uid";
  int dnsPort_ = 0;
  int httpPort_ = 0;
  int mgmtPort_ = 0;
};

}  // namespace helmix::testing
