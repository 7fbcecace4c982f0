// The control plane against a real nats-server and the fake Quorvex: the version handshake that
// gates subscriptions, pushed configurations (full, gzip, diffs) becoming the live table and the
// answers of the HTTP redirector and of PowerDNS with the remote backend, reuse and rebuild of
// rules, grace, maintenance removals, identity changes and deployments while requests are
// served.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "pkg/args/args.h"
#include "pkg/cnats/subject.h"
#include "pkg/ds/hashes.h"
#include "pkg/file/file.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/history.h"
#include "src/router/frontend/acme.h"
#include "src/router/frontend/dnsrouter.h"
#include "src/router/frontend/httprouter.h"
#include "src/router/listen/tlscontainer.h"
#include "src/router/outbound/clientcache.h"
#include "src/router/outbound/request.h"
#include "src/router/routerfrontend.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_quorvex.h"
#include "tests/testing/front_ends_rig.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/nats_server.h"
#include "tests/testing/pdns.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/router_rig.h"
#include "tests/testing/router_test_peer.h"
#include "tests/testing/shell.h"

namespace helmix::reqrouter {
namespace {

using testing::FakeQuorvex;
using testing::FrontEnds;
using testing::LogCapture;
using testing::LogDebugOverride;
using testing::Nodes;
using testing::Served;

constexpr const char* kUID = testing::kRigUID;
using Set = testing::RigSet;

ds::RoutingConfig Config(const std::string& sha, const std::vector<int64_t>& agents,
                         const std::vector<Set>& sets) {
  return testing::RigConfig(sha, agents, sets);
}

class ControlPlane : public testing::RouterRig {
 protected:
  // The number of subscriptions of the router's connection, from the server's /connz.
  int RouterSubscriptions() {
    auto body = nats_->Monitor("/connz?subs=1");
    if (!body.ok()) {
      return -1;
    }
    const std::string& b = body.value();
    auto at = b.find("\"name\": \"router-r1");
    if (at == std::string::npos) {
      return -1;
    }
    const std::string key = "\"subscriptions\": ";
    auto n = b.rfind(key, at);
    if (n == std::string::npos) {
      return -1;
    }
    return std::atoi(b.c_str() + n + key.size());
  }
};

TEST_F(ControlPlane, HandshakeGatesSubscriptionsAndReports) {
  quorvex_->SetPingAnswer(false);
  StartRouter();
  ASSERT_TRUE(LogCapture::Get().WaitFor("version check failed: router version 7.6.0 incompatible"));
  ASSERT_TRUE(WaitFor([&] { return RouterSubscriptions() == 0; }));
  EXPECT_TRUE(quorvex_->Heartbeats().empty());
  EXPECT_TRUE(quorvex_->StatsReports().empty());

  quorvex_->SetPingAnswer(true);
  ASSERT_TRUE(LogCapture::Get().WaitFor("version check passed: router 7.6.0 compatible"));
  // The 13 subjects of the router.
  EXPECT_TRUE(WaitFor([&] { return RouterSubscriptions() == 13; }));
  auto hb = quorvex_->WaitForHeartbeat([](const auto&) { return true; });
  ASSERT_TRUE(hb.has_value());
  EXPECT_TRUE(hb->signatureValid);
  EXPECT_EQ(hb->hb.Version, "7.6.0");
  EXPECT_EQ(hb->subject, "v1.router.7-r1.router.hbupdate");
  EXPECT_TRUE(quorvex_->WaitForStats());
  for (const auto& s : quorvex_->StatsReports()) {
    EXPECT_TRUE(s.signatureValid) << s.body.substr(0, 200);
  }
}

TEST_F(ControlPlane, NoResponderIsTheNotRunningFailure) {
  ASSERT_TRUE(quorvex_->StopListeningForPings().ok());
  StartRouter();
  EXPECT_TRUE(
      LogCapture::Get().WaitFor("version check failed (quorvex not updated or not running?)"));
  auto connz = nats_->Monitor("/connz?subs=1");
  ASSERT_TRUE(connz.ok());
  // At most the reply inbox of the next ping; none of the router's subjects.
  EXPECT_EQ(connz->find("router.deploy"), std::string::npos);
  EXPECT_LE(RouterSubscriptions(), 1);
}

TEST_F(ControlPlane, FullPushGzipAndDiffsBecomeTheLiveTable) {
  StartVerified();
  Push(Config("sha1", {1, 2}, {{11, {"a.example.com", "*.w.example.com"}, {1, 2}}}), true);
  auto a = RuleOf(*router_, "a.example.com");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(EndpointNames(*a), (std::set<std::string>{"101-node1", "102-node2"}));
  EXPECT_NE(wildcardRule(router_->current()->wildcardRules, "x.w.example.com"), nullptr);
  EXPECT_EQ(wildcardRule(router_->current()->wildcardRules, "w.example.com"), nullptr);
  EXPECT_EQ(router_->current()->upstream.size(), 0u);

  // A diff adds a set and replaces nothing else.
  ds::RoutingConfig diff = Config("sha2", {1, 2}, {{12, {"b.example.com"}, {2}}});
  diff.IsDiff = true;
  Push(diff);
  EXPECT_NE(RuleOf(*router_, "a.example.com"), nullptr);
  ASSERT_NE(RuleOf(*router_, "b.example.com"), nullptr);
  EXPECT_EQ(EndpointNames(*RuleOf(*router_, "b.example.com")), std::set<std::string>{"102-node2"});

  // Two diffs back to back merge onto each other: both take effect.
  ds::RoutingConfig d3 = Config("sha3", {1, 2}, {{13, {"c.example.com"}, {1}}});
  d3.IsDiff = true;
  ds::RoutingConfig d4 = Config("sha4", {1, 2}, {});
  d4.IsDiff = true;
  d4.RemovedCCLGroupIDs.push_back(11);
  ASSERT_TRUE(quorvex_->Deploy(busName_, d3).ok());
  ASSERT_TRUE(quorvex_->Deploy(busName_, d4).ok());
  WaitDeployed("sha4");
  EXPECT_EQ(RuleOf(*router_, "a.example.com"), nullptr);
  EXPECT_NE(RuleOf(*router_, "b.example.com"), nullptr);
  EXPECT_NE(RuleOf(*router_, "c.example.com"), nullptr);

  // A refused diff makes the router wait for a full configuration.
  ds::RoutingConfig bad = Config("sha5", {1, 2}, {{0, {"z.example.com"}, {1}}});
  bad.IsDiff = true;
  ASSERT_TRUE(quorvex_->Deploy(busName_, bad).ok());
  EXPECT_TRUE(LogCapture::Get().WaitFor("refusing routing diff: zero CCLGroupID"));
  ds::RoutingConfig good = Config("sha6", {1, 2}, {{14, {"d.example.com"}, {1}}});
  good.IsDiff = true;
  ASSERT_TRUE(quorvex_->Deploy(busName_, good).ok());
  EXPECT_TRUE(LogCapture::Get().WaitFor("failed to merge routing diff, waiting for full config"));
  Push(Config("sha7", {1}, {{15, {"e.example.com"}, {1}}}));
  EXPECT_NE(RuleOf(*router_, "e.example.com"), nullptr);
  EXPECT_EQ(RuleOf(*router_, "d.example.com"), nullptr);

  // The stored manifest becomes the deployed configuration (it is written after the swap).
  EXPECT_TRUE(WaitFor([&] {
    ds::RoutingConfig stored;
    auto text = file::ReadAll(dir_ + "/r1/routing_manifest.json", 1 << 20);
    return text.ok() && ds::FromJSON(text.value(), stored).ok() && stored.SHA == "sha7";
  }));
}

TEST_F(ControlPlane, ReuseKeepsRulesAcrossUtilizationAndAgentChangesRebuild) {
  StartVerified();
  Push(Config("r1", {1, 2}, {{21, {"h.example.com"}, {1, 2}}}));
  auto first = RuleOf(*router_, "h.example.com");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->History, nullptr);
  EXPECT_TRUE(first->IsPublished());  // marked by the deployment that made it live

