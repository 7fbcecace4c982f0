// A Router of the test's own, set up from the command line and run against the fake Quorvex on
// a nats-server that the test suite shares: started, verified (version accepted, UID given),
// fed configurations and stopped. Used by the control-plane and status tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/args/args.h"
#include "pkg/ds/config.h"
#include "src/router/control/router.h"
#include "src/router/listen/tlscontainer.h"
#include "src/router/mgmt/mgmt.h"
#include "tests/testing/fake_quorvex.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/nats_server.h"

namespace helmix::testing {

inline constexpr const char* kRigUID = "uid-1";

// One routing set of a configuration made by RigConfig.
struct RigSet {
  int64_t cg;
  std::vector<std::string> domains;
  std::vector<int64_t> agents;
  std::vector<std::string> lookup = {"history", "leastutilized"};
};

// A configuration of agents 1..n (closed loopback ports unless `base_url` names one for an
// agent) and the given sets; domain IDs are derived from their names.
inline ds::RoutingConfig RigConfig(const std::string& sha, const std::vector<int64_t>& agents,
                                   const std::vector<RigSet>& sets,
                                   const std::function<std::string(int64_t)>& base_url = {}) {
  ds::RoutingConfig c;
  c.SHA = sha;
  c.UID = kRigUID;
  for (int64_t id : agents) {
    ds::Agent a;
    a.ID = id;
    a.Name = "node" + std::to_string(id);
    a.PrivateTokenID = 100 + id;
    a.Config.BaseURL = base_url ? base_url(id) : "http://127.0.0.1:9/";
    a.Config.IPv4 = "127.0.0." + std::to_string(id);
    c.Agents.push_back(a);
  }
  for (const auto& s : sets) {
    ds::RoutingSet rs;
    rs.CCLGroupID = s.cg;
    rs.Rule.ID = s.cg * 10;
    rs.Rule.Name = "rule" + std::to_string(s.cg);
    rs.Rule.HTTP = true;
    rs.Rule.DNS = true;
    rs.Rule.HistoryTTL = ds::Duration{60'000'000'000};
    for (const auto& l : s.lookup) {
      rs.Rule.LookupOrder.push_back(l);
    }
    for (const auto& d : s.domains) {
      ds::Domain dom;
      dom.FQDN = d;
      dom.ID = static_cast<int64_t>(std::hash<std::string>{}(d) % 100000) + 1;
      rs.Domains.push_back(dom);
    }
    for (int64_t a : s.agents) {
      rs.Agents.push_back(a);
    }
    c.RoutingSets.push_back(rs);
  }
  return c;
}

// An override of the log level to debug, as Quorvex pushes one.
inline ds::Config LogDebugOverride() {
  ds::Config cfg;
  cfg.Flag = "log";
  cfg.Override = "debug";
  cfg.DataType = "string";
  cfg.HasOverride = true;
  cfg.Type = "router";
  return cfg;
}

// Polls `f` every 10 ms until it holds (true) or the time runs out (false).
template <typename F>
bool WaitUntil(F f, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class RouterRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    LogCapture::Get();
    auto s = NatsServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    nats_ = s.value().release();
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }

  void SetUp() override {
    auto q = FakeQuorvex::Connect(nats_->URL());
    ASSERT_TRUE(q.ok()) << q.error().Text();
    quorvex_ = std::move(q.value());
    char tmpl[] = "/tmp/helmix-cp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    token_ = NewPrivateToken(7);
  }

  void TearDown() override {
    StopRouter();
    quorvex_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartRouter(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"-base-dir",
                                     dir_,
                                     "-router-name",
                                     "r1",
                                     "-nats-server",
                                     nats_->URL(),
                                     "-private-token",
                                     token_,
                                     "-hb-rate",
                                     "200ms",
                                     "-stats-interval",
                                     "300ms",
                                     "-load-from-disk=false",
                                     "-log",
                                     "debug"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_TRUE(args::Global().ParseFlags("router", argv).ok());
    quorvex_->TrustToken(busName_, token_);
    router_ = std::make_unique<reqrouter::Router>(std::make_shared<reqrouter::TLSContainer>());
    router_->KeepLoggerForTests();
    router_->SetManagementBusHandlers(reqrouter::MakeManagementBusHandlers("test"));
    ASSERT_TRUE(router_->Setup().ok());
    run_ = std::thread([this] { router_->Run(); });
  }

  void StopRouter() {
    if (router_) {
      router_->StopForTests();
      run_.join();
      router_.reset();
    }
  }

  // Starts a router, accepts its version and gives it its UID.
  void StartVerified(std::vector<std::string> extra = {}) {
    StartRouter(std::move(extra));
    ASSERT_TRUE(quorvex_->WaitForHeartbeat([](const auto&) { return true; }).has_value());
    ASSERT_TRUE(quorvex_->SetUID(busName_, kRigUID).ok());
    ASSERT_TRUE(WaitFor([&] { return router_->GetUID() == kRigUID; }));
  }

  // Pushes a configuration and waits until a heartbeat reports it deployed.
  void Push(const ds::RoutingConfig& c, bool gzip = false) {
    ASSERT_TRUE(quorvex_->Deploy(busName_, c, gzip).ok());
    WaitDeployed(c.SHA);
  }
  void WaitDeployed(const std::string& sha) {
    ASSERT_TRUE(quorvex_
                    ->WaitForHeartbeat([&](const FakeQuorvex::Heartbeat& h) {
                      return h.hb.SHA == sha && h.subject.find(busName_) != std::string::npos;
                    })
                    .has_value())
        << sha;
  }

  template <typename F>
  static bool WaitFor(F f, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitUntil(std::move(f), timeout);
  }

  static inline NatsServer* nats_ = nullptr;
  std::unique_ptr<FakeQuorvex> quorvex_;
  std::unique_ptr<reqrouter::Router> router_;
  std::thread run_;
  std::string dir_;
  std::string token_;
  std::string busName_ = "7-r1";
};

}  // namespace helmix::testing
