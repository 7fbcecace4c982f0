// One router driven through a seeded sequence of routing configurations, full ones and diffs
// that add, change, remove, reorder and bring back routing sets, move domains between sets and
// nodes, share domains between sets and change the agent list; after every deployment it must
// answer as a router started fresh from the same configuration: the same redirects and
// DNS-backend answers (the same nodes for every name), the same rules, endpoint-to-rules index
// and counters, the same probes and domain-to-probe map of every endpoint, the same manifest
// byte for byte and the same health report. Both routers run in this process, with their own
// redirector and DNS backend on loopback, over fake cache nodes; the sets probe one of two
// health paths, and two nodes fail one path each, so a node shared by sets of either path is
// healthy for some of its domains only.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/args/args.h"
#include "pkg/cnats/subject.h"
#include "pkg/ds/config.h"
#include "pkg/file/file.h"
#include "pkg/helpers/textfmt.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/health/healthprobe.h"
#include "src/router/listen/tlscontainer.h"
#include "tests/testing/front_ends_rig.h"
#include "tests/testing/router_rig.h"
#include "tests/testing/router_test_peer.h"

namespace helmix::reqrouter {
namespace {

using testing::FrontEnds;
using testing::Nodes;
using testing::RigSet;

constexpr int kNodes = 4;
constexpr int kSteps = 120;
constexpr int64_t kGroups = 6;

// The health paths of the sets. Node 2 fails the second, node 4 the first; the others pass both.
constexpr std::string_view kPaths[] = {"/health", "/health2"};
bool NodePasses(int64_t node, std::string_view path) {
  return !(node == 2 && path == kPaths[1]) && !(node == 4 && path == kPaths[0]);
}
// The path a probe asks, from its key (the base URLs have none of their own).
std::string_view ProbePath(const std::string& key) {
  return key.find(kPaths[1]) != std::string::npos ? kPaths[1] : kPaths[0];
}

// The domains the sets draw from: a few that any set may take (so that sets share them, plain
// and wildcard, and written in another case or with a trailing dot) and two of each group's own.
// The names asked for: each plain domain, one in capitals, a name under each wildcard domain, a
// wildcard's parent, a name two labels under it and an unknown one.
const std::vector<std::string>& SharedDomains() {
  static const std::vector<std::string> pool = {"d0.test",  "d1.test", "d2.test", "*.w.test",
                                                "*.v.test", "D1.Test", "d2.test."};
  return pool;
}
std::string OwnDomain(int64_t group, int k) {
  return "g" + std::to_string(group) + "-" + std::to_string(k) + ".test";
}
const std::vector<std::string>& AskedNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n = {"d0.test",  "d1.test", "d2.test",   "D1.TEST",   "a.w.test",
                                  "b.v.test", "w.test",  "none.test", "a.b.w.test"};
    for (int64_t g = 1; g <= kGroups; ++g) {
      n.push_back(OwnDomain(g, 0));
      n.push_back(OwnDomain(g, 1));
    }
    return n;
  }();
  return names;
}

// What a router gives for one name: the redirect (status and the node it points to) and the
// DNS backend's records in a fixed order.
struct Answer {
  int status = 0;
  std::string node;  // "node<i>" of the Location, or the Location itself when it is none
  std::vector<std::string> records;
  std::set<std::string> nodes;  // "node<i>" of every address record

  // The nodes whose addresses the records give (the agents' IPv4s are 127.0.0.<i>).
  void NodesOfRecords() {
    for (int n = 1; n <= kNodes; ++n) {
      const std::string ip = "\"127.0.0." + std::to_string(n) + "\"";
      if (std::any_of(records.begin(), records.end(),
                      [&](const std::string& r) { return r.find(ip) != std::string::npos; })) {
        nodes.insert("node" + std::to_string(n));
      }
    }
  }
};