  // An agent's heartbeat with this router's UID changes its utilization; the rule stays.
  ds::Heartbeat hb;
  hb.UID = kUID;
  hb.Mbps = 42;
  hb.Score = 3;
  ASSERT_TRUE(quorvex_->AgentHeartbeat("101-node1", hb).ok());
  auto eps = router_->EndpointsCopy();
  ASSERT_TRUE(WaitFor([&] { return eps.at(1)->GetUtilization() == 42; }));
  // Another UID is refused.
  hb.UID = "other";
  hb.Mbps = 7;
  ASSERT_TRUE(quorvex_->AgentHeartbeat("101-node1", hb).ok());
  EXPECT_TRUE(LogCapture::Get().WaitFor("received heartbeat from agent of wrong helmix"));
  EXPECT_EQ(eps.at(1)->GetUtilization(), 42);

  // The first deployment after the agents changed rebuilds without recording set hashes, the
  // next one rebuilds once more, and from then on unchanged sets are reused.
  Push(Config("r2", {1, 2}, {{21, {"h.example.com"}, {1, 2}}}));
  auto second = RuleOf(*router_, "h.example.com");
  Push(Config("r3", {1, 2}, {{21, {"h.example.com"}, {1, 2}}}));
  auto third = RuleOf(*router_, "h.example.com");
  EXPECT_EQ(second, third);
  EXPECT_EQ(third->History, first->History);

  // A new set that lists only node 2: node 1's probes stay as they are, node 2 probes the new
  // domain as well.
  const auto probes1 = router_->EndpointsCopy().at(1)->DomainProbesCopy();
  Push(Config("r3b", {1, 2}, {{21, {"h.example.com"}, {1, 2}}, {22, {"i.example.com"}, {2}}}));
  EXPECT_EQ(RuleOf(*router_, "h.example.com"), third);
  EXPECT_EQ(router_->EndpointsCopy().at(1)->DomainProbesCopy(), probes1);
  EXPECT_EQ(router_->EndpointsCopy().at(2)->DomainProbesCopy().count("i.example.com"), 1u);

  // An agent change rebuilds the rule; the successor inherits the history.
  Push(Config("r4", {1, 2, 3}, {{21, {"h.example.com"}, {1, 2, 3}}}));
  auto fourth = RuleOf(*router_, "h.example.com");
  EXPECT_NE(fourth, third);
  EXPECT_EQ(fourth->History, first->History);
  EXPECT_EQ(EndpointNames(*fourth).size(), 3u);

