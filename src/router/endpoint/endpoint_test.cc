#include "src/router/endpoint/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "pkg/rcu/rcu.h"
#include "src/router/health/healthprobe.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_endpoint_owner.h"
#include "tests/testing/log_capture.h"

namespace helmix::reqrouter {
namespace {

[[maybe_unused]] ::testing::Environment* const kLoggerEnv =
    ::testing::AddGlobalTestEnvironment(new helmix::testing::LoggerEnvironment);

using helmix::testing::FakeAnswer;
using helmix::testing::FakeCacheNode;

constexpr int64_t kMs = 1000000;
constexpr int64_t kHour = 3600000 * kMs;

using FakeOwner = helmix::testing::FakeEndpointOwner;

ds::Domain Dom(int64_t id, const std::string& fqdn) {
  ds::Domain d;
  d.ID = id;
  d.FQDN = fqdn;
  return d;
}

ds::RoutingSet Set(std::vector<int64_t> agents, std::vector<ds::Domain> domains,
                   ds::Duration interval = kHour, int window = 6, int threshold = 3) {
  ds::RoutingSet rs;
  rs.Agents = agents;
  rs.Domains = domains;
  rs.Rule.HealthCheck.HealthCheckInterval = interval;
  rs.Rule.HealthCheck.HealthCheckWindowSize = window;
  rs.Rule.HealthCheck.HealthCheckThreshold = threshold;
  rs.Rule.HealthCheck.HealthCheckTimeout = 2000 * kMs;
  return rs;
}

struct Rig {
  explicit Rig(const std::string& base_url = "http://127.0.0.1:1") {
    ep = Endpoint::Make(io, workers);
    ds::AgentConfig cfg;
    cfg.BaseURL = base_url;
    ep->Start("7-node", 7, cfg, {}, {}, false, &owner);
  }
  ~Rig() {
    ep->Stop();
    // The io threads first: a probe's completion posts to the workers, which must not be
    // torn down under it; the contexts stay until the pool goes, so a worker's late post to
    // them is dropped.
    io.Stop();
    workers.Stop();
  }
  FakeOwner owner;
  IoPool io{2};
  WorkerPool workers{2};
  std::shared_ptr<Endpoint> ep;
};

std::vector<std::string> Keys(const std::map<std::string, std::shared_ptr<HealthProbe>>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) {
    out.push_back(k);
  }
  return out;
}

TEST(EndpointTest, ParseIPsTagsAndSnapshot) {
  auto ep = Endpoint::Make();
  ds::AgentConfig cfg;
  cfg.IPv4 = " 192.0.2.1 , 192.0.2.2,::ffff:192.0.2.3,2001:db8::1,";
  cfg.IPv6 = "2001:db8::2, 192.0.2.9 ,fe80::1%eth0";
  std::vector<ds::Tag> tags(3);
  tags[0].ID = 3;
  tags[1].ID = 10;
  tags[2].ID = 7;
  // Before Start nothing is published: State gives the live fields.
  EXPECT_EQ(ep->State()->Name, "");
  ep->Start("1-a", 1, cfg, tags, {{7, "seven"}}, false, nullptr);
  auto s = ep->State();
  std::vector<std::string> v4, v6;
  for (auto& a : s->IPv4s) {
    v4.push_back(a.to_string());
  }
  for (auto& a : s->IPv6s) {
    v6.push_back(a.to_string());
  }
  EXPECT_EQ(v4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(v6, (std::vector<std::string>{"2001:db8::2"}));
  EXPECT_EQ(s->Tags[0].ID, 10);
  EXPECT_EQ(s->Tags[1].ID, 7);
  EXPECT_EQ(s->Tags[2].ID, 3);
  EXPECT_TRUE(s->MatchingTags);
  EXPECT_EQ(ep->WithState([](const EpState& st) { return st.Name; }), "1-a");

  ep->Update("1-b", cfg, {}, {});
  EXPECT_EQ(ep->State()->Name, "1-b");
  EXPECT_FALSE(ep->State()->MatchingTags);
  EXPECT_EQ(s->Name, "1-a");  // an older snapshot never changes

  auto short_lived = Endpoint::Make();
  ds::AgentConfig ext;
  ext.BaseURL = "http://ext";
  ext.IPv4 = "";
  short_lived->InitShortLived("ext", ext);
  EXPECT_EQ(short_lived->State()->Config.BaseURL, "http://ext");
  EXPECT_TRUE(short_lived->State()->IPv4s.empty());
  EXPECT_FALSE(short_lived->Healthy("any.example"));
}

TEST(EndpointTest, Utilization) {
  struct Case {
    double limit, mbps;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0, 1e9, true}, {100, 100, false}, {100, 99.9, true}}) {
    auto ep = Endpoint::Make();
    ds::AgentConfig cfg;
    cfg.MaxMbpsHard = c.limit;
    ep->Start("1-a", 1, cfg, {}, {}, false, nullptr);
    ep->SetUtilization(c.mbps, 1);
    EXPECT_EQ(ep->UtilizationHardOK(), c.ok) << c.limit << " " << c.mbps;
  }
  auto ep = Endpoint::Make();
  ds::AgentConfig cfg;
  cfg.MaxMbpsHard = 100;
  ep->Start("1-a", 1, cfg, {}, {}, false, nullptr);
  auto& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  ep->SetUtilization(50, 1);
  ep->SetUtilization(150, 2);
  logs.Drain();
  EXPECT_TRUE(logs.Has(
      "utilization for 1-a changed, fully utilized: true (Limit: 100 Mbps Current: 150.00 Mbps)"));
  auto before = ep->State();
  ep->SetUtilizationLimit(100);
  EXPECT_EQ(ep->State(), before);  // unchanged: not republished
  ep->SetUtilizationLimit(0);
  EXPECT_EQ(ep->State()->Config.MaxMbpsHard, 0);
  EXPECT_TRUE(ep->UtilizationHardOK());
}