// The records of a DNS-backend answer body, each as its text, sorted (a rule with several
// nodes gives them in the order of a sort that shuffles equal ones).
std::vector<std::string> Records(const std::string& body) {
  std::vector<std::string> out;
  size_t at = body.find('[');
  while (at != std::string::npos && (at = body.find('{', at)) != std::string::npos) {
    size_t end = body.find('}', at);
    if (end == std::string::npos) {
      break;
    }
    out.push_back(body.substr(at, end - at + 1));
    at = end;
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/helmix-diff-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // No bus: the deployments are started by the test, forced, as a start-up deployment is.
    ASSERT_TRUE(
        args::Global()
            .ParseFlags("router", {"-base-dir", dir_, "-router-name", "r1", "-load-from-disk=false",
                                   "-log", "warning", "-nats-server", "nats://127.0.0.1:1",
                                   "-dns-routing", "-ns", "router.test.", "-endpoint-grace=false"})
            .ok());
    nodes_.FailPath(2, std::string(kPaths[1]));
    nodes_.FailPath(4, std::string(kPaths[0]));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  using RouterPtr = std::unique_ptr<Router>;

  RouterPtr MakeRouter(const std::string& sub) {
    RouterPtr r(new Router(std::make_shared<TLSContainer>()));
    r->KeepLoggerForTests();
    EXPECT_TRUE(r->Setup().ok());
    std::filesystem::remove_all(dir_ + "/" + sub);
    std::filesystem::create_directories(dir_ + "/" + sub);
    RouterTestPeer(*r).SetBaseDir(dir_ + "/" + sub);
    return r;
  }

  std::string Manifest(const std::string& sub) {
    auto text = file::ReadAll(dir_ + "/" + sub + "/routing_manifest.json", 1 << 24);
    return text.ok() ? *text : "unreadable: " + text.error().Text();
  }

  // The answers for every asked name: the redirects and then the DNS-backend answers, each
  // kind pipelined on one connection.
  std::vector<Answer> Ask(FrontEnds& fe, const std::vector<std::string>& names = AskedNames()) {
    std::string gets;
    std::string posts;
    for (const auto& name : names) {
      gets += testing::GetRequest("/x", {"Host: " + name});
      posts += testing::PostRequest(
          "/dns",
          R"({"method":"lookup","parameters":{"qtype":"ANY","qname":")" + name +
              R"(.","remote":"127.0.0.1","local":"127.0.0.1","real-remote":"127.0.0.1/32","zone-id":-1}})");
    }
    std::vector<Answer> out(names.size());
    auto redirects = testing::RawHTTPMany(fe.httpServer->Port(), gets, names.size());
    auto records = testing::RawHTTPMany(fe.dnsServer->Port(), posts, names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      Answer& a = out[i];
      if (!redirects.ok() || redirects->size() != names.size()) {
        a.node = "error: " + (redirects.ok() ? "short read" : redirects.error().Text());
      } else {
        const testing::RawReply& r = (*redirects)[i];
        a.status = r.status;
        a.node = r.Header("Location");
        for (int n = 1; n <= kNodes; ++n) {
          if (a.node.starts_with(nodes_.BaseURL(n) + "/")) {
            a.node = "node" + std::to_string(n);
          }
        }
      }
      if (!records.ok() || records->size() != names.size()) {
        a.records = {"error: " + (records.ok() ? "short read" : records.error().Text())};
      } else {
        const testing::RawReply& r = (*records)[i];
        a.records = Records(r.body);
        a.NodesOfRecords();
        a.records.insert(a.records.begin(), std::to_string(r.status));
      }
    }
    return out;
  }

  // The health report without what differs between two probes of the same node: times.
  static std::vector<std::string> HealthShape(Router& r) {
    std::vector<std::string> out;
    for (const auto& h : RouterTestPeer(r).Health()) {
      out.push_back(std::to_string(h.AgentID) + " " + h.AgentName + " " +
                    std::to_string(h.DomainID) + " " + h.DomainName + " " + h.Method + " " + h.URL +
                    " " + std::to_string(h.ExpectedStatus) + " grace=" + std::to_string(h.Grace) +
                    " " + std::to_string(h.Healthy) + "/" + std::to_string(h.WindowSize) + "/" +
                    std::to_string(h.Threshold) +
                    " state=" + std::to_string(static_cast<int>(h.State)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every endpoint's probes, and the probe that judges each of its domains, by probe key.
  static std::map<int64_t, std::pair<std::set<std::string>, std::map<std::string, std::string>>>
  ProbeShape(Router& r) {
    std::map<int64_t, std::pair<std::set<std::string>, std::map<std::string, std::string>>> out;
    for (const auto& [id, ep] : r.EndpointsCopy()) {
      auto& [probes, domains] = out[id];
      for (const auto& [key, p] : ep->ProbesCopy()) {
        probes.insert(ProbeKeyForLog(key));
      }
      for (const auto& [fqdn, p] : ep->DomainProbesCopy()) {
        domains[fqdn] = ProbeKeyForLog(p->Key());
      }
    }
    return out;
  }

  // Every probe of the router has taken in its node's answer to its path (a new probe starts
  // healthy, or with the window of the probe it replaces, until its first attempt).
  static bool Settled(Router& r) {
    for (const auto& [id, ep] : r.EndpointsCopy()) {
      for (const auto& [key, p] : ep->ProbesCopy()) {
        if (p->Healthy() != NodePasses(id, ProbePath(key))) {
          return false;
        }
      }
    }
    return true;
  }

  Nodes nodes_{kNodes};
  std::string dir_;
};

// The seeded generator of the sequence: a library of sets by CCL group, changed now and then,
// from which full configurations and diffs are drawn.
class Sequence {
 public:
  explicit Sequence(uint32_t seed) : rnd_(seed) {}

  // The next configuration, full or a diff on the one deployed (`deployed`, its CCL groups in
  // order).
  ds::RoutingConfig Next(int step, const std::vector<int64_t>& deployed, const Nodes& nodes) {
    // Mostly every agent; now and then without node 4, which rebuilds everything.
    std::vector<int64_t> agents = {1, 2, 3, 4};
    if (Chance(10)) {
      agents.pop_back();
    }
    std::vector<RigSet> sets;
    std::vector<int64_t> removed;
    const bool diff = !deployed.empty() && Chance(60);
    const int kind = Uniform(1, 100);
    if (!diff && !deployed.empty() && kind <= 25) {
      // The sets deployed, none changed, in another order.
      kind_ = "full, reordered";
      std::vector<int64_t> groups = deployed;
      std::shuffle(groups.begin(), groups.end(), rnd_);
      for (int64_t g : groups) {
        sets.push_back(Spec(g, 0));
      }
    } else if (!diff) {
      // Two to five groups in any order, some of them changed.
      kind_ = "full";
      std::vector<int64_t> groups;
      for (int64_t g = 1; g <= kGroups; ++g) {
        groups.push_back(g);
      }
      std::shuffle(groups.begin(), groups.end(), rnd_);
      groups.resize(static_cast<size_t>(Uniform(2, 5)));
      for (int64_t g : groups) {
        sets.push_back(Spec(g, 30));
      }
    } else if (kind <= 20) {
      // One or two deployed groups removed and sent again as they were: they go to the end.
      kind_ = "diff, removed and sent again";
      for (int i = Uniform(1, 2); i > 0; --i) {
        const int64_t g = Pick(deployed);
        if (std::find(removed.begin(), removed.end(), g) == removed.end()) {
          removed.push_back(g);
          sets.push_back(Spec(g, 0));
        }
      }
    } else if (kind <= 40 && deployed.size() >= 2) {
      // An agent of one deployed set moves to another one.
      kind_ = "diff, an agent moves";
      const int64_t from = Pick(deployed);
      int64_t to = Pick(deployed);
      while (to == from) {
        to = Pick(deployed);
      }
      RigSet& src = library_.at(from);
      RigSet& dst = library_.at(to);
      const int64_t agent = Pick(src.agents.empty() ? std::vector<int64_t>{1} : src.agents);
      std::erase(src.agents, agent);
      if (std::find(dst.agents.begin(), dst.agents.end(), agent) == dst.agents.end()) {
        dst.agents.push_back(agent);
      }
      sets.push_back(Spec(from, 0));
      sets.push_back(Spec(to, 0));
    } else {
      // One or two groups changed, added or brought back as they were; sometimes one removed.
      kind_ = "diff";
      const int n = Uniform(1, 2);
      std::set<int64_t> changed;
      for (int i = 0; i < n; ++i) {
        const auto g = static_cast<int64_t>(Uniform(1, int(kGroups)));
        if (changed.insert(g).second) {
          sets.push_back(Spec(g, 60));
        }
      }
      if (Chance(40)) {
        const int64_t g = Pick(deployed);
        if (changed.count(g) == 0) {
          removed.push_back(g);
        }
      }
    }
    ds::RoutingConfig c =
        testing::Served(testing::RigConfig("step" + std::to_string(step), agents, sets), nodes);
    for (auto& rs : c.RoutingSets) {
      // Every node of a set in the DNS answer; probes that take in one answer each, soon.
      rs.Rule.DNSNoOfReplies = kNodes;
      rs.Rule.HealthCheck.HealthCheckPath = std::string(kPaths[paths_.at(rs.CCLGroupID)]);
      rs.Rule.HealthCheck.HealthCheckInterval = ds::Duration{50'000'000};
      rs.Rule.HealthCheck.HealthCheckWindowSize = 1;
      rs.Rule.HealthCheck.HealthCheckThreshold = 1;
    }
    c.IsDiff = diff;
    c.RemovedCCLGroupIDs.assign(removed.begin(), removed.end());
    return c;
  }
  // What the last configuration was.
  const std::string& Kind() const { return kind_; }

 private:
  bool Chance(int percent) { return Uniform(1, 100) <= percent; }
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd_); }
  int64_t Pick(const std::vector<int64_t>& from) {
    return from[static_cast<size_t>(Uniform(0, int(from.size()) - 1))];
  }

  // The set of group g, changed first with the given chance (a new group always gets one).
  RigSet Spec(int64_t g, int change_percent) {
    auto it = library_.find(g);
    if (it == library_.end() || Chance(change_percent)) {
      RigSet s{g, {}, {}, {"leastutilized"}};
      // Now and then no domain at all; else one to three, each a shared one, one of the
      // group's own or one of another group's.
      std::set<std::string> doms;
      const int nd = Chance(10) ? 0 : Uniform(1, 3);
      while (static_cast<int>(doms.size()) < nd) {
        const auto& shared = SharedDomains();
        const int which = Uniform(1, 100);
        doms.insert(which <= 45   ? shared[static_cast<size_t>(Uniform(0, int(shared.size()) - 1))]
                    : which <= 80 ? OwnDomain(g, Uniform(0, 1))
                                  : OwnDomain(Uniform(1, int(kGroups)), Uniform(0, 1)));
      }
      s.domains.assign(doms.begin(), doms.end());
      std::shuffle(s.domains.begin(), s.domains.end(), rnd_);
      // One to three nodes: the nodes of the sets overlap, with the health path of each set.
      std::set<int64_t> agents;
      const int na = Uniform(1, 3);
      while (static_cast<int>(agents.size()) < na) {
        agents.insert(Uniform(1, kNodes));
      }
      s.agents.assign(agents.begin(), agents.end());
      paths_[g] = Uniform(0, 1);
      it = library_.insert_or_assign(g, std::move(s)).first;
    }
    return it->second;
  }

  std::mt19937 rnd_;
  std::map<int64_t, RigSet> library_;
  std::map<int64_t, int> paths_;  // index into kPaths of each group's health path
  std::string kind_;
};

TEST_F(Differential, EveryDeploymentAnswersAsAFreshStart) {
  uint32_t seed = 2;
  if (const char* s = getenv("HELMIX_DIFF_SEED"); s != nullptr) {
    seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  }
  SCOPED_TRACE("seed " + std::to_string(seed));
  Sequence seq(seed);
  auto live = MakeRouter("live");
  FrontEnds live_fe(*live);
  ASSERT_TRUE(live_fe.Start(false).ok());
  std::vector<int64_t> deployed;
  int shared_steps = 0;
  int mixed_steps = 0;
  int redirects = 0;
  int compared = 0;
  int steps_run = 0;
  for (int step = 0; step < kSteps; ++step) {
    ++steps_run;
    live->SetLastRConf(seq.Next(step, deployed, nodes_));
    SCOPED_TRACE("step " + std::to_string(step) + " (" + seq.Kind() + ")");
    const ds::RoutingConfig c = live->GetLastRConf();
    ASSERT_EQ(c.SHA, "step" + std::to_string(step));
    live->DoDeployment(c, true);
    ASSERT_EQ(live->DeployedSHA(), c.SHA);
    deployed.clear();
    std::set<std::string> seen;
    bool shared = false;
    std::map<int64_t, std::set<std::string>> paths;  // of the sets of each node
    for (const auto& rs : c.RoutingSets) {
      deployed.push_back(rs.CCLGroupID);
      for (const auto& d : rs.Domains) {
        shared = !seen.insert(d.FQDN).second || shared;
      }
      for (int64_t a : rs.Agents) {
        paths[a].insert(rs.Rule.HealthCheck.HealthCheckPath);
      }
    }
    shared_steps += shared ? 1 : 0;
    mixed_steps +=
        std::any_of(paths.begin(), paths.end(), [](const auto& p) { return p.second.size() > 1; })
            ? 1
            : 0;

    auto fresh = MakeRouter("fresh");
    fresh->DoDeployment(c, true);
    FrontEnds fresh_fe(*fresh);
    ASSERT_TRUE(fresh_fe.Start(false).ok());
    // Both have taken in what the nodes answer for the paths their probes ask.
    ASSERT_TRUE(testing::WaitUntil([&] { return Settled(*live) && Settled(*fresh); }))
        << "the probes did not settle";

    EXPECT_EQ(TableShape(*live->current()), TableShape(*fresh->current()));
    EXPECT_EQ(RouterTestPeer(*live).Index(), RouterTestPeer(*fresh).Index());
    EXPECT_EQ(live->Counters().DomainIDs(), fresh->Counters().DomainIDs());
    EXPECT_EQ(live->Counters().EndpointIDs(), fresh->Counters().EndpointIDs());
    EXPECT_EQ(Manifest("live"), Manifest("fresh"));
    EXPECT_EQ(HealthShape(*live), HealthShape(*fresh));
    EXPECT_EQ(ProbeShape(*live), ProbeShape(*fresh));
    const std::vector<Answer> live_answers = Ask(live_fe);
    const std::vector<Answer> fresh_answers = Ask(fresh_fe);
    for (size_t i = 0; i < AskedNames().size(); ++i) {
      SCOPED_TRACE(AskedNames()[i]);
      const Answer& a = live_answers[i];
      const Answer& b = fresh_answers[i];
      // The same nodes in the DNS answer and the same status of the redirect.
      EXPECT_EQ(a.nodes, b.nodes);
      EXPECT_EQ(a.records, b.records);
      EXPECT_EQ(a.status, b.status);
      compared += 2;
      redirects += a.status == 302 ? 1 : 0;
      // The redirect goes to the node a fresh start redirects to; a rule of several nodes to any
      // of them, to one of those its DNS answer lists.
      if (b.nodes.size() <= 1) {
        EXPECT_EQ(a.node, b.node);
      } else {
        EXPECT_EQ(b.nodes.count(a.node), 1u) << a.node;
        EXPECT_EQ(b.nodes.count(b.node), 1u) << b.node;
      }
    }
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "first difference at step " << step;
      break;
    }
  }
  // The sequence did what it is for.
  EXPECT_GT(shared_steps, kSteps / 10);
  EXPECT_GT(mixed_steps, kSteps / 10);
  EXPECT_GT(redirects, kSteps);
  std::cout << compared << " answers compared over " << steps_run << " steps, " << redirects
            << " redirects, " << shared_steps << " steps with a domain in two sets, " << mixed_steps
            << " with a node in sets of both health paths\n";
}