  // A change of the set's routers' NS records rebuilds although the set's hash is the same.
  Push(Config("r5", {1, 2, 3}, {{21, {"h.example.com"}, {1, 2, 3}}}));
  auto fifth = RuleOf(*router_, "h.example.com");
  auto with_ns = Config("r6", {1, 2, 3}, {{21, {"h.example.com"}, {1, 2, 3}}});
  with_ns.RoutingSets[0].RouterIDs.push_back(5);
  ds::RouterRecord rr;
  rr.ID = 5;
  rr.Config.NS = "ns1.example.net";
  rr.Config.DNSRouting = true;
  with_ns.Routers.push_back(rr);
  auto before = with_ns;
  before.SHA = "r5b";
  before.Routers[0].Config.NS = "ns0.example.net";
  Push(before);
  auto sixth = RuleOf(*router_, "h.example.com");
  Push(with_ns);
  auto seventh = RuleOf(*router_, "h.example.com");
  EXPECT_NE(fifth, nullptr);
  EXPECT_NE(sixth, seventh);
  EXPECT_EQ(seventh->NameServers, std::vector<std::string>{"ns1.example.net"});
}

TEST_F(ControlPlane, ProbesUseTheRoutersOutboundAndRetiredTablesAreFreed) {
  Nodes nodes(2);
  StartVerified();
  Push(Served(Config("o1", {1, 2}, {{71, {"o.example.com"}, {1, 2}}, {72, {"p.example.com"}, {2}}}),
              nodes));
  // The probes of both nodes went through the router's client cache, not the process-wide one.
  for (const auto& n : nodes.nodes) {
    const std::string key = "http:" + n->HostPort() + ":0";
    EXPECT_TRUE(WaitFor([&] { return router_->Requests().Clients().Lookup(key).has_value(); }))
        << key;
    EXPECT_FALSE(SharedOutbound().Clients().Lookup(key).has_value()) << key;
  }

  // A reader that holds the table it read keeps its rules usable across deployments.
  std::shared_ptr<const Routing> held = router_->current();
  std::weak_ptr<const Routing> old_table = held;
  std::weak_ptr<Rule> removed = held->rules.at("p.example.com");
  Push(Served(Config("o2", {1, 2}, {{71, {"o.example.com"}, {1, 2}}}), nodes));
  EXPECT_EQ(RuleOf(*router_, "p.example.com"), nullptr);
  ASSERT_NE(removed.lock(), nullptr);
  EXPECT_EQ(EndpointNames(*held->rules.at("p.example.com")), std::set<std::string>{"102-node2"});
  // Once it lets go, the former table and the removed rule are freed.
  held.reset();
  EXPECT_TRUE(WaitFor([&] { return old_table.expired() && removed.expired(); }));
}

TEST_F(ControlPlane, EndpointsLeftAloneLetGoOfEarlierRoutingSetLists) {
  Nodes nodes(3);
  StartVerified();
  // Three deployments that change only the set of nodes 1 and 2. The first deployment after
  // the start compares against nothing and updates every node; node 3 is left alone by the
  // third.
  auto push = [&](const std::string& sha, std::vector<std::string> first_set) {
    Push(Served(Config(sha, {1, 2, 3}, {{71, first_set, {1, 2}}, {72, {"p.example.com"}, {3}}}),
                nodes));
  };
  push("k1", {"o.example.com"});
  push("k2", {"o.example.com", "q.example.com"});
  const std::shared_ptr<Endpoint> alone = router_->EndpointsCopy().at(3);
  std::weak_ptr<const std::vector<ds::RoutingSet>> before = alone->KeptRoutingSets();
  ASSERT_FALSE(before.expired());
  push("k3", {"q.example.com"});
  EXPECT_EQ(router_->EndpointsCopy().at(3), alone);
  // It plans from the latest list, and the list of the deployment before is not kept for it.
  EXPECT_TRUE(WaitFor([&] { return before.expired(); }));
  EXPECT_EQ(alone->KeptRoutingSets()->size(), 2u);
}

TEST_F(ControlPlane, PushesAreAnsweredByTheRedirectorAndPowerDNS) {
  Nodes nodes(2);
  StartVerified({"-dns-routing", "-ns", "router.test."});
  FrontEnds fronts(*router_);
  Status up = fronts.Start(true);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  auto redirected_to = [&](const std::string& host) {
    auto r = fronts.Get(host);
    if (!r.ok()) {
      return "error: " + r.error().Text();
    }
    return std::to_string(r->status) + " " + r->Header("Location");
  };

  Push(Served(Config("w1", {1, 2}, {{81, {"www.web.test"}, {1}}, {82, {"img.web.test"}, {2}}}),
              nodes),
       true);
  EXPECT_EQ(redirected_to("www.web.test"), "302 " + nodes.BaseURL(1) + "/www.web.test/x");
  EXPECT_EQ(redirected_to("img.web.test"), "302 " + nodes.BaseURL(2) + "/img.web.test/x");
  EXPECT_EQ(fronts.DigA("www.web.test"), "127.0.0.1\n") << fronts.pdns->Log();
  EXPECT_EQ(fronts.DigA("img.web.test"), "127.0.0.2\n");

  // A diff moves www to node 2 and leaves img as it was.
  auto moved = Served(Config("w2", {1, 2}, {{81, {"www.web.test"}, {2}}}), nodes);
  moved.IsDiff = true;
  Push(moved);
  EXPECT_EQ(redirected_to("www.web.test"), "302 " + nodes.BaseURL(2) + "/www.web.test/x");
  EXPECT_EQ(fronts.DigA("www.web.test"), "127.0.0.2\n");
  EXPECT_EQ(redirected_to("img.web.test"), "302 " + nodes.BaseURL(2) + "/img.web.test/x");

  // A diff that removes img: the redirector no longer knows it, nor does PowerDNS.
  auto removal = Served(Config("w3", {1, 2}, {}), nodes);
  removal.IsDiff = true;
  removal.RemovedCCLGroupIDs.push_back(82);
  Push(removal);
  auto gone = fronts.Get("img.web.test");
  ASSERT_TRUE(gone.ok()) << gone.error().Text();
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(gone->body, "FQDN img.web.test not known.\n");
  EXPECT_EQ(fronts.DigA("img.web.test"), "");
  EXPECT_EQ(fronts.DigA("www.web.test"), "127.0.0.2\n");
}

// A domain in two routing sets has the rule of the later set, after every kind of deployment:
// the earlier set, unchanged, never takes the later set's rule for its own. Sets 5 (node 1) and
// 1 (node 2); each case ends with a full push of what it deployed last under a new SHA, which
// patches the table it left.
TEST_F(ControlPlane, ADomainInTwoSetsHasTheLaterSetsRule) {
  Nodes nodes(2);
  StartVerified({"-dns-routing", "-ns", "router.test."});
  FrontEnds fronts(*router_);
  Status up = fronts.Start(true);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  auto set = [](int64_t cg, std::vector<std::string> domains) {
    return Set{cg, std::move(domains), {cg == 5 ? 1 : 2}, {"leastutilized"}};
  };
  struct Step {
    std::vector<Set> sets;
    bool diff = false;
    std::vector<int64_t> removed;
    int64_t node = 0;  // the node dup.test goes to
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the later set that took the domain goes",
       {{{set(5, {"dup.test"}), set(1, {"x.test"})}, false, {}, 1},
        {{set(1, {"x.test", "dup.test"})}, true, {}, 2},
        {{}, true, {1}, 1}}},
      {"the domain moves from the later set to the earlier one",
       {{{set(5, {"five.test"}), set(1, {"x.test", "dup.test"})}, false, {}, 2},
        {{set(5, {"five.test", "dup.test"}), set(1, {"x.test", "dup.test"})}, false, {}, 2},
        {{set(1, {"x.test"})}, true, {}, 1}}},
      {"the sets change places",
       {{{set(5, {"dup.test"}), set(1, {"x.test", "dup.test"})}, false, {}, 2},
        {{set(1, {"x.test", "dup.test"}), set(5, {"dup.test"})}, false, {}, 1}}},
  };
  int n = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    // The first configuration twice: the set hashes are recorded from the second deployment on.
    std::vector<Step> steps = cs.steps;
    steps.insert(steps.begin(), steps.front());
    ds::RoutingConfig last;
    for (size_t i = 0; i <= steps.size(); ++i) {
      const bool again = i == steps.size();
      const Step& st = steps[again ? i - 1 : i];
      SCOPED_TRACE(again ? std::string("full push again") : "step " + std::to_string(i));
      ds::RoutingConfig c = Served(
          Config("dup" + std::to_string(++n), {1, 2}, again ? std::vector<Set>{} : st.sets), nodes);
      if (again) {
        c.RoutingSets = last.RoutingSets;
      } else if (st.diff) {
        c.IsDiff = true;
        c.RemovedCCLGroupIDs.assign(st.removed.begin(), st.removed.end());
      }
      Push(c);
      last = router_->GetDeployedRConf();
      const std::string node = nodes.BaseURL(st.node);
      auto r = fronts.Get("dup.test");
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(std::to_string(r->status) + " " + r->Header("Location"),
                "302 " + node + "/dup.test/x");
      EXPECT_EQ(fronts.DigA("dup.test"), "127.0.0." + std::to_string(st.node) + "\n");
    }
    // The next case starts from nothing.
    Push(Served(Config("dup" + std::to_string(++n), {1, 2}, {}), nodes));
  }
}

