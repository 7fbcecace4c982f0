// The bus handlers at work beside the rest of the router, against a real nats-server and the
// fake Quorvex: deployments swapping the live table while the redirector and readers of the
// table answer, agents' heartbeats arriving while deployments replace the endpoints they
// update, and option pushes reaching the reload hooks without holding up the heartbeats. They
// run in the sanitizer build and under ThreadSanitizer, for which this target links no more
// than the router's libraries and the fixtures.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ds/config.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/rule.h"
#include "src/router/frontend/httprouter.h"
#include "tests/testing/front_ends_rig.h"
#include "tests/testing/router_rig.h"
#include "tests/testing/router_test_peer.h"

namespace helmix::reqrouter {
namespace {

using testing::FrontEnds;
using testing::LogDebugOverride;
using testing::Nodes;
using testing::Served;
using Set = testing::RigSet;

constexpr const char* kUID = testing::kRigUID;

ds::RoutingConfig Config(const std::string& sha, const std::vector<int64_t>& agents,
                         const std::vector<Set>& sets) {
  return testing::RigConfig(sha, agents, sets);
}

class BusHandlers : public testing::RouterRig {};

TEST_F(BusHandlers, OptionPushReachesTheReloadHooks) {
  StartVerified();
  struct Seen {
    std::atomic<int> runs{0};
    std::atomic<bool> requestLog{false};
  };
  auto seen = std::make_shared<Seen>();
  router_->OnOptionsReload([seen] {
    seen->requestLog = HTTPOptions::FromArgs().requestLog;
    ++seen->runs;
  });
  EXPECT_EQ(seen->runs.load(), 1);
  EXPECT_FALSE(seen->requestLog.load());
  ds::Config cfg;
  cfg.Flag = "request-log";
  cfg.Override = "true";
  cfg.DataType = "bool";
  cfg.HasOverride = true;
  cfg.Type = "router";
  auto resp = quorvex_->Configure(busName_, {cfg});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->ErrorMsg, "");
  EXPECT_EQ(seen->runs.load(), 2);
  EXPECT_TRUE(seen->requestLog.load());
}

TEST_F(BusHandlers, OptionPushesKeepTheHeartbeatSchedule) {
  StartVerified();
  ASSERT_TRUE(quorvex_->WaitForHeartbeat([](const auto&) { return true; }).has_value());
  const size_t before = quorvex_->Heartbeats().size();
  // Twenty pushes 80 ms apart cover eight heartbeats of 200 ms.
  for (int i = 0; i < 20; ++i) {
    auto resp = quorvex_->Configure(busName_, {LogDebugOverride()});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  EXPECT_GE(quorvex_->Heartbeats().size() - before, 4u);
}

TEST_F(BusHandlers, DeploymentsSwapWhileRequestsRead) {
  Nodes nodes(4);
  StartVerified();
  FrontEnds fronts(*router_);
  Status up = fronts.Start(false);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  Push(Served(Config("s0", {1, 2}, {{61, {"s.example.com"}, {1, 2}}}), nodes));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> answers{0};
  std::mutex bad_mutex;
  std::vector<std::string> bad;  // guarded by badMutex
  std::vector<std::thread> readers;
  readers.reserve(4);
  const std::set<std::string> allowed = {"101-node1", "102-node2", "103-node3", "104-node4"};
  std::set<std::string> locations;
  for (int64_t id = 1; id <= 4; ++id) {
    locations.insert(nodes.BaseURL(id) + "/s.example.com/x");
  }
  // Readers of the live table itself.
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto rule = RuleOf(*router_, "s.example.com");
        bool ok = rule != nullptr;
        if (ok) {
          auto names = EndpointNames(*rule);
          ok = !names.empty();
          for (const auto& n : names) {
            ok = ok && allowed.count(n) != 0;
          }
        }
        if (!ok) {
          ++errors;
        }
        ++reads;
      }
    });
  }
  // Clients of the redirector: every answer is a redirect to a node of one of the
  // configurations, never a 404, a 503 or a failed connection.
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto r = fronts.Get("s.example.com");
        std::string what;
        if (!r.ok()) {
          what = "error: " + r.error().Text();
        } else if (r->status != 302 || locations.count(r->Header("Location")) == 0) {
          what = std::to_string(r->status) + " " + r->Header("Location") + " " + r->body;
        }
        if (!what.empty()) {
          std::lock_guard g(bad_mutex);
          bad.push_back(what);
        }
        ++answers;
      }
    });
  }
  for (int i = 1; i <= 12; ++i) {
    const std::vector<int64_t> agents =
        i % 2 == 0 ? std::vector<int64_t>{1, 2, 3} : std::vector<int64_t>{2, 3, 4};
    ds::RoutingConfig c =
        Config("s" + std::to_string(i), agents,
               {{61, {"s.example.com"}, agents}, {62 + i, {"o.example.com"}, agents}});
    if (i % 3 == 0) {
      c.IsDiff = true;
      c.RemovedCCLGroupIDs.push_back(62 + i - 1);
    }
    Push(Served(c, nodes));
  }
  stop.store(true);
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(answers.load(), 0);
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad answers, first: " << bad.front();
}