TEST(EndpointTest, PerDomainProbesWithWildcardHosts) {
  FakeCacheNode node;
  Rig rig(node.BaseURL());
  rig.ep->InitProbes({Set({7}, {Dom(1, "d.example"), Dom(2, "*.p.example")}, 20 * kMs),
                      Set({8}, {Dom(3, "other.example")}, 20 * kMs)});
  auto dp = rig.ep->DomainProbesCopy();
  EXPECT_EQ(Keys(dp), (std::vector<std::string>{"*.p.example", "d.example"}));
  EXPECT_EQ(rig.ep->ProbesCopy().size(), 2u);
  EXPECT_EQ(rig.ep->DomainIDsCopy(),
            (std::map<std::string, int64_t>{{"*.p.example", 2}, {"d.example", 1}}));
  EXPECT_EQ(dp["*.p.example"]->Domain(), "traffic-router-health-check.p.example");
  std::set<std::string> hosts;
  for (std::size_t n = 1; n < 200 && hosts.size() < 2; ++n) {
    ASSERT_TRUE(node.WaitForRequests(n));
    hosts.insert(node.Requests()[n - 1].Values("Host").at(0));
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"d.example", "traffic-router-health-check.p.example"}));
  EXPECT_FALSE(rig.ep->Healthy("unknown.example"));
}

// What the status collection reads of an endpoint: everything once, then only the entries of
// the probes whose windows or settings changed, and everything again when the utilization (or
// the name, or the domains) changed.
TEST(EndpointTest, StatusChangesFollowTheProbes) {
  Rig rig;
  rig.ep->InitProbes({Set({7}, {Dom(1, "a.example"), Dom(2, "*.w.example"), Dom(3, "c.example")})});
  auto taken = [&](bool* all_out = nullptr) {
    std::vector<ds::RoutingHealth> out;
    bool all = false;
    bool any = rig.ep->TakeStatusChanges(out, all);
    if (all_out != nullptr) {
      *all_out = all;
    }
    std::vector<std::string> names;
    names.reserve(out.size() + 1);
    for (const auto& h : out) {
      names.push_back(h.DomainName);
    }
    std::sort(names.begin(), names.end());
    if (!any) {
      names.push_back("(nothing)");
    }
    return names;
  };
  bool all = false;
  EXPECT_EQ(taken(&all), (std::vector<std::string>{"*.w.example", "a.example", "c.example"}));
  EXPECT_TRUE(all);
  EXPECT_EQ(taken(), std::vector<std::string>{"(nothing)"});
  auto dp = rig.ep->DomainProbesCopy();
  dp["*.w.example"]->Window()->Record(false, std::chrono::milliseconds(3));
  dp["*.w.example"]->Window()->Record(false, std::chrono::milliseconds(3));  // queued once
  dp["c.example"]->SetGrace(true);
  EXPECT_EQ(taken(&all), (std::vector<std::string>{"*.w.example", "c.example"}));
  EXPECT_FALSE(all);
  EXPECT_EQ(taken(), std::vector<std::string>{"(nothing)"});
  rig.ep->SetUtilization(12, 0.5);
  EXPECT_EQ(taken(&all), (std::vector<std::string>{"*.w.example", "a.example", "c.example"}));
  EXPECT_TRUE(all);
  // A probe made again by a rebuild reports through the same list.
  rig.ep->InitProbes({Set({7}, {Dom(1, "a.example")}, 2 * kHour)});
  EXPECT_EQ(taken(&all), std::vector<std::string>{"a.example"});
  rig.ep->DomainProbesCopy()["a.example"]->Window()->Record(true, std::chrono::milliseconds(1));
  EXPECT_EQ(taken(&all), std::vector<std::string>{"a.example"});
  EXPECT_FALSE(all);
}