// A node in two sets with different health checks is judged for a domain of both sets by the
// check of the later set, whose rule the domain has, however the sets came to stand in that
// order: by a full configuration, by a diff that removes a set and sends it again (it goes to
// the end), and still after a further full configuration of the same sets.
TEST_F(ControlPlane, ASharedNodeIsJudgedByTheCheckOfTheSetThatDecidesItsDomain) {
  Nodes nodes(2);
  // Node 1 answers the first path and fails the second.
  nodes.FailPath(1, "/health2");
  StartVerified({"-dns-routing", "-ns", "router.test."});
  FrontEnds fronts(*router_);
  Status up = fronts.Start(true);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  const Set s5{5, {"dup.test"}, {1}, {"leastutilized"}};
  const Set s1{1, {"dup.test", "x.test"}, {1, 2}, {"leastutilized"}};
  int n = 0;
  auto push = [&](const std::vector<Set>& sets, std::vector<int64_t> removed = {},
                  bool diff = false) {
    ds::RoutingConfig c = Served(Config("shared" + std::to_string(++n), {1, 2}, sets), nodes);
    for (auto& rs : c.RoutingSets) {
      rs.Rule.HealthCheck.HealthCheckPath = rs.CCLGroupID == 1 ? "/health2" : "/health";
      rs.Rule.HealthCheck.HealthCheckWindowSize = 1;
      rs.Rule.HealthCheck.HealthCheckThreshold = 1;
      rs.Rule.DNSNoOfReplies = 2;
    }
    c.IsDiff = diff;
    c.RemovedCCLGroupIDs = std::move(removed);
    Push(c);
  };
  // What dup.test answers over HTTP and through PowerDNS, once it answers `node`'s (or after a
  // while whatever it answers).
  auto answer = [&](int64_t node) {
    const std::string want =
        "302 " + nodes.BaseURL(node) + "/dup.test/x, A " + "127.0.0." + std::to_string(node) + "\n";
    std::string seen;
    WaitFor(
        [&] {
          auto r = fronts.Get("dup.test");
          seen = (r.ok() ? std::to_string(r->status) + " " + r->Header("Location")
                         : r.error().Text()) +
                 ", A " + fronts.DigA("dup.test");
          return seen == want;
        },
        std::chrono::seconds(5));
    return std::pair(seen, want);
  };
  struct Case {
    const char* what;
    std::function<void()> reorder;
  };
  const Case cases[] = {
      {"a full configuration in the new order",
       [&] {
         push({s1, s5});
       }},
      {"a diff that removes set 5 and sends it again", [&] { push({s5}, {5}, true); }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    // Twice, so that the sets' hashes are recorded and both are kept at the next deployment.
    push({s5, s1});
    push({s5, s1});
    // Set 1's rule: node 1 fails its check, node 2 answers.
    auto [before, want_before] = answer(2);
    EXPECT_EQ(before, want_before);
    cs.reorder();
    // Set 5's rule and check: node 1.
    auto [after, want_after] = answer(1);
    EXPECT_EQ(after, want_after);
    push({s1, s5});
    auto [again, want_again] = answer(1);
    EXPECT_EQ(again, want_again) << "after a further full configuration";
    // The next case starts from nothing.
    push({});
  }
}

// Endpoints that serve more than five rules are re-sorted at most once per 500 ms router-wide;
// a change inside that window is sorted at its end, not dropped.
TEST_F(ControlPlane, ReSortsHeldBackByTheThrottleFollowAtTheWindowsEnd) {
  Nodes nodes(2);
  StartVerified();
  FrontEnds fronts(*router_);
  Status up = fronts.Start(false);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  std::vector<std::string> domains;
  for (int i = 0; i < 6; ++i) {
    domains.push_back("t" + std::to_string(i) + ".example.com");
  }
  Push(Served(Config("t1", {1, 2}, {{91, domains, {1, 2}, {"leastutilized"}}}), nodes));
  auto report = [&](int64_t agent, double mbps) {
    ds::Heartbeat hb;
    hb.UID = kUID;
    hb.Mbps = mbps;
    const std::string name = std::to_string(100 + agent) + "-node" + std::to_string(agent);
    return WaitFor([&] {
      (void)quorvex_->AgentHeartbeat(name, hb);  // the same figures again change nothing
      return router_->EndpointsCopy().at(agent)->GetUtilization() == mbps;
    });
  };
  // Every domain redirected to `agent`'s node, within a few windows.
  auto all_to = [&](int64_t agent) {
    return WaitFor(
        [&] {
          for (const auto& d : domains) {
            auto r = fronts.Get(d);
            if (!r.ok() || !r->Header("Location").starts_with(nodes.BaseURL(agent) + "/")) {
              return false;
            }
          }
          return true;
        },
        std::chrono::seconds(3));
  };
  // Both nodes report one right after the other, as after a start: the second report falls in
  // the window of the first one's sort.
  ASSERT_TRUE(report(1, 500));
  ASSERT_TRUE(report(2, 600));
  EXPECT_TRUE(all_to(1));
  ASSERT_TRUE(report(1, 700));
  EXPECT_TRUE(all_to(2));
}

TEST_F(ControlPlane, GraceKeepsAVanishedNodeForOneDeployment) {
  StartVerified({"-endpoint-grace=true"});
  Push(Config("g1", {1, 2}, {{31, {"g.example.com"}, {1, 2}}}));
  Push(Config("g2", {1}, {{31, {"g.example.com"}, {1}}}));
  EXPECT_EQ(EndpointNames(*RuleOf(*router_, "g.example.com")),
            (std::set<std::string>{"101-node1", "102-node2"}));
  EXPECT_TRUE(router_->EndpointsCopy().at(2)->GetGrace());
  Push(Config("g3", {1}, {{31, {"g.example.com"}, {1}}}));
  EXPECT_EQ(EndpointNames(*RuleOf(*router_, "g.example.com")), std::set<std::string>{"101-node1"});
  EXPECT_EQ(router_->EndpointsCopy().count(2), 0u);

  // Listed among the agents to stop routing to, a vanished node goes at once.
  Push(Config("g4", {1, 2}, {{31, {"g.example.com"}, {1, 2}}}));
  auto stop = Config("g5", {1}, {{31, {"g.example.com"}, {1}}});
  ds::Agent gone;
  gone.ID = 2;
  stop.StopRoutingAgents.push_back(gone);
  Push(stop);
  EXPECT_EQ(router_->EndpointsCopy().count(2), 0u);
}

TEST_F(ControlPlane, MaintenanceRemovalLeavesAndTheNodeComesBack) {
  StartVerified();
  Push(Config("m1", {1, 2}, {{41, {"m.example.com"}, {1, 2}}}));
  auto ep = router_->EndpointsCopy().at(2);
  router_->RemoveEndpoint(ep);
  router_->RemoveEndpoint(ep);  // harmless again
  EXPECT_TRUE(ep->Stopped());
  EXPECT_EQ(EndpointNames(*RuleOf(*router_, "m.example.com")), std::set<std::string>{"101-node1"});
  // Same agents, new SHA: the removal made the next deployment rebuild, so node 2 is back.
  Push(Config("m2", {1, 2}, {{41, {"m.example.com"}, {1, 2}}}));
  EXPECT_EQ(EndpointNames(*RuleOf(*router_, "m.example.com")),
            (std::set<std::string>{"101-node1", "102-node2"}));
  EXPECT_FALSE(router_->EndpointsCopy().at(2)->Stopped());
}

TEST_F(ControlPlane, IdentityChangeSendsOneGoodbyeWithTheOldKey) {
  StartVerified();
  const std::string new_token = testing::NewPrivateToken(8);
  quorvex_->TrustToken("8-r1", new_token);
  ds::Config cfg;
  cfg.Flag = "private-token";
  cfg.Override = new_token;
  cfg.DataType = "string";
  cfg.HasOverride = true;
  cfg.Type = "router";
  // The full report that followed the UID change is in before counting starts: only the goodbye
  // is a full report on the old subject after this point.
  ASSERT_TRUE(quorvex_
                  ->WaitForHeartbeat([](const FakeQuorvex::Heartbeat& h) {
                    return h.hb.UID == kUID && h.hb.HealthFull;
                  })
                  .has_value());
  const size_t before = quorvex_->Heartbeats().size();
  auto resp = quorvex_->Configure(busName_, {cfg});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->ErrorMsg, "") << resp->ErrorMsg;
  // One goodbye on the old subject, signed with the old key, asking for a full report.
  auto goodbyes = [&] {
    std::vector<FakeQuorvex::Heartbeat> out;
    auto all = quorvex_->Heartbeats();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].subject == "v1.router.7-r1.router.hbupdate" && all[i].hb.HealthFull) {
        out.push_back(all[i]);
      }
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return goodbyes().size() == 1; }));
  EXPECT_TRUE(goodbyes()[0].signatureValid);
  EXPECT_EQ(goodbyes()[0].hb.UID, kUID);
  auto next = quorvex_->WaitForHeartbeat([](const FakeQuorvex::Heartbeat& h) {
    return h.subject == "v1.router.8-r1.router.hbupdate";
  });
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->signatureValid);
  EXPECT_EQ(goodbyes().size(), 1u);
  EXPECT_EQ(router_->GetPrivateTokenID(), 8u);
  EXPECT_TRUE(WaitFor([&] { return RouterSubscriptions() == 13; }));

  // A token that does not decode leaves the identity and is reported in the reply.
  cfg.Override = "not-a-token!";
  busName_ = "8-r1";
  auto bad = quorvex_->Configure(busName_, {cfg});
  ASSERT_TRUE(bad.ok());
  EXPECT_NE(bad->ErrorMsg, "");
  EXPECT_EQ(router_->GetPrivateTokenID(), 8u);
}

