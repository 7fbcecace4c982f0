// One router driven through a seeded sequence of routing configurations, full ones and diffs
// that add, change, remove, reorder and bring back routing sets, move domains between sets (of
// the same or the other rule kind, LeastUtilized or Score) and nodes between sets, share domains
// and nodes among two or three sets, drop a shared node from one set, change a set's health
// check alone, move a shared node (address, address list, port, utilization URL), change the
// agent list and the router records, with external routes now and then; the nodes report
// utilization figures that mostly stay put across steps. After every deployment it must answer
// as a router started fresh from the same configuration and given the same figures: the same
// redirects and DNS-backend answers (the same nodes in the same order for every name), the same
// rules, endpoint-to-rules index and counters, the same probes and domain-to-probe map of every
// endpoint, the same manifest byte for byte and the same health report. Both routers run in
// this process, with their own redirector and DNS backend on loopback, over fake cache nodes;
// the sets probe one of two health paths, and two nodes fail one path each, so a node shared by
// sets of either path is healthy for some of its domains only.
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

// The records of a DNS-backend answer body, each as its text, in their order (every node's
// figures differ from the others', so a rule's sorted order is the same in every router).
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
    for (Nodes* n : {&nodes_, &alt_}) {
      n->FailPath(2, std::string(kPaths[1]));
      n->FailPath(4, std::string(kPaths[0]));
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  using RouterPtr = std::unique_ptr<Router>;

  RouterPtr MakeRouter(const std::string& sub) {
    RouterPtr r(new Router(std::make_shared<TLSContainer>()));
    r->KeepLoggerForTests();
    EXPECT_TRUE(r->Setup().ok());
    r->SetUID(testing::kRigUID);  // the agents' heartbeats carry it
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
          } else if (a.node.starts_with(alt_.BaseURL(n) + "/")) {
            a.node = "node" + std::to_string(n) + " on its other port";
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

  // Every endpoint of the router reports its node's figures in an agent heartbeat. Each
  // heartbeat that changes a figure sorts at once: a throttle window opened by an earlier sort
  // would hold it back for up to 500 ms.
  static void Heartbeats(Router& r, const std::map<int64_t, std::pair<double, double>>& figures) {
    for (const auto& [id, ep] : r.EndpointsCopy()) {
      auto subject = cnats::New("agent", ep->State()->Name);
      ASSERT_TRUE(subject.ok());
      ds::Heartbeat hb;
      hb.UID = testing::kRigUID;
      hb.Mbps = figures.at(id).first;
      hb.Score = figures.at(id).second;
      RouterTestPeer(r).OpenSortWindow();
      r.AgentHeartbeat(subject->AgentHeartbeatUpdate(), "", std::make_shared<ds::Heartbeat>(hb));
    }
  }

  Nodes nodes_{kNodes};
  Nodes alt_{kNodes};  // where an agent's node moves when its port changes
  std::string dir_;
};

// The seeded generator of the sequence: a library of sets by CCL group, changed now and then,
// from which full configurations and diffs are drawn, with the state of the agents (their
// addresses, ports and utilization URLs), the router records and the nodes' utilization figures.
class Sequence {
 public:
  explicit Sequence(uint32_t seed) : rnd_(seed) {
    for (int64_t n = 1; n <= kNodes; ++n) {
      figures_[n] = {static_cast<double>(n * 100), static_cast<double>(kNodes + 1 - n)};
    }
    routers_ = {{5, {"ns5.test", true}}, {6, {"ns6.test", true}}};
  }

  // The next configuration, full or a diff on the one deployed (`deployed`, its CCL groups in
  // order). `alt` are the nodes an agent moves to when its port changes.
  ds::RoutingConfig Next(int step, const std::vector<int64_t>& deployed, const Nodes& nodes,
                         const Nodes& alt) {
    // Mostly every agent; now and then without node 4, which rebuilds everything.
    std::vector<int64_t> agents = {1, 2, 3, 4};
    if (Chance(10)) {
      agents.pop_back();
    }
    // The figures mostly stay put; now and then the nodes swap theirs (each stays distinct).
    if (Chance(10)) {
      std::vector<std::pair<double, double>> f;
      f.reserve(figures_.size());
      for (const auto& [n, v] : figures_) {
        f.push_back(v);
      }
      std::shuffle(f.begin(), f.end(), rnd_);
      for (int64_t n = 1; n <= kNodes; ++n) {
        figures_[n] = f[static_cast<size_t>(n - 1)];
      }
    }
    // Now and then a router record changes its name server or its DNS switch.
    if (Chance(8)) {
      auto& [ns, on] = routers_.at(Uniform(5, 6));
      if (Chance(50)) {
        on = !on;
      } else {
        ns = "ns" + std::to_string(Uniform(1, 9)) + ".test";
      }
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
    } else if (!diff && kind <= 40) {
      // Three sets that share a domain and a node, among others, in any order.
      kind_ = "full, three sets share";
      std::vector<int64_t> groups = AllGroups();
      groups.resize(static_cast<size_t>(Uniform(3, 5)));
      const std::string dom = Pick(SharedDomains());
      const auto node = static_cast<int64_t>(Uniform(1, kNodes));
      for (size_t i = 0; i < 3; ++i) {
        RigSet& s = library_.insert_or_assign(groups[i], Spec(groups[i], 0)).first->second;
        if (std::find(s.domains.begin(), s.domains.end(), dom) == s.domains.end()) {
          s.domains.insert(s.domains.begin() + Uniform(0, int(s.domains.size())), dom);
        }
        if (std::find(s.agents.begin(), s.agents.end(), node) == s.agents.end()) {
          s.agents.push_back(node);
        }
      }
      std::shuffle(groups.begin(), groups.end(), rnd_);
      for (int64_t g : groups) {
        sets.push_back(Spec(g, 0));
      }
    } else if (!diff) {
      // Two to five groups in any order, some of them changed.
      kind_ = "full";
      std::vector<int64_t> groups = AllGroups();
      groups.resize(static_cast<size_t>(Uniform(2, 5)));
      for (int64_t g : groups) {
        sets.push_back(Spec(g, 30));
      }
    } else if (kind <= 14) {
      // One or two deployed groups removed and sent again as they were: they go to the end.
      kind_ = "diff, removed and sent again";
      for (int i = Uniform(1, 2); i > 0; --i) {
        const int64_t g = Pick(deployed);
        if (std::find(removed.begin(), removed.end(), g) == removed.end()) {
          removed.push_back(g);
          sets.push_back(Spec(g, 0));
        }
      }
    } else if (kind <= 28 && deployed.size() >= 2) {
      // An agent of one deployed set moves to another one.
      kind_ = "diff, an agent moves";
      const auto [from, to] = TwoOf(deployed);
      RigSet& src = library_.at(from);
      RigSet& dst = library_.at(to);
      const int64_t agent = Pick(src.agents.empty() ? std::vector<int64_t>{1} : src.agents);
      MoveTo(src.agents, dst.agents, agent);
      sets.push_back(Spec(from, 0));
      sets.push_back(Spec(to, 0));
    } else if (kind <= 40) {
      // One deployed set's health check changes, nothing else; a set that shares a node with
      // another one when there is such a set.
      kind_ = "diff, a health check changes alone";
      std::vector<int64_t> sharing = SharingANode(deployed);
      const int64_t g = Pick(sharing.empty() ? deployed : sharing);
      Check& hc = checks_[g];
      switch (Uniform(1, 6)) {
        case 1:
          hc.path = 1 - hc.path;
          break;
        case 2:
          hc.method = (hc.method + 1) % 3;
          break;
        case 3:
          hc.status = hc.status == 0 ? 200 : 0;  // the same check written out
          break;
        case 4:
          hc.header = !hc.header;
          break;
        case 5:
          hc.intervalMs = hc.intervalMs == 50 ? 60 : 50;
          break;
        default:
          hc.window = hc.window == 1 ? 2 : 1;
          break;
      }
      sets.push_back(Spec(g, 0));
    } else if (kind <= 50) {
      // A node that stands in two sets or more moves: its address, its address list, its port
      // or its utilization URL. Only the agents change.
      kind_ = "diff, a shared node moves";
      std::vector<int64_t> shared = SharedNodes(deployed);
      const int64_t n = shared.empty() ? Uniform(1, kNodes) : Pick(shared);
      Move& m = moves_[n];
      switch (Uniform(1, 3)) {
        case 1:
          m.address = (m.address + 1) % 3;
          break;
        case 2:
          m.port = !m.port;
          break;
        default:
          ++m.utilURL;
          break;
      }
    } else if (kind <= 58 && !SharedNodes(deployed).empty()) {
      // A node that stands in two sets or more is dropped from one of them.
      kind_ = "diff, a shared node dropped from one set";
      const int64_t n = Pick(SharedNodes(deployed));
      std::vector<int64_t> holding;
      for (int64_t g : deployed) {
        const auto& a = library_.at(g).agents;
        if (std::find(a.begin(), a.end(), n) != a.end()) {
          holding.push_back(g);
        }
      }
      const int64_t g = Pick(holding);
      std::erase(library_.at(g).agents, n);
      sets.push_back(Spec(g, 0));
    } else if (kind <= 68 && deployed.size() >= 2) {
      // A domain moves from one deployed set to another of the other rule kind, in one diff.
      kind_ = "diff, a domain moves to a set of another rule kind";
      const auto [from, to] = TwoOf(deployed);
      RigSet& src = library_.at(from);
      RigSet& dst = library_.at(to);
      if (dst.lookup == src.lookup) {
        dst.lookup = {src.lookup.front() == "score" ? "leastutilized" : "score"};
      }
      const std::string dom = src.domains.empty() ? Pick(SharedDomains()) : Pick(src.domains);
      MoveTo(src.domains, dst.domains, dom);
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
    for (auto& a : c.Agents) {
      const Move& m = moves_[a.ID];
      const std::string own = "127.0.0." + std::to_string(a.ID);
      const std::string moved = "127.0.1." + std::to_string(a.ID);
      a.Config.IPv4 = m.address == 1 ? moved : own;
      if (m.address == 2) {
        a.Config.IPv4 += "," + moved;
      }
      if (m.port) {
        a.Config.BaseURL = alt.BaseURL(a.ID);
      }
      if (m.utilURL > 0) {
        a.Config.UtilizationProbeURL = "http://127.0.0.1:9/utilization" + std::to_string(m.utilURL);
      }
    }
    for (const auto& [id, r] : routers_) {
      ds::RouterRecord rr;
      rr.ID = id;
      rr.Name = id == 5 ? "r1" : "r2";
      rr.Config.NS = r.first;
      rr.Config.DNSRouting = r.second;
      ds::Tag t;
      t.ID = id * 10;
      t.Name = "router-tag" + std::to_string(id);
      rr.Tags.push_back(t);
      c.Routers.push_back(rr);
    }
    for (auto& rs : c.RoutingSets) {
      const Extra& x = extras_.at(rs.CCLGroupID);
      rs.Rule.DNSNoOfReplies = x.replies;
      const Check& hc = checks_[rs.CCLGroupID];
      ds::HealthCheck& h = rs.Rule.HealthCheck;
      h.HealthCheckPath = std::string(kPaths[hc.path]);
      h.HealthCheckMethod = hc.method == 0 ? "" : hc.method == 1 ? "GET" : "HEAD";
      h.HealthCheckStatus = hc.status;
      if (hc.header) {
        h.HealthCheckHeaders["X-Probe"] = "1";
      }
      // Probes that take in one answer each, soon.
      h.HealthCheckInterval = ds::Duration{hc.intervalMs * 1'000'000};
      h.HealthCheckWindowSize = hc.window;
      h.HealthCheckThreshold = 1;
      for (size_t k = 0; k < x.external.size(); ++k) {
        // Nodes 1 and 3 pass both paths: the external probes stay healthy.
        const auto& [node, slash] = x.external[k];
        ds::ExternalRoute er;
        er.ID = rs.CCLGroupID * 100 + static_cast<int64_t>(k);
        er.Name = "ext" + std::to_string(er.ID);
        er.BaseURL = nodes.BaseURL(node) + (slash ? "/" : "");
        er.HealthCheck.HealthCheckPath = std::string(kPaths[0]);
        er.HealthCheck.HealthCheckStartHealthy = true;
        er.HealthCheck.HealthCheckInterval = ds::Duration{50'000'000};
        er.HealthCheck.HealthCheckWindowSize = 1;
        er.HealthCheck.HealthCheckThreshold = 1;
        rs.Rule.ExternalRoutes.push_back(er);
      }
      rs.RouterIDs.assign(x.routers.begin(), x.routers.end());
    }
    c.IsDiff = diff;
    c.RemovedCCLGroupIDs.assign(removed.begin(), removed.end());
    return c;
  }
  // What the last configuration was.
  const std::string& Kind() const { return kind_; }
  // The nodes' utilization figures (Mbps, score), each node's distinct from the others'.
  const std::map<int64_t, std::pair<double, double>>& Figures() const { return figures_; }

 private:
  // A set's health check, as indices and values the sequence changes one at a time.
  struct Check {
    int path = 0;    // into kPaths
    int method = 0;  // none, GET, HEAD
    int64_t status = 0;
    bool header = false;
    int64_t intervalMs = 50;
    int64_t window = 1;
  };
  // What a set has besides its domains, agents and lookup order.
  struct Extra {
    int64_t replies = kNodes;                        // DNS replies
    std::vector<std::pair<int64_t, bool>> external;  // node of each external route, trailing "/"
    std::vector<int64_t> routers;                    // router record IDs
  };
  // Where an agent stands.
  struct Move {
    int address = 0;    // its own address, the moved one, both
    bool port = false;  // on its node of `alt`
    int utilURL = 0;
  };

  bool Chance(int percent) { return Uniform(1, 100) <= percent; }
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rnd_); }
  template <typename T>
  T Pick(const std::vector<T>& from) {
    return from[static_cast<size_t>(Uniform(0, int(from.size()) - 1))];
  }
  // Takes `item` out of `from` and appends it to `to` unless it is there already.
  template <typename T>
  static void MoveTo(std::vector<T>& from, std::vector<T>& to, const T& item) {
    std::erase(from, item);
    if (std::find(to.begin(), to.end(), item) == to.end()) {
      to.push_back(item);
    }
  }
  std::pair<int64_t, int64_t> TwoOf(const std::vector<int64_t>& from) {
    const int64_t a = Pick(from);
    int64_t b = Pick(from);
    while (b == a) {
      b = Pick(from);
    }
    return {a, b};
  }
  std::vector<int64_t> AllGroups() {
    std::vector<int64_t> groups;
    for (int64_t g = 1; g <= kGroups; ++g) {
      groups.push_back(g);
    }
    std::shuffle(groups.begin(), groups.end(), rnd_);
    return groups;
  }
  // The nodes that stand in two of the deployed sets or more.
  std::vector<int64_t> SharedNodes(const std::vector<int64_t>& deployed) const {
    std::map<int64_t, int> times;
    for (int64_t g : deployed) {
      for (int64_t a : library_.at(g).agents) {
        ++times[a];
      }
    }
    std::vector<int64_t> out;
    for (const auto& [a, n] : times) {
      if (n > 1) {
        out.push_back(a);
      }
    }
    return out;
  }
  // The deployed sets that hold a node another deployed set holds too.
  std::vector<int64_t> SharingANode(const std::vector<int64_t>& deployed) const {
    const std::vector<int64_t> shared = SharedNodes(deployed);
    std::vector<int64_t> out;
    for (int64_t g : deployed) {
      const auto& a = library_.at(g).agents;
      if (std::any_of(a.begin(), a.end(), [&](int64_t n) {
            return std::find(shared.begin(), shared.end(), n) != shared.end();
          })) {
        out.push_back(g);
      }
    }
    return out;
  }

  // The set of group g, changed first with the given chance (a new group always gets one).
  RigSet Spec(int64_t g, int change_percent) {
    auto it = library_.find(g);
    if (it == library_.end() || Chance(change_percent)) {
      RigSet s{g, {}, {}, {Chance(50) ? "leastutilized" : "score"}};
      // Now and then no domain at all; else one to three, each a shared one, one of the
      // group's own or one of another group's.
      std::set<std::string> doms;
      const int nd = Chance(10) ? 0 : Uniform(1, 3);
      while (static_cast<int>(doms.size()) < nd) {
        const int which = Uniform(1, 100);
        doms.insert(which <= 45   ? Pick(SharedDomains())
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
      checks_[g] = Check{};
      checks_[g].path = Uniform(0, 1);
      Extra x;
      x.replies = Chance(50) ? 1 : kNodes;
      // External routes now and then, a base URL with a trailing "/" or without.
      for (int k = Chance(30) ? Uniform(1, 2) : 0; k > 0; --k) {
        x.external.emplace_back(Chance(50) ? 1 : 3, Chance(60));
      }
      // The name servers of none, one or both router records.
      for (int64_t id : {5, 6}) {
        if (Chance(40)) {
          x.routers.push_back(id);
        }
      }
      extras_[g] = std::move(x);
      it = library_.insert_or_assign(g, std::move(s)).first;
    }
    return it->second;
  }

  std::mt19937 rnd_;
  std::map<int64_t, RigSet> library_;
  std::map<int64_t, Check> checks_;                          // of each group's set
  std::map<int64_t, Extra> extras_;                          // of each group's set
  std::map<int64_t, Move> moves_;                            // of each agent
  std::map<int64_t, std::pair<double, double>> figures_;     // of each node
  std::map<int64_t, std::pair<std::string, bool>> routers_;  // NS and DNS switch by record ID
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
  std::map<std::string, int> kinds;
  int shared_steps = 0;
  int mixed_steps = 0;
  int slash_steps = 0;  // with an external route whose base URL ends in "/"
  int redirects = 0;
  int compared = 0;
  int steps_run = 0;
  for (int step = 0; step < kSteps; ++step) {
    ++steps_run;
    live->SetLastRConf(seq.Next(step, deployed, nodes_, alt_));
    SCOPED_TRACE("step " + std::to_string(step) + " (" + seq.Kind() + ")");
    ++kinds[seq.Kind()];
    const ds::RoutingConfig c = live->GetLastRConf();
    ASSERT_EQ(c.SHA, "step" + std::to_string(step));
    live->DoDeployment(c, true);
    ASSERT_EQ(live->DeployedSHA(), c.SHA);
    deployed.clear();
    std::set<std::string> seen;
    bool shared = false;
    bool slash = false;
    std::map<int64_t, std::set<std::string>> paths;  // of the sets of each node
    for (const auto& rs : c.RoutingSets) {
      deployed.push_back(rs.CCLGroupID);
      for (const auto& d : rs.Domains) {
        shared = !seen.insert(d.FQDN).second || shared;
      }
      for (int64_t a : rs.Agents) {
        paths[a].insert(rs.Rule.HealthCheck.HealthCheckPath);
      }
      slash = slash ||
              std::any_of(rs.Rule.ExternalRoutes.begin(), rs.Rule.ExternalRoutes.end(),
                          [](const ds::ExternalRoute& er) { return er.BaseURL.ends_with("/"); });
    }
    shared_steps += shared ? 1 : 0;
    slash_steps += slash ? 1 : 0;
    mixed_steps +=
        std::any_of(paths.begin(), paths.end(), [](const auto& p) { return p.second.size() > 1; })
            ? 1
            : 0;
    // The agents report their figures after every step, as they do all the time: mostly the
    // same as before, which a live router takes in without a sort.
    Heartbeats(*live, seq.Figures());

    auto fresh = MakeRouter("fresh");
    fresh->DoDeployment(c, true);
    FrontEnds fresh_fe(*fresh);
    ASSERT_TRUE(fresh_fe.Start(false).ok());
    Heartbeats(*fresh, seq.Figures());
    // Both have taken in what the nodes answer for the paths their probes ask, and their
    // probes' windows have filled alike.
    ASSERT_TRUE(testing::WaitUntil([&] {
      return Settled(*live) && Settled(*fresh) && HealthShape(*live) == HealthShape(*fresh);
    })) << "the probes did not settle";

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
      // Every node's figures differ from the others', so the same node comes first in both,
      // and the DNS answer lists the same nodes in the same order.
      EXPECT_EQ(a.records, b.records);
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.node, b.node);
      compared += 2;
      redirects += a.status == 302 ? 1 : 0;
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
  EXPECT_GT(slash_steps, kSteps / 10);
  for (const char* k : {"full, reordered", "full, three sets share", "diff, an agent moves",
                        "diff, a health check changes alone", "diff, a shared node moves",
                        "diff, a shared node dropped from one set",
                        "diff, a domain moves to a set of another rule kind"}) {
    EXPECT_GT(kinds[k], 0) << k;
  }
  std::cout << compared << " answers compared over " << steps_run << " steps, " << redirects
            << " redirects, " << shared_steps << " steps with a domain in two sets, " << mixed_steps
            << " with a node in sets of both health paths, " << slash_steps
            << " with an external route's base URL ending in \"/\"\n";
  for (const auto& [k, n] : kinds) {
    std::cout << "  " << n << " steps " << k << "\n";
  }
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

// A configuration sent again as it was reuses the rules of its sets, also when a domain stands
// in two of them (the later set's rule serves it) and the sets name router records; once the
// sets swap places, the set now later builds the shared domains' rules.
TEST_F(Differential, AConfigurationSentAgainReusesSetsThatShareADomain) {
  auto live = MakeRouter("live");
  auto config = [&](const std::string& sha, bool swapped) {
    std::vector<RigSet> sets = {{1, {"x.test", "a.test", "*.v.test"}, {1, 2}, {"leastutilized"}},
                                {2, {"b.test", "*.v.test", "x.test"}, {2, 3}, {"score"}}};
    if (swapped) {
      std::swap(sets[0], sets[1]);
    }
    ds::RoutingConfig c = testing::Served(testing::RigConfig(sha, {1, 2, 3}, sets), nodes_);
    ds::RouterRecord rr;
    rr.ID = 5;
    rr.Name = "r1";
    rr.Config.NS = "ns5.test";
    rr.Config.DNSRouting = true;
    c.Routers.push_back(rr);
    for (auto& rs : c.RoutingSets) {
      rs.RouterIDs.push_back(5);
    }
    return c;
  };
  auto rules = [&] {
    std::map<std::string, const Rule*> out;
    auto t = live->current();
    for (const auto& [k, r] : t->rules) {
      out[k] = r.get();
    }
    for (const auto& [k, r] : t->wildcardRules) {
      out["*." + k] = r.get();
    }
    return out;
  };
  // The first deployment after the agents changed records no set hashes; the next one builds
  // once more.
  live->DoDeployment(config("c1", false), true);
  live->DoDeployment(config("c2", false), true);
  const auto second = rules();
  live->DoDeployment(config("c3", false), true);
  ASSERT_EQ(live->DeployedSHA(), "c3");
  EXPECT_EQ(rules(), second);
  EXPECT_EQ(RuleOf(*live, "x.test")->RoutingRules.ID, 20);
  // Swapped: set 1 holds the shared domains last now.
  live->DoDeployment(config("c4", true), true);
  const auto fourth = rules();
  EXPECT_EQ(fourth.at("b.test"), second.at("b.test"));
  for (const char* k : {"x.test", "*.v.test", "a.test"}) {
    EXPECT_NE(fourth.at(k), second.at(k)) << k;
  }
  EXPECT_EQ(RuleOf(*live, "x.test")->RoutingRules.ID, 10);
  EXPECT_EQ(live->current()->wildcardRules.at("v.test")->RoutingRules.ID, 10);
  live->DoDeployment(config("c5", true), true);
  EXPECT_EQ(rules(), fourth);
}

// A figure that changes while a deployment builds its rules, after the rule of the changed
// figure's node was sorted and before the new table is live, is sorted into the new rule once it
// is live: the index that the heartbeat's re-sort reads lists the former rules until the swap.
TEST_F(Differential, AFigureThatChangesWhileRulesAreBuiltIsSortedInAfterTheSwap) {
  auto live = MakeRouter("live");
  FrontEnds fe(*live);
  ASSERT_TRUE(fe.Start(false).ok());
  auto config = [&](const std::string& sha, int64_t interval_ms) {
    ds::RoutingConfig c = testing::Served(
        testing::RigConfig(sha, {1, 2}, {{1, {"u.test"}, {1, 2}, {"leastutilized"}}}), nodes_);
    c.RoutingSets[0].Rule.HealthCheck.HealthCheckInterval = ds::Duration{interval_ms * 1'000'000};
    return c;
  };
  live->DoDeployment(config("first", 100), true);
  Heartbeats(*live, {{1, {500, 1}}, {2, {5, 9}}});
  auto answer = [&] { return Ask(fe, {"u.test"}).at(0); };
  ASSERT_EQ(answer().node, "node2");
  // The probe interval changes, so the rule is built again: sorted with node 2 first, then node
  // 2 gets busy and node 1 idle before the swap.
  RouterTestPeer(*live).OnRulesBuilt([&] { Heartbeats(*live, {{1, {5, 9}}, {2, {500, 1}}}); });
  live->DoDeployment(config("second", 200), true);
  ASSERT_EQ(live->DeployedSHA(), "second");
  const Answer a = answer();
  EXPECT_EQ(a.node, "node1");
  EXPECT_EQ(a.nodes, std::set<std::string>{"node1"});
}

}  // namespace
}  // namespace helmix::reqrouter