// The rules a deployment builds go live in the order of the utilization figures the router holds:
// after a diff that changes only a set's probe interval, or one that adds an agent to another
// set (which rebuilds every set), a set whose nodes report figures that stay put still sends
// clients to the node a fresh start sends them to: the least utilized, or the one of the highest
// score. The figures come from the agents' heartbeats or from the nodes' health answers.
TEST_F(Differential, RulesADeploymentBuildsGoLiveInUtilizationOrder) {
  struct Case {
    std::string kind;  // the set's lookup order
    bool heartbeat;    // the figures come by heartbeat, else in the health answers
    bool agentAdded;   // the diff adds an agent elsewhere, else it changes the probe interval
  };
  std::vector<Case> cases;
  for (const char* kind : {"leastutilized", "score"}) {
    for (bool heartbeat : {true, false}) {
      for (bool added : {false, true}) {
        cases.push_back(Case{kind, heartbeat, added});
      }
    }
  }
  // Node 1 is busy (500 Mbps, score 1), node 2 idle (5 Mbps, score 9); built in the order the
  // set lists them, node 1 would come first.
  const std::map<int64_t, std::pair<double, double>> figures = {{1, {500, 1}}, {2, {5, 9}}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind + (tc.heartbeat ? " by heartbeat" : " by health answer") +
                 (tc.agentAdded ? ", an agent added elsewhere" : ", the probe interval changed"));
    for (const auto& [id, f] : figures) {
      if (tc.heartbeat) {
        testing::FakeAnswer a;
        a.body = "ok";
        nodes_.nodes.at(id - 1)->SetAnswer(a);
      } else {
        testing::FakeAnswer a;
        a.contentType = "application/json";
        a.body = Sprintf(R"({"version":1,"status":"healthy","mbps":%v,"max_mbps":0,"score":%v})",
                         f.first, f.second);
        nodes_.nodes.at(id - 1)->SetAnswer(a);
      }
    }
    auto live = MakeRouter("live");
    live->SetUID(testing::kRigUID);
    FrontEnds fe(*live);
    ASSERT_TRUE(fe.Start(false).ok());
    auto config = [&](const std::string& sha, bool added, int64_t interval_ms) {
      std::vector<RigSet> sets = {{1, {"u.test"}, {1, 2}, {tc.kind}}};
      if (added) {
        sets.push_back({2, {"other.test"}, {3}, {tc.kind}});
      }
      ds::RoutingConfig c = testing::Served(
          testing::RigConfig(
              sha, added ? std::vector<int64_t>{1, 2, 3} : std::vector<int64_t>{1, 2}, sets),
          nodes_);
      for (auto& rs : c.RoutingSets) {
        rs.Rule.HealthCheck.HealthCheckInterval = ds::Duration{interval_ms * 1'000'000};
      }
      return c;
    };
    live->DoDeployment(config("first", false, 100), true);
    if (tc.heartbeat) {
      for (const auto& [id, f] : figures) {
        ds::Heartbeat hb;
        hb.UID = testing::kRigUID;
        hb.Mbps = f.first;
        hb.Score = f.second;
        auto subject = cnats::New("agent", Sprintf("%d-node%d", 100 + id, id));
        ASSERT_TRUE(subject.ok());
        live->AgentHeartbeat(subject->AgentHeartbeatUpdate(), "",
                             std::make_shared<ds::Heartbeat>(hb));
      }
    }
    auto answer = [&] { return Ask(fe, {"u.test"}).at(0); };
    // The router holds both figures, and the rule is sorted by them.
    ASSERT_TRUE(testing::WaitUntil([&] {
      for (const auto& [id, f] : figures) {
        auto ep = live->EndpointsCopy().at(id);
        if (ep->GetUtilization() != f.first || ep->GetUtilizationScore() != f.second) {
          return false;
        }
      }
      const Answer a = answer();
      return a.node == "node2" && a.nodes == std::set<std::string>{"node2"};
    })) << answer().node;
    // The figures stay put; the diff builds the set's rule again.
    live->DoDeployment(config("second", tc.agentAdded, tc.agentAdded ? 100 : 200), true);
    ASSERT_EQ(live->DeployedSHA(), "second");
    const Answer a = answer();
    EXPECT_EQ(a.status, 302);
    EXPECT_EQ(a.node, "node2");
    EXPECT_EQ(a.nodes, std::set<std::string>{"node2"});
  }
}

}  // namespace
}  // namespace helmix::reqrouter