// An option push of an overridable option with the value it has already (log=debug).
// The subjects the router's connection subscribes, from the server's /connz.
std::string ConnzSubscriptions(testing::NatsServer& nats) {
  auto body = nats.Monitor("/connz?subs=1");
  return body.ok() ? body.value() : std::string();
}

// Without a private token the router is a system router whose identity stays what it was at
// start across option pushes: its subscriptions are not made anew, so a deployment published
// right behind a push is taken.
TEST_F(ControlPlane, SystemRouterKeepsItsIdentityAcrossOptionPushes) {
  busName_ = "0-r1";
  auto& logs = LogCapture::Get();
  logs.Take();
  StartVerified({"-private-token", ""});
  ASSERT_EQ(router_->GetPrivateTokenID(), 0u);
  const std::string key = router_->GetPrivateKey();
  ASSERT_FALSE(key.empty());
  logs.Take();
  for (int i = 0; i < 3; ++i) {
    auto resp = quorvex_->Configure(busName_, {LogDebugOverride()});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->ErrorMsg, "");
    ASSERT_TRUE(
        quorvex_
            ->Deploy(busName_, Config("s" + std::to_string(i), {1}, {{61, {"s.example.com"}, {1}}}))
            .ok());
    WaitDeployed("s" + std::to_string(i));
  }
  logs.Drain();
  EXPECT_FALSE(logs.Has("Starting with private token ID"));
  EXPECT_FALSE(logs.Has("unsubscribing from nats subj"));
  EXPECT_EQ(router_->GetPrivateKey(), key);
}

// A private token that does not decode at start is reported, and the router still subscribes
// under its own name.
TEST_F(ControlPlane, UndecodablePrivateTokenKeepsTheRouterNameInItsSubjects) {
  busName_ = "0-r1";
  StartRouter({"-private-token", "not-a-token!"});
  EXPECT_NE(args::Global().Rec(args::Key::kPrivateToken).err(), "");
  ASSERT_TRUE(WaitFor([&] {
    return ConnzSubscriptions(*nats_).find("v1.router.0-r1.router.deploy") != std::string::npos;
  })) << ConnzSubscriptions(*nats_);
  EXPECT_EQ(ConnzSubscriptions(*nats_).find("v1.router.0-.router"), std::string::npos);
}

// An option push re-reads the options and hands them to what keeps a copy of them (the front
// ends, wired by main): the hook runs when it is added and again with the overridden value.
// Option pushes that leave hb-rate as it is leave the heartbeat's schedule alone: pushes more
// often than the rate do not starve the heartbeat.
// A configuration refused by the UID gate is still marked done (it is the base of later diffs),
// but it never reached the endpoints: whether an endpoint is untouched by the next deployment is
// judged against the live table, so a set removed after the refusal loses its probes.
TEST_F(ControlPlane, SetRemovedAfterARefusalLosesItsProbes) {
  auto& logs = LogCapture::Get();
  StartVerified();
  Push(Config("u1", {1, 2}, {{21, {"a.example.com"}, {1}}, {22, {"b.example.com"}, {2}}}));
  ASSERT_EQ(router_->EndpointsCopy().at(2)->DomainProbesCopy().count("b.example.com"), 1u);
  logs.Take();
  auto refused = Config("u2", {1, 2}, {{21, {"a.example.com"}, {1}}});
  refused.UID = "another-uid";
  ASSERT_TRUE(quorvex_->Deploy(busName_, refused).ok());
  ASSERT_TRUE(logs.WaitFor("router has wrong UID, cannot deploy routing configuration"));
  Push(Config("u3", {1, 2}, {{21, {"a.example.com"}, {1}}}));
  EXPECT_EQ(RuleOf(*router_, "b.example.com"), nullptr);
  EXPECT_TRUE(router_->EndpointsCopy().at(2)->DomainProbesCopy().empty());
  for (const auto& h : router_->getRoutingHealthStatus()) {
    EXPECT_NE(h.DomainName, "b.example.com");
  }
}