TEST(EndpointTest, ReshapeToSingleInheritsTheBestWindow) {
  Rig rig;
  auto rs = Set({7}, {Dom(1, "a.example"), Dom(2, "b.example")});
  rig.ep->InitProbes({rs});
  auto old = rig.ep->DomainProbesCopy();
  ASSERT_EQ(old.size(), 2u);
  // b has more healthy slots than a; a's active domains must not be the ones inherited.
  old["a.example"]->Window()->Record(true, std::chrono::microseconds(1));
  for (int i = 0; i < 4; ++i) {
    old["b.example"]->Window()->Record(true, std::chrono::microseconds(1));
  }
  old["b.example"]->SetActiveDomains(
      std::make_shared<const DomainSet>(std::vector<std::string>{"b.example"}));
  rig.ep->ReshapeProbes(false);  // the shape it has: nothing happens
  EXPECT_EQ(rig.ep->DomainProbesCopy(), old);
  rig.ep->ReshapeProbes(true);
  EXPECT_TRUE(rig.ep->SingleProbe());
  auto probes = rig.ep->ProbesCopy();
  ASSERT_EQ(probes.size(), 1u);
  auto single = probes.begin()->second;
  EXPECT_EQ(single->Domain(), "");
  EXPECT_EQ(probes.begin()->first.find(std::string("\0\0", 2)),
            std::string("http://127.0.0.1:1").size());
  EXPECT_EQ(single->Window()->HealthyCount(), 4);
  EXPECT_EQ(single->GetActiveDomains()->Names(), std::vector<std::string>{"b.example"});
  auto dp = rig.ep->DomainProbesCopy();
  EXPECT_EQ(dp["a.example"], single);
  EXPECT_EQ(dp["b.example"], single);
  EXPECT_TRUE(old["a.example"]->Stopped());
  EXPECT_TRUE(old["b.example"]->Stopped());
  EXPECT_FALSE(single->Stopped());
  EXPECT_TRUE(single->IsStarted());
}

TEST(EndpointTest, ProbeSetRebuilds) {
  Rig rig;
  rig.ep->ReshapeProbes(true);
  auto a = Set({7}, {Dom(1, "a.example")});
  auto b = Set({7}, {Dom(2, "b.example")});
  rig.ep->InitProbes({a, b});
  EXPECT_EQ(rig.ep->ProbesCopy().size(), 1u);  // equal settings: one probe
  b.Rule.HealthCheck.HealthCheckThreshold = 2;
  rig.ep->InitProbes({a, b});
  auto two = rig.ep->ProbesCopy();
  EXPECT_EQ(two.size(), 2u);
  // Unchanged settings keep every probe.
  rig.ep->InitProbes({a, b});
  EXPECT_EQ(rig.ep->ProbesCopy(), two);
  // A new window size: new probes with resized copies of the old windows; the old ones stop.
  auto old_a = rig.ep->DomainProbesCopy()["a.example"];
  old_a->Window()->Record(true, std::chrono::microseconds(5));
  a.Rule.HealthCheck.HealthCheckWindowSize = 3;
  rig.ep->InitProbes({a, b});
  auto new_a = rig.ep->DomainProbesCopy()["a.example"];
  EXPECT_NE(new_a, old_a);
  EXPECT_TRUE(old_a->Stopped());
  EXPECT_EQ(new_a->Window()->Size(), 3);
  EXPECT_EQ(new_a->Window()->HealthyCount(), 1);
}

