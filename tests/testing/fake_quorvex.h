// A fake Quorvex for the control-plane tests: on a real nats-server it answers the routers'
// version pings (valid or not), pushes UIDs, routing configurations (full, diff, gzip), option
// overrides and lock requests to one router, and records the router's heartbeats and
// statistics with the outcome of their signature check against the router's token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cnats/cnats.h"
#include "pkg/ds/config.h"
#include "pkg/ds/records.h"
#include "pkg/ds/reports.h"
#include "pkg/tokens/tokens.h"

namespace helmix::testing {

class FakeQuorvex {
 public:
  struct Heartbeat {
    std::string subject;  // the router's hbupdate subject it came on
    ds::Heartbeat hb;
    bool signatureValid = false;  // signed with the key of the token the subject names
    bool gzipped = false;         // it came gzip-compressed
    size_t bytes = 0;             // the body as it came (compressed when gzipped)
    std::chrono::steady_clock::time_point received;  // when it reached the fake
  };

  // Connects to the server (e.g. NatsServer::URL()).
  static Result<std::unique_ptr<FakeQuorvex>> Connect(const std::string& url);
  ~FakeQuorvex();

  // How the version ping is answered: valid or not, or not at all.
  void SetPingAnswer(bool valid, std::string version = "9.9.9");
  void SetPingSilent(bool silent);
  // Stops listening for pings: the server then answers a ping with "no responders".
  Status StopListeningForPings();
  int Pings() const;

  // Tokens the signatures are checked against, by the router's bus name ("<id>-<name>").
  void TrustToken(const std::string& bus_name, const std::string& token);

  // Messages to the router named `bus_name` ("<token ID>-<router name>").
  Status SetUID(const std::string& bus_name, const std::string& uid);
  Status Deploy(const std::string& bus_name, const ds::RoutingConfig& c, bool gzip = false);
  Result<ds::ConfigResp> Configure(const std::string& bus_name,
                                   const std::vector<ds::Config>& configs);
  Status Lock(const std::string& bus_name, const std::string& msg);
  Status RequestFullStatus(const std::string& bus_name);
  // Publishes an agent heartbeat on the agent's hbupdate subject.
  Status AgentHeartbeat(const std::string& agent_bus_name, const ds::Heartbeat& hb);

  std::vector<Heartbeat> Heartbeats() const;
  // Waits for a heartbeat (counted from the start) for which `pred` holds.
  std::optional<Heartbeat> WaitForHeartbeat(
      const std::function<bool(const Heartbeat&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(60));
  struct Stats {
    std::string subject;
    std::string body;  // inflated when it came gzip-compressed
    bool signatureValid = false;
    bool gzipped = false;
  };
  std::vector<Stats> StatsReports() const;
  bool WaitForStats(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  cnats::NatsHelper& Nats() { return *nc_; }

 private:
  FakeQuorvex() = default;
  bool CheckSignature(const std::string& subject, const std::string& signature,
                      const std::string& canonical) const;

  std::shared_ptr<cnats::NatsWrapper> nc_;
  std::vector<cnats::SubscriptionPtr> subs_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool valid_ = true;                          // guarded by mu_
  bool silent_ = false;                        // guarded by mu_
  std::string version_ = "9.9.9";              // guarded by mu_
  int pings_ = 0;                              // guarded by mu_
  std::map<std::string, std::string> tokens_;  // guarded by mu_
  std::vector<Heartbeat> heartbeats_;          // guarded by mu_
  std::vector<Stats> stats_;                   // guarded by mu_
};

// A private token with a fresh key for a router or agent of the given ID.
std::string NewPrivateToken(uint64_t id);

}  // namespace helmix::testing