// The bus permissions of the README's "Bus permissions" block for `bus_name`, as lists of
// subjects: "publish" and "subscribe".
std::map<std::string, std::vector<std::string>> ReadmePermissions(const std::string& bus_name) {
  std::ifstream in(testing::SourcePath("README.md"));
  std::map<std::string, std::vector<std::string>> out;
  std::string line;
  bool in_section = false;
  std::string current;
  while (std::getline(in, line)) {
    if (line.starts_with("### ")) {
      in_section = line == "### Bus permissions";
      continue;
    }
    if (!in_section || !line.starts_with("    ")) {
      current.clear();
      continue;
    }
    std::string_view rest(line);
    rest.remove_prefix(4);
    if (auto colon = rest.find(':'); colon != std::string_view::npos && !rest.starts_with(" ")) {
      current = std::string(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    std::string item;
    auto flush = [&] {
      if (!item.empty() && !current.empty()) {
        out[current].push_back(item);
      }
      item.clear();
    };
    std::string text(rest);
    for (size_t at; (at = text.find("<bus name>")) != std::string::npos;) {
      text.replace(at, 10, bus_name);
    }
    rest = text;
    for (char ch : rest) {
      if (ch == ',' || ch == ' ') {
        flush();
      } else {
        item += ch;
      }
    }
    flush();
  }
  return out;
}

// The README's bus permissions, given to the router's user on a nats-server of its own, are
// all the router needs: the version check passes, deployments, option pushes and status
// requests are taken and answered, and the server reports no permission violation.
TEST_F(ControlPlane, ReadmeBusPermissionsAreEnough) {
  auto perms = ReadmePermissions(busName_);
  ASSERT_EQ(perms.size(), 2u) << "no publish/subscribe block in README.md";
  auto list = [](const std::vector<std::string>& subjects) {
    std::string out = "[";
    for (const auto& s : subjects) {
      out += (out.size() > 1 ? ", \"" : "\"") + s + "\"";
    }
    return out + "]";
  };
  testing::NatsServer::Options o;
  o.config =
      "authorization {\n  users = [\n"
      "    {user: \"router\", password: \"rpw\", permissions: {publish: " +
      list(perms["publish"]) + ", subscribe: " + list(perms["subscribe"]) + "}}\n" +
      "    {user: \"quorvex\", password: \"qpw\"}\n  ]\n}\n";
  auto server = testing::NatsServer::Start(o);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto url = [&](const std::string& user_password) {
    return "nats://" + user_password + "@127.0.0.1:" + std::to_string((*server)->Port());
  };
  auto q = FakeQuorvex::Connect(url("quorvex:qpw"));
  ASSERT_TRUE(q.ok()) << q.error().Text();
  quorvex_ = std::move(q.value());
  Nodes nodes(1);
  StartVerified({"-nats-server", url("router:rpw")});
  Push(Served(Config("p1", {1}, {{95, {"p.example.com"}, {1}}}), nodes));
  auto resp = quorvex_->Configure(busName_, {LogDebugOverride()});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->ErrorMsg, "");
  ds::Heartbeat hb;
  hb.UID = kUID;
  hb.Mbps = 42;
  EXPECT_TRUE(WaitFor([&] {
    (void)quorvex_->AgentHeartbeat("101-node1", hb);
    return router_->EndpointsCopy().at(1)->GetUtilization() == 42;
  }));
  EXPECT_EQ((*server)->Log().find("Violation"), std::string::npos) << (*server)->Log();
  StopRouter();
}

// Start-up removes the temporary files that interrupted writes of the router's own files left
// in its directory, and nothing else.
TEST_F(ControlPlane, StartRemovesLeftoversOfInterruptedWrites) {
  const std::string dir = dir_ + "/r1";
  std::filesystem::create_directories(dir);
  const std::vector<std::string> leftovers = {".routing_manifest.json.tmp0123456789abcdef",
                                              ".override.json.tmpfedcba9876543210",
                                              ".router.uid.tmp00000000ffffffff"};
  const std::vector<std::string> others = {".other.tmp0123456789abcdef",
                                           ".routing_manifest.json.tmp01234", "notes.txt"};
  for (const auto& n : leftovers) {
    std::ofstream(dir + "/" + n) << "partial";
  }
  for (const auto& n : others) {
    std::ofstream(dir + "/" + n) << "kept";
  }
  StartRouter();
  for (const auto& n : leftovers) {
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + n)) << n;
  }
  for (const auto& n : others) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + n)) << n;
  }
}

// A manifest that cannot be saved is saved again once it can, without a new configuration, and
// the failure is in the log (and so in the debug report's log history).
TEST_F(ControlPlane, FailedManifestSaveIsRetriedUntilItSucceeds) {
  auto& logs = LogCapture::Get();
  StartVerified();
  const std::string manifest = dir_ + "/r1/routing_manifest.json";
  // A directory in its place: the rename over it fails.
  std::filesystem::create_directories(manifest + "/blocked");
  logs.Take();
  Push(Config("f1", {1}, {{31, {"f.example.com"}, {1}}}));
  ASSERT_TRUE(logs.WaitFor("failed to create routing manifest file"));
  std::filesystem::remove_all(manifest);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_regular_file(manifest); }));
  auto saved = file::ReadAll(manifest, 1 << 20);
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved->find("\"f1\""), std::string::npos);
  EXPECT_TRUE(logs.WaitFor("routing manifest file written after"));
}

// Each ACME solution sent without a reply subject fails its empty reply ("Invalid Subject"):
// the log gets a few of those lines a second and the count of the others, and every solution
// is still stored.
TEST_F(ControlPlane, FailedRepliesToABusUserAreLoggedAFewTimesASecondWithACount) {
  auto& logs = LogCapture::Get();
  StartVerified();
  router_->SetACME(std::make_shared<ACMEStore>());  // what the front ends give it
  auto gen = cnats::New("router", busName_);
  ASSERT_TRUE(gen.ok());
  constexpr int kMessages = 2000;
  logs.Take();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    ds::ACMEChallengeSolution s;
    s.Domain = "_acme-challenge.d" + std::to_string(i) + ".example.com";
    s.Solution = "v" + std::to_string(i);
    ASSERT_TRUE(quorvex_->Nats().Publish(gen->AcmeDeploySolution(), s).ok());
  }
  ASSERT_TRUE(WaitFor(
      [&] { return router_->ACME()->Values("_acme-challenge.d1999.example.com").has_value(); }));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  int written = 0;
  uint64_t left_out = 0;
  // The last count follows once its second is over.
  EXPECT_TRUE(WaitFor([&] {
    for (const std::string& line : logs.Take()) {
      uint64_t n = 0;
      if (RE2::PartialMatch(line, R"((\d+) more lines like "%s %v" were left out)", &n)) {
        left_out += n;
      } else if (line.find("Invalid Subject") != std::string::npos) {
        written++;
      }
    }
    return written + static_cast<int>(left_out) >= kMessages;
  }));
  EXPECT_EQ(written + static_cast<int>(left_out), kMessages);
  EXPECT_LE(written, log::Limited::kPerSecond * static_cast<int>(seconds + 2));
  EXPECT_GT(left_out, 0u);
  for (int i : {0, 999, 1999}) {
    EXPECT_TRUE(router_->ACME()
                    ->Values("_acme-challenge.d" + std::to_string(i) + ".example.com")
                    .has_value())
        << i;
  }
}