// A deployment stages the probe set of the new configuration: until it commits (after its swap)
// every domain keeps the probe and health readers see now, also one the new set drops or
// probes with other settings, while new domains already answer from their new probes.
TEST(EndpointTest, StagedProbeSetKeepsWhatReadersSeeUntilCommitted) {
  auto healthy_set = [](std::vector<ds::Domain> domains, int threshold) {
    auto rs = Set({7}, std::move(domains), kHour, 6, threshold);
    rs.Rule.HealthCheck.HealthCheckStartHealthy = true;
    return rs;
  };
  for (bool reshape : {false, true}) {
    SCOPED_TRACE(reshape ? "re-shaped while staged" : "staged");
    Rig rig;
    rig.ep->InitProbes({healthy_set({Dom(1, "a.example"), Dom(2, "b.example")}, 3)});
    auto before = rig.ep->DomainProbesCopy();
    ASSERT_TRUE(rig.ep->Healthy("a.example"));
    // b is probed with another threshold from now on; a goes; c comes.
    rig.ep->StageProbes(std::make_shared<const std::vector<ds::RoutingSet>>(
        std::vector<ds::RoutingSet>{healthy_set({Dom(2, "b.example"), Dom(3, "c.example")}, 2)}));
    if (reshape) {
      rig.ep->ReshapeProbes(true);
    }
    EXPECT_TRUE(rig.ep->ProbesStaged());
    auto staged = rig.ep->DomainProbesCopy();
    EXPECT_EQ(staged["a.example"], before["a.example"]);
    EXPECT_EQ(staged["b.example"], before["b.example"]);
    EXPECT_TRUE(rig.ep->Healthy("a.example"));
    EXPECT_TRUE(rig.ep->Healthy("b.example"));
    EXPECT_TRUE(rig.ep->Healthy("c.example"));
    EXPECT_FALSE(before["a.example"]->Stopped());
    EXPECT_FALSE(before["b.example"]->Stopped());

    rig.ep->CommitProbes();
    EXPECT_FALSE(rig.ep->ProbesStaged());
    auto now = rig.ep->DomainProbesCopy();
    EXPECT_EQ(Keys(now), (std::vector<std::string>{"b.example", "c.example"}));
    EXPECT_FALSE(rig.ep->Healthy("a.example"));
    EXPECT_TRUE(rig.ep->Healthy("b.example"));
    EXPECT_TRUE(rig.ep->Healthy("c.example"));
    EXPECT_NE(now["b.example"], before["b.example"]);
    EXPECT_TRUE(before["a.example"]->Stopped());
    EXPECT_TRUE(before["b.example"]->Stopped());
    EXPECT_FALSE(now["c.example"]->Stopped());
    EXPECT_EQ(rig.ep->ProbesCopy().size(), reshape ? 1u : 2u);
    EXPECT_EQ(now["b.example"] == now["c.example"], reshape);
    rig.ep->CommitProbes();  // nothing staged: nothing changes
    EXPECT_EQ(rig.ep->DomainProbesCopy(), now);
  }
}

// Endpoints keep the deployment's one list of routing sets for re-shaping, not a copy each.
TEST(EndpointTest, RoutingSetsSharedAcrossEndpoints) {
  Rig r1;
  Rig r2;
  auto sets = std::make_shared<const std::vector<ds::RoutingSet>>(
      std::vector<ds::RoutingSet>{Set({7}, {Dom(1, "a.example"), Dom(2, "b.example")})});
  r1.ep->InitProbes(sets);
  r2.ep->InitProbes(sets);
  // Each endpoint holds the one list twice, never a copy: as the list it keeps for re-shaping
  // and as where its domain view's names lie (retired views are freed first).
  rcu::Synchronize();
  EXPECT_EQ(sets.use_count(), 5);
  // A re-shape rebuilds from the kept list.
  r1.ep->ReshapeProbes(true);
  EXPECT_EQ(r1.ep->ProbesCopy().size(), 1u);
  EXPECT_EQ(r1.ep->DomainProbesCopy().size(), 2u);
  rcu::Synchronize();
  EXPECT_EQ(sets.use_count(), 5);
}