// Agents report their utilization on their own subjects while deployments replace the
// endpoints and rules those reports update and re-sort: one set of six domains (re-sorted
// through the router-wide throttle) and sets of one domain (re-sorted at once). Every
// deployment goes through, and afterwards each agent's last report is what its endpoint holds.
TEST_F(BusHandlers, AgentHeartbeatsDuringDeployments) {
  Nodes nodes(3);
  // Without grace, so a vanished node leaves the rules at once.
  StartVerified({"-endpoint-grace=false"});
  std::vector<std::string> many;
  many.reserve(6);
  for (int i = 0; i < 6; ++i) {
    many.push_back("m" + std::to_string(i) + ".example.com");
  }
  auto agent_name = [](int64_t id) {
    return std::to_string(100 + id) + "-node" + std::to_string(id);
  };
  Push(Served(Config("a0", {1, 2, 3}, {{51, many, {1, 2, 3}}, {52, {"one.example.com"}, {1, 2}}}),
              nodes));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent{0};
  std::thread reporter([&] {
    for (int64_t round = 1; !stop.load(); ++round) {
      for (int64_t id = 1; id <= 3; ++id) {
        ds::Heartbeat hb;
        hb.UID = kUID;
        hb.Mbps = static_cast<double>(round * 10 + id);
        hb.Score = static_cast<double>(round % 7);
        if (quorvex_->AgentHeartbeat(agent_name(id), hb).ok()) {
          ++sent;
        }
      }
    }
  });
  for (int i = 1; i <= 10; ++i) {
    // Node 3 comes and goes; the small set changes its nodes; the big one stays.
    const std::vector<int64_t> agents =
        i % 2 == 0 ? std::vector<int64_t>{1, 2, 3} : std::vector<int64_t>{1, 2};
    std::vector<Set> sets = {{51, many, agents}, {52, {"one.example.com"}, {i % 3 == 0 ? 2 : 1}}};
    if (i % 4 == 0) {
      sets.push_back({53 + i, {"extra.example.com"}, {2}});
    }
    Push(Served(Config("a" + std::to_string(i), agents, sets), nodes));
    EXPECT_EQ(EndpointNames(*RuleOf(*router_, "m0.example.com")).size(), agents.size());
  }
  stop.store(true);
  reporter.join();
  EXPECT_GT(sent.load(), 0);
  // The last deployment listed every node: each takes its next report.
  for (int64_t id = 1; id <= 3; ++id) {
    ds::Heartbeat hb;
    hb.UID = kUID;
    hb.Mbps = 5000 + static_cast<double>(id);
    ASSERT_TRUE(quorvex_->AgentHeartbeat(agent_name(id), hb).ok());
    EXPECT_TRUE(WaitFor([&] {
      auto eps = router_->EndpointsCopy();
      return eps.count(id) != 0 && eps.at(id)->GetUtilization() == hb.Mbps;
    })) << id;
  }
}

}  // namespace
}  // namespace helmix::reqrouter