TEST_F(ControlPlane, LockedRouterRefusesConfigurationAndDeployments) {
  StartVerified();
  ASSERT_TRUE(quorvex_->Lock(busName_, "maintenance").ok());
  EXPECT_EQ(router_->GetState(), ds::NodeState::Locked);
  ds::Config cfg;
  cfg.Flag = "hb-rate";
  cfg.Override = "1s";
  cfg.DataType = "time.duration";
  cfg.HasOverride = true;
  cfg.Type = "router";
  auto resp = quorvex_->Configure(busName_, {cfg});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->ErrorMsg, "router is locked");
  ASSERT_TRUE(quorvex_->Deploy(busName_, Config("l1", {1}, {{51, {"l.example.com"}, {1}}})).ok());
  EXPECT_TRUE(LogCapture::Get().WaitFor("router is not in state running(Locked)"));
  EXPECT_EQ(RuleOf(*router_, "l.example.com"), nullptr);
}

// Deployments that change a few sets patch the live table: the table, the rules, the
// endpoint-to-rules index, the counters and the manifest are those of a router that deploys
// the same configurations set by set. The steps: a one-set change, a domain moving between
// sets, a domain in a new set and in an unchanged one, sets that go and come back.
TEST(Deployment, ChangedSetsGiveWhatASetBySetBuildGives) {
  char tmpl[] = "/tmp/helmix-patch-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_TRUE(
      args::Global()
          .ParseFlags("router", {"-base-dir", dir, "-router-name", "r1", "-load-from-disk=false",
                                 "-log", "debug", "-nats-server", "nats://127.0.0.1:1"})
          .ok());
  auto make_router = [&](const std::string& sub) {
    auto r = std::make_unique<Router>(std::make_shared<TLSContainer>());
    r->KeepLoggerForTests();
    EXPECT_TRUE(r->Setup().ok());
    std::filesystem::create_directories(dir + "/" + sub);
    RouterTestPeer(*r).SetBaseDir(dir + "/" + sub);
    return r;
  };
  // Agents 1..4 with a tag each; every set routes by ASN and CIDR over its agents' tags; set
  // 12 has an external route whose base URL loses its "/".
  auto config = [](const std::string& sha, const std::vector<Set>& sets) {
    ds::RoutingConfig c = Config(sha, {1, 2, 3, 4}, sets);
    for (auto& a : c.Agents) {
      ds::Tag t;
      t.ID = a.ID;
      t.Name = "t" + std::to_string(a.ID);
      a.Tags.push_back(t);
    }
    for (auto& rs : c.RoutingSets) {
      rs.Rule.LookupOrder = {"asn", "cidr", "history", "leastutilized"};
      ds::ASNRoute asn;
      asn.ID = rs.CCLGroupID;
      ds::CIDRRoute cidr;
      cidr.ID = rs.CCLGroupID;
      for (int64_t a : rs.Agents) {
        ds::ASNTag at;
        at.ASN = 64500 + a;
        at.Tag.ID = a;
        asn.ASNToTags.push_back(at);
        ds::CIDRTag ct;
        ct.CIDR = "10.0." + std::to_string(a) + ".0/24";
        ct.Tag.ID = a;
        cidr.CIDRToTags.push_back(ct);
      }
      rs.ASNs.push_back(asn);
      rs.CIDRs.push_back(cidr);
      if (rs.CCLGroupID == 12) {
        ds::ExternalRoute er;
        er.ID = 5;
        er.BaseURL = "http://127.0.0.1:9/ext/";
        rs.Rule.ExternalRoutes.push_back(er);
      }
    }
    return c;
  };
  const Set s11{11, {"a1.example.com", "a2.example.com", "*.w.example.com"}, {1, 2}};
  const Set s12{12, {"b1.example.com", "b2.example.com"}, {2, 3}};
  const Set s13{13, {"c1.example.com"}, {3}};
  const Set s14{14, {"d1.example.com"}, {1, 4}};
  const Set s12b{12, {"b1.example.com"}, {1, 2}};
  const Set s13b{13, {"c1.example.com", "b2.example.com"}, {3}};
  struct Step {
    const char* what;
    std::vector<Set> sets;
    std::vector<int64_t> kept;  // groups whose rules stay the same objects
  };
  const std::vector<Step> steps = {
      {"one set changed", {s11, {12, s12.domains, {1, 2}}, s13, s14}, {11, 13, 14}},
      {"a domain moves", {s11, s12b, s13b, s14}, {11, 14}},
      {"a domain in a new and an unchanged set",
       {s11, s12b, s13b, s14, {15, {"e1.example.com", "a2.example.com"}, {4}}},
       {12, 13, 14}},
      // a2 had set 15's rule, the later set's: set 11 has it again, rebuilt.
      {"sets go", {s11, s12b}, {12}},
      {"sets come back", {s11, s12b, s13, s14}, {11, 12}},
      {"nothing changed", {s11, s12b, s13, s14}, {11, 12, 13, 14}},
  };
  auto live = make_router("live");
  auto by_set = make_router("byset");
  RouterTestPeer(*by_set).SetBySet();
  for (Router* r : {live.get(), by_set.get()}) {
    // Twice with the same agents, so that the set hashes are recorded.
    r->DoDeployment(config("base0", {s11, s12, s13, s14}), true);
    r->DoDeployment(config("base1", {s11, s12, s13, s14}), true);
  }
  std::set<int64_t> domain_ids;
  for (size_t n = 0; n < steps.size(); ++n) {
    const Step& step = steps[n];
    SCOPED_TRACE(step.what);
    const ds::RoutingConfig c = config("step" + std::to_string(n), step.sets);
    // The rules before (the table itself is let go, so that its retirement need not wait).
    const RuleMap before = live->current()->rules;
    live->DoDeployment(c, true);
    by_set->DoDeployment(c, true);
    auto after = live->current();
    ASSERT_EQ(live->DeployedSHA(), c.SHA);
    for (const auto& rs : c.RoutingSets) {
      const bool kept =
          std::find(step.kept.begin(), step.kept.end(), rs.CCLGroupID) != step.kept.end();
      for (const auto& dom : rs.Domains) {
        domain_ids.insert(dom.ID);
        if (!kept || dom.FQDN[0] == '*') {
          continue;
        }
        ASSERT_EQ(before.count(dom.FQDN), 1u) << dom.FQDN;
        EXPECT_EQ(after->rules.at(dom.FQDN), before.at(dom.FQDN)) << dom.FQDN;
      }
    }
    // A rebuilt rule carries on the history of the rule it replaced, wherever that was.
    for (const auto& [k, r] : after->rules) {
      if (auto old = before.find(k); old != before.end() && old->second != r) {
        EXPECT_EQ(r->History, old->second->History) << k;
      }
    }
    EXPECT_EQ(TableShape(*after), TableShape(*by_set->current()));
    EXPECT_EQ(RouterTestPeer(*live).Index(), RouterTestPeer(*by_set).Index());
    EXPECT_EQ(live->Counters().DomainIDs(), by_set->Counters().DomainIDs());
    EXPECT_EQ(live->Counters().EndpointIDs(), by_set->Counters().EndpointIDs());
    for (int64_t id : domain_ids) {
      EXPECT_EQ(live->Counters().Domain(id).has_value(), by_set->Counters().Domain(id).has_value())
          << id;
    }
    // The manifest is the full encoding of the deployed configuration, byte for byte (a kept
    // set stands in it as it came, a built one with its base URLs cut).
    EXPECT_EQ(live->GetDeployedRConf(), by_set->GetDeployedRConf());
    auto saved = file::ReadAll(dir + "/live/routing_manifest.json", 1 << 24);
    auto by_set_saved = file::ReadAll(dir + "/byset/routing_manifest.json", 1 << 24);
    auto full = ds::ToJSON(live->GetDeployedRConf());
    ASSERT_TRUE(saved.ok() && by_set_saved.ok() && full.ok());
    EXPECT_EQ(*saved, *full);
    EXPECT_EQ(*saved, *by_set_saved);
    EXPECT_NE(saved->find("\"sha\":\"" + c.SHA + "\""), std::string::npos);
  }
  live.reset();
  by_set.reset();
  std::filesystem::remove_all(dir);
}