TEST(EndpointTest, GracedProbesSurviveRebuilds) {
  Rig rig;
  rig.ep->InitProbes({Set({7}, {Dom(1, "a.example"), Dom(2, "b.example")})});
  rig.ep->SetGrace(true, {"a.example"});
  EXPECT_TRUE(rig.ep->GetGrace());
  EXPECT_TRUE(rig.ep->GetDomainGrace("a.example"));
  EXPECT_FALSE(rig.ep->GetDomainGrace("b.example"));
  auto graced = rig.ep->DomainProbesCopy()["a.example"];
  auto plain = rig.ep->DomainProbesCopy()["b.example"];
  rig.ep->InitProbes({Set({7}, {Dom(3, "c.example")})});
  auto probes = rig.ep->ProbesCopy();
  EXPECT_EQ(probes.size(), 2u);  // c and the graced a
  EXPECT_FALSE(graced->Stopped());
  EXPECT_TRUE(plain->Stopped());
  EXPECT_EQ(Keys(rig.ep->DomainProbesCopy()), std::vector<std::string>{"c.example"});
  rig.ep->ClearProbeGrace();
  rig.ep->SetGrace(false, {});
  rig.ep->InitProbes({Set({7}, {Dom(3, "c.example")})});
  EXPECT_EQ(rig.ep->ProbesCopy().size(), 1u);
  EXPECT_TRUE(graced->Stopped());
}

TEST(EndpointTest, VerifyGrace) {
  // Single shape, two FQDNs, one Running probe whose node lists only the second.
  {
    Rig rig;
    rig.ep->ReshapeProbes(true);
    rig.ep->InitProbes({Set({7}, {Dom(1, "a.example"), Dom(2, "b.example")})});
    auto p = rig.ep->ProbesCopy().begin()->second;
    p->SetState(ds::NodeState::Running);
    p->SetActiveDomains(std::make_shared<const DomainSet>(std::vector<std::string>{"b.example"}));
    rig.ep->VerifyGrace();  // not in grace: nothing
    EXPECT_TRUE(rig.owner.RuleRemovals().empty());
    rig.ep->SetGrace(true, {});
    rig.ep->VerifyGrace();
    EXPECT_EQ(rig.owner.RuleRemovals(), std::vector<std::string>{"a.example"});
    EXPECT_EQ(rig.owner.Removals(), 0);
    EXPECT_FALSE(p->Stopped());
  }
  // Every domain probe Down: the endpoint goes; the stopped probes leave the maps, so that the
  // next probe set for a returning agent starts live probes.
  {
    Rig rig;
    auto rs = Set({7}, {Dom(1, "a.example"), Dom(2, "b.example")});
    rig.ep->InitProbes({rs});
    auto old = rig.ep->ProbesCopy();
    rig.ep->SetGrace(true, {"a.example", "b.example"});
    rig.ep->VerifyGrace();
    EXPECT_EQ(rig.owner.RuleRemovals().size(), 2u);
    EXPECT_EQ(rig.owner.Removals(), 1);
    for (auto& [k, p] : old) {
      EXPECT_TRUE(p->Stopped());
    }
    EXPECT_TRUE(rig.ep->ProbesCopy().empty());
    EXPECT_TRUE(rig.ep->DomainProbesCopy().empty());
    // The agent returns while the endpoint object is kept (Stop above came from the fake
    // router's removal; a returning agent gets a fresh endpoint there, but a rebuild of this one
    // must not resurrect dead probes either).
    auto ep2 = Endpoint::Make(rig.io, rig.workers);
    ds::AgentConfig cfg;
    cfg.BaseURL = "http://127.0.0.1:1";
    ep2->Start("7-node", 7, cfg, {}, {}, false, &rig.owner);
    ep2->InitProbes({rs});
    ep2->SetGrace(true, {"a.example"});
    auto p2 = ep2->DomainProbesCopy()["a.example"];
    ep2->VerifyGrace();
    EXPECT_TRUE(p2->Stopped());
    ep2->SetGrace(false, {});
    ep2->ClearProbeGrace();
    ep2->InitProbes({rs});
    auto again = ep2->DomainProbesCopy();
    ASSERT_EQ(again.size(), 2u);
    for (auto& [fqdn, p] : again) {
      EXPECT_FALSE(p->Stopped()) << fqdn;
      EXPECT_TRUE(p->IsStarted()) << fqdn;
    }
    ep2->Stop();
  }
}

TEST(EndpointTest, GraceCheckRunsAfterAttempts) {
  FakeCacheNode node;
  FakeAnswer failing;
  failing.status = 500;
  node.SetAnswer(failing);
  Rig rig(node.BaseURL());
  rig.ep->InitProbes({Set({7}, {Dom(1, "a.example")}, 20 * kMs, 1, 1)});
  rig.ep->SetGrace(true, {"a.example"});
  ASSERT_TRUE(rig.owner.WaitRuleRemovals(1));
  EXPECT_EQ(rig.owner.RuleRemovals()[0], "a.example");
}

TEST(EndpointTest, HealthJSONReshapesAndBack) {
  FakeCacheNode node;
  FakeAnswer json;
  json.contentType = std::string(kHealthJSONType);
  json.body = R"({"version":1,"status":"healthy","domains":["a.example"]})";
  node.SetAnswer(json);
  auto& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  Rig rig(node.BaseURL());
  rig.ep->InitProbes({Set({7}, {Dom(1, "a.example"), Dom(2, "b.example")}, 20 * kMs, 1, 1)});
  ASSERT_TRUE(logs.WaitFor("reshaping probes for 7-node, single probe: true"));
  EXPECT_TRUE(rig.ep->SingleProbe());
  node.SetAnswer(FakeAnswer{});
  ASSERT_TRUE(logs.WaitFor("reshaping probes for 7-node, single probe: false"));
  EXPECT_EQ(rig.ep->ProbesCopy().size(), 2u);
}

// A probe's intake of a health document takes the probe's task lock and then the endpoint's
// configuration lock (the utilization limit), and an endpoint's update publishes under that
// configuration lock. A deployment that drops a probe leaves the last reference to it in the
// retired domain view, held back by a reader: freed while the update publishes, the probe's
// destructor would take its task lock under the configuration lock, the other order
// (ThreadSanitizer reports the cycle).
TEST(EndpointTest, ProbesDroppedByDeploymentsAreFreedOutsideTheEndpointLocks) {
  FakeCacheNode node;
  FakeAnswer json;
  json.contentType = std::string(kHealthJSONType);
  json.body = R"({"version":1,"status":"healthy","max_mbps":500,"mbps":10,"score":1})";
  node.SetAnswer(json);
  Rig rig(node.BaseURL());
  ds::AgentConfig cfg;
  cfg.BaseURL = node.BaseURL();
  // Each round's set has other probe settings: its probe replaces the one before.
  auto sets = [](int round) {
    auto rs =
        Set({7}, {Dom(100 + round, "d" + std::to_string(round) + ".example")}, 10 * kMs, 1, 1);
    rs.Rule.HealthCheck.HealthCheckTimeout = (2000 + round) * kMs;
    return std::make_shared<const std::vector<ds::RoutingSet>>(std::vector<ds::RoutingSet>{rs});
  };
  rig.ep->ReshapeProbes(true);  // as a health document makes it: no re-shape meanwhile
  rig.ep->InitProbes(sets(0));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string old_fqdn = "d" + std::to_string(round - 1) + ".example";
    // The probe's next attempt begins after the intake of the one before.
    ASSERT_TRUE(node.WaitForRequests(node.Count() + 2));
    ASSERT_EQ(rig.ep->GetUtilizationLimit(), 500);
    std::weak_ptr<HealthProbe> dropped = rig.ep->DomainProbesCopy()[old_fqdn];
    ASSERT_FALSE(dropped.expired());
    std::promise<void> inside, leave;
    std::thread reader([&] {
      rcu::ReadSection s;
      EXPECT_TRUE(rig.ep->Healthy(old_fqdn));
      inside.set_value();
      leave.get_future().wait();
    });
    inside.get_future().wait();
    rig.ep->StageProbes(sets(round));
    rig.ep->CommitProbes();
    // Only the two retired views hold the stopped probe now (the one before the stage and the
    // staged one), once its cancelled attempt has let go.
    for (int i = 0; i < 10000 && dropped.use_count() > 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(dropped.use_count(), 2);
    leave.set_value();
    reader.join();
    cfg.MaxMbpsHard = 0;
    rig.ep->Update("7-node", cfg, {}, {});
    rcu::Synchronize();
    EXPECT_TRUE(dropped.expired());
  }
}