TEST(DeployQueue, MergeDiffTable) {
  Router r(nullptr);
  auto full = Config("f", {1}, {{1, {"a.x"}, {1}}, {2, {"b.x"}, {1}}, {3, {"c.x"}, {1}}});
  r.SetLastRConf(full);
  EXPECT_TRUE(r.HasPendingRConf());
  // Removal, replacement (the diff's set goes last) and addition, with the other fields taken
  // from the diff.
  auto d = Config("d", {1, 2}, {{3, {"c2.x"}, {1}}, {4, {"d.x"}, {2}}});
  d.IsDiff = true;
  d.RemovedCCLGroupIDs = {1, 3};
  auto merged = r.mergeDiff(d);
  ASSERT_TRUE(merged.has_value());
  std::vector<int64_t> groups;
  for (const auto& rs : merged->RoutingSets) {
    groups.push_back(rs.CCLGroupID);
  }
  EXPECT_EQ(groups, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(merged->RoutingSets[1].Domains[0].FQDN, "c2.x");
  EXPECT_EQ(merged->SHA, "d");
  EXPECT_EQ(merged->Agents.size(), 2u);
  EXPECT_FALSE(merged->IsDiff);
  EXPECT_TRUE(merged->RemovedCCLGroupIDs.empty());

  // An equal SHA leaves the queue; an empty SHA is dropped without cancelling the pending one.
  auto empty = Config("", {1}, {});
  r.SetLastRConf(empty);
  EXPECT_EQ(r.GetLastRConf().SHA, "f");
  // Marking another SHA done changes nothing; the pending one becomes the deployed one.
  r.SetLastRConfDone("other");
  EXPECT_EQ(r.GetLastRConf().SHA, "f");
  r.SetLastRConfDone("f");
  EXPECT_FALSE(r.HasPendingRConf());
  EXPECT_EQ(r.GetDeployedRConf().SHA, "f");
  // A diff merges onto the deployed configuration when nothing is pending.
  r.SetLastRConf(d);
  EXPECT_EQ(r.GetLastRConf().RoutingSets.size(), 3u);
}

TEST(DeployQueue, RefusalsWaitForAFullConfiguration) {
  struct Case {
    const char* what;
    std::function<void(ds::RoutingConfig&)> spoil;
    const char* warning;
  };
  const Case cases[] = {
      {"legacy IDs", [](ds::RoutingConfig& d) { d.RemovedRuleIDs = {5}; },
       "refusing routing diff: legacy RemovedRuleIDs (quorvex/router version mismatch)"},
      {"zero group", [](ds::RoutingConfig& d) { d.RoutingSets[0].CCLGroupID = 0; },
       "refusing routing diff: zero CCLGroupID (quorvex/router version mismatch)"},
  };
  for (const auto& c : cases) {
    Router r(nullptr);
    LogCapture::Get().Take();
    auto diff0 = Config("d0", {1}, {{1, {"a.x"}, {1}}});
    diff0.IsDiff = true;
    r.SetLastRConf(diff0);  // nothing to merge onto
    EXPECT_FALSE(r.HasPendingRConf()) << c.what;
    r.SetLastRConf(Config("f", {1}, {{1, {"a.x"}, {1}}}));
    auto bad = Config("b", {1}, {{2, {"b.x"}, {1}}});
    bad.IsDiff = true;
    c.spoil(bad);
    r.SetLastRConf(bad);
    LogCapture::Get().Drain();
    EXPECT_TRUE(LogCapture::Get().Has(c.warning)) << c.what;
    auto good = Config("g", {1}, {{3, {"c.x"}, {1}}});
    good.IsDiff = true;
    r.SetLastRConf(good);
    EXPECT_EQ(r.GetLastRConf().SHA, "f") << c.what;
    r.SetLastRConf(Config("f2", {1}, {{1, {"a.x"}, {1}}}));
    r.SetLastRConf(good);
    EXPECT_EQ(r.GetLastRConf().SHA, "g") << c.what;
  }
}

TEST(LookupTables, UnwrapByWeightKeepsFirstPositions) {
  auto mk = [](int64_t id) {
    auto ep = Endpoint::Make();
    ep->ID = id;
    return ep;
  };
  auto e1 = mk(1);
  auto e2 = mk(2);
  auto e3 = mk(3);
  std::vector<EpData> list = {{e1, 1}, {e2, 5}, {e1, 7}, {e3, 5}, {e2, 0}};
  auto w = unwrapEndpoints(ds::Subdecision::Weight, list);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], e1);  // weight 7 first
  std::vector<EpData> list2 = {{e3, 1}, {e1, 5}, {e3, 9}};
  auto h = unwrapEndpoints(ds::Subdecision::Healthy, list2);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], e3);
  EXPECT_EQ(h[1], e1);
}

}  // namespace
}  // namespace helmix::reqrouter