TEST(EndpointTest, ProbeStatusAndDebugInfo) {
  Rig rig;
  rig.ep->ReshapeProbes(true);
  rig.ep->InitProbes({Set({7}, {Dom(1, "a.example"), Dom(2, "b.example")})});
  auto p = rig.ep->ProbesCopy().begin()->second;
  p->SetState(ds::NodeState::Running);
  p->SetGrace(true);
  p->SetActiveDomains(std::make_shared<const DomainSet>(std::vector<std::string>{"b.example"}));
  rig.ep->SetUtilization(5, 0.25);
  auto st = rig.ep->ProbeStatus();
  ASSERT_EQ(st.size(), 2u);
  std::map<std::string, ds::RoutingHealth> by_name;
  for (auto& h : st) {
    by_name[h.DomainName] = h;
  }
  EXPECT_EQ(by_name["a.example"].State, ds::NodeState::Down);
  EXPECT_FALSE(by_name["a.example"].Grace);
  EXPECT_EQ(by_name["b.example"].State, ds::NodeState::Running);
  EXPECT_TRUE(by_name["b.example"].Grace);
  EXPECT_EQ(by_name["b.example"].DomainID, 2);
  EXPECT_EQ(by_name["b.example"].AgentName, "7-node");
  EXPECT_EQ(by_name["b.example"].AgentID, 7);
  EXPECT_EQ(by_name["b.example"].UtilizationMbps, 5);
  EXPECT_EQ(by_name["b.example"].Score, 0.25);
  EXPECT_TRUE(rig.ep->Healthy("b.example"));
  EXPECT_FALSE(rig.ep->Healthy("a.example"));
  EXPECT_TRUE(rig.ep->AnyProbeHealthy());

  auto json = rig.ep->DebugInfo().ToJSON();
  ASSERT_TRUE(json.ok());
  const char* keys[] = {"{\"ID\":7,",
                        "\"Name\":\"7-node\"",
                        "\"Tags\":[]",
                        "\"MatchingTags\":false",
                        "\"Config\":{",
                        "\"Probes\":{\"http://127.0.0.1:1\\u0000\\u0000GET",
                        "\"IPv4s\":[]",
                        "\"IPv6s\":[]",
                        "\"Debug\":{\"Mbps\":5,\"Score\":0.25}}"};
  std::size_t at = 0;
  for (const char* k : keys) {
    std::size_t f = json->find(k, at);
    ASSERT_NE(f, std::string::npos) << k << " in " << *json;
    at = f;
  }
}

TEST(EndpointTest, StopTwiceAndConcurrentRebuilds) {
  FakeCacheNode node;
  Rig rig(node.BaseURL());
  auto sets = std::vector<ds::RoutingSet>{
      Set({7}, {Dom(1, "a.example"), Dom(2, "b.example"), Dom(3, "*.c.example")}, 5 * kMs, 2, 1)};
  rig.ep->InitProbes(sets);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      rig.ep->ReshapeProbes(i % 2 == 0);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      rig.ep->SetGrace(i % 2 == 0, {"a.example"});
      rig.ep->ClearProbeGrace();
      rig.ep->InitProbes(sets);
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        rig.ep->Healthy("a.example");
        rig.ep->State();
        rig.ep->ProbeStatus();
      }
    });
  }
  threads[0].join();
  threads[1].join();
  done.store(true);
  for (std::size_t i = 2; i < threads.size(); ++i) {
    threads[i].join();
  }
  auto probes = rig.ep->ProbesCopy();
  rig.ep->Stop();
  rig.ep->Stop();
  for (auto& [k, p] : probes) {
    EXPECT_TRUE(p->Stopped());
  }
  rig.ep->ReshapeProbes(!rig.ep->SingleProbe());  // a stopped endpoint never re-shapes
  EXPECT_EQ(rig.ep->ProbesCopy(), probes);
}

}  // namespace
}  // namespace helmix::reqrouter
