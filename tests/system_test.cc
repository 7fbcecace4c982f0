// The whole system against real peers on loopback: nats-server, the fake Quorvex, fake cache
// nodes, the corvane-router binary and PowerDNS with the remote backend (tests/testing/
// system_rig). Pushed configurations answer DNS and HTTP; health and utilization move the
// answers; swaps and a bus restart under load lose no answer; bad input from every peer is
// reported and the router keeps serving; a route trace shows the redirect of the same request.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "pkg/cnats/subject.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/textfmt.h"
#include "tests/testing/fake_plugin.h"
#include "tests/testing/system_rig.h"

namespace helmix::testing {
namespace {

using std::chrono::seconds;

const char* const kWWW = "www.example.com";

std::unique_ptr<SystemRig> StartRig(int nodes = 3, bool power_dns = true) {
  SystemRig::Options o;
  o.nodes = nodes;
  o.powerDNS = power_dns;
  auto rig = SystemRig::Start(o);
  EXPECT_TRUE(rig.ok()) << rig.error().Text();
  return rig.ok() ? std::move(rig.value()) : nullptr;
}

// The node the redirector sends a request for `host` to (-1: no redirect to a node).
int RedirectNode(SystemRig& rig, const std::string& host) {
  auto r = rig.Get(host, "/a/b.ts?x=1");
  if (!r.ok() || r->status != 302) {
    return -1;
  }
  return rig.NodeOfLocation(r->Header("Location"));
}

// The node whose address the DNS backend answers for `host` (-1: none or several).
int DNSNode(SystemRig& rig, const std::string& host) {
  auto a = rig.BackendA(host);
  if (!a.ok() || a->size() != 1) {
    return -1;
  }
  return rig.NodeOfAddress(a->front());
}

// Waits until both front ends answer `host` with `node`.
bool WaitAnswers(SystemRig& rig, const std::string& host, int node) {
  return SystemRig::WaitFor(
      [&] { return RedirectNode(rig, host) == node && DNSNode(rig, host) == node; });
}

// A route trace asked of the running router over the bus shows the Location that the same
// request gets from the redirector, for every form of path: empty (a request for "/"), without
// a leading "/", with "//", and with bytes that may not stand in a URI (percent-encoded, the
// escapes already there kept).
TEST(SystemTest, TraceShowsTheRedirectOfTheSameRequest) {
  auto rig = StartRig(1, false);
  ASSERT_NE(rig, nullptr);
  const std::string domain = "plain.test";
  ASSERT_TRUE(rig->Push(rig->Config("t1", {{1, {domain}, {0}}})).ok());
  ASSERT_TRUE(SystemRig::WaitFor([&] { return RedirectNode(*rig, domain) == 0; }))
      << rig->Router().Output();
  cnats::SubjectGenerator subjects = cnats::New("router", rig->BusName()).value();
  struct Case {
    std::string path;      // the trace's
    std::string target;    // the request's
    std::string location;  // after the node's base URL
  } cases[] = {
      {"", "/", "/plain.test/"},
      {"a//b", "/a//b", "/plain.test/a//b"},
      {"//b", "//b", "/plain.test//b"},
      {"/x//y?z=1", "/x//y?z=1", "/plain.test/x//y?z=1"},
      {"caf\xc3\xa9?q=%41&r=\xc3\xbc", "/caf\xc3\xa9?q=%41&r=\xc3\xbc",
       "/plain.test/caf%C3%A9?q=%41&r=%C3%BC"},
      {"/a%zz{}", "/a%zz{}", "/plain.test/a%25zz%7B%7D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ds::RouterTrace t;
    t.ClientIP = "127.0.0.1";
    t.DomainName = domain;
    t.Path = c.path;
    t.TraceID = "trace-1";
    ds::RouterTrace out;
    Status st = rig->Quorvex().Nats().Request(subjects.RouterTrace(), t, &out,
                                              rig->Quorvex().Nats().NewRespInbox(), seconds(20));
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(out.Error, "");
    EXPECT_EQ(out.Location, rig->NodeBaseURL(0) + c.location);
    auto r = rig->Get(domain, c.target);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->Header("Location"), out.Location);
  }
}

// A trace decides for a client as a live request from that client does. An IPv4-mapped
// address (::ffff:10.1.2.3) is the IPv4 client, whether the trace names it or X-Forwarded-For
// carries it: a CIDR route of 10.1.0.0/16 holds it; a client outside it falls back to the least
// utilized node alike. The trace answers the client as Quorvex wrote it.
TEST(SystemTest, TraceAndLiveRequestDecideAlikeForTheSameClient) {
  SystemRig::Options o;
  o.nodes = 2;
  o.powerDNS = false;
  o.extraArgs = {"-http-proxy-headers"};
  auto started = SystemRig::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  SystemRig& rig = **started;
  const std::string domain = "cidr.test";
  ds::RoutingConfig c = rig.Config("c1", {{1, {domain}, {0, 1}, {"cidr:5", "leastutilized"}}});
  for (auto& a : c.Agents) {
    ds::Tag t;
    t.ID = a.ID;
    t.Name = "t" + std::to_string(a.ID);
    a.Tags.push_back(t);
  }
  ds::RoutingSet& rs = c.RoutingSets[0];
  rs.Rule.DebugHeaders = true;
  ds::CIDRRoute route;
  route.ID = 5;
  route.Subdecision = ds::Subdecision::Healthy;
  ds::CIDRTag in;
  in.CIDR = "10.1.0.0/16";
  in.Tag.ID = 2;  // node 1's agent
  route.CIDRToTags.push_back(in);
  rs.CIDRs.push_back(route);
  ASSERT_TRUE(rig.Push(c).ok());
  ASSERT_TRUE(SystemRig::WaitFor([&] { return RedirectNode(rig, domain) >= 0; }))
      << rig.Router().Output();
  cnats::SubjectGenerator subjects = cnats::New("router", rig.BusName()).value();
  struct Case {
    std::string client;
    std::string match;  // "" when the CIDR route holds no prefix of the client
  } cases[] = {
      {"::ffff:10.1.2.3", "10.1.0.0/16(CIDR)"},
      {"10.1.2.3", "10.1.0.0/16(CIDR)"},
      {"::FFFF:10.1.200.1", "10.1.0.0/16(CIDR)"},
      {"::ffff:10.2.0.1", ""},
      {"2001:db8::1", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.client);
    ds::RouterTrace t;
    t.ClientIP = k.client;
    t.DomainName = domain;
    t.Path = "/v";
    t.TraceID = "trace-1";
    ds::RouterTrace out;
    Status st = rig.Quorvex().Nats().Request(subjects.RouterTrace(), t, &out,
                                             rig.Quorvex().Nats().NewRespInbox(), seconds(20));
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(out.Error, "");
    EXPECT_EQ(out.ClientIP, k.client);
    EXPECT_EQ(out.RouteMatch, k.match);
    auto live = RawHTTP(rig.HTTPPort(),
                        GetRequest("/v", {"Host: " + domain, "X-Forwarded-For: " + k.client}));
    ASSERT_TRUE(live.ok()) << live.error().Text();
    EXPECT_EQ(live->status, 302);
    EXPECT_EQ(live->Header("X-Router-RouteMatch"), out.RouteMatch);
    EXPECT_EQ(live->Header("X-Router-RouteType"), out.RouteType);
    if (!k.match.empty()) {  // else the fallback picks either node
      EXPECT_EQ(out.AgentName, "101-node1");
      EXPECT_EQ(live->Header("X-Router-Endpoint"), out.AgentName);
      EXPECT_EQ(live->Header("Location"), out.Location);
    }
  }
}

// A load of redirects, DNS-backend look-ups and (with PowerDNS in the rig) digs from a few
// threads until stopped; an answer that is not a redirect or A record of one of `allowed`
// nodes is an error.
class Load {
 public:
  Load(SystemRig& rig, std::set<int> allowed) : rig_(rig), allowed_(std::move(allowed)) {
    for (int t = 0; t < 2; ++t) {
      threads_.emplace_back([this] {
        while (!stop_.load()) {
          int n = RedirectNode(rig_, kWWW);
          Count(allowed_.count(n) != 0, "redirect", n);
        }
      });
      threads_.emplace_back([this] {
        while (!stop_.load()) {
          int n = DNSNode(rig_, kWWW);
          Count(allowed_.count(n) != 0, "dns", n);
        }
      });
    }
    if (rig_.PDNS() != nullptr) {
      threads_.emplace_back([this] {
        while (!stop_.load()) {
          auto a = rig_.DigA(kWWW);
          int n = a.ok() && a->size() == 1 ? rig_.NodeOfAddress(a->front()) : -1;
          Count(allowed_.count(n) != 0, "dig", n);
        }
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_.store(true);
    threads_.clear();
  }
  int64_t Answers() const { return answers_.load(); }
  int64_t Errors() const { return errors_.load(); }
  std::string FirstError() {
    std::lock_guard l(mu_);
    return first_;
  }
  // Waits until `n` more answers came.
  bool WaitMore(int64_t n) {
    int64_t target = answers_.load() + n;
    return SystemRig::WaitFor([&] { return answers_.load() >= target; });
  }

 private:
  void Count(bool ok, const char* what, int node) {
    answers_++;
    if (!ok && errors_++ == 0) {
      std::lock_guard l(mu_);
      first_ = std::string(what) + " answered node " + std::to_string(node);
    }
  }

  SystemRig& rig_;
  std::set<int> allowed_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> answers_{0};
  std::atomic<int64_t> errors_{0};
  std::mutex mu_;
  std::string first_;
  std::vector<std::jthread> threads_;
};

TEST(SystemTest, PushedConfigurationAnswersDNSAndHTTPByUtilizationAndHealth) {
  auto rig = StartRig();
  ASSERT_NE(rig, nullptr);
  // Before any configuration the name is unknown to both front ends.
  auto unknown = rig->Get(kWWW);
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->status, 404);

  ASSERT_TRUE(rig->Push(rig->Config("c1", {{1, {kWWW}, {0, 1, 2}}})).ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig->SetUtilization(i, 10.0 * (i + 1)).ok());
  }
  ASSERT_TRUE(WaitAnswers(*rig, kWWW, 0)) << rig->Router().Output();
  auto dig = rig->DigA(kWWW);
  ASSERT_TRUE(dig.ok()) << dig.error().Text();
  EXPECT_EQ(*dig, std::vector<std::string>{SystemRig::NodeAddress(0)}) << rig->PDNS()->Log();
  auto redirect = rig->Get(kWWW, "/a/b.ts?x=1");
  ASSERT_TRUE(redirect.ok());
  EXPECT_EQ(redirect->Header("Location"), rig->NodeBaseURL(0) + "/www.example.com/a/b.ts?x=1");

  // Utilization over the bus moves the answers; a failing node leaves them and comes back.
  ASSERT_TRUE(rig->SetUtilization(0, 90).ok());
  ASSERT_TRUE(WaitAnswers(*rig, kWWW, 1));
  rig->SetHealth(1, NodeHealth::Failing);
  ASSERT_TRUE(WaitAnswers(*rig, kWWW, 2));
  auto failed = rig->DigA(kWWW);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(*failed, std::vector<std::string>{SystemRig::NodeAddress(2)});
  rig->SetHealth(1, NodeHealth::Healthy);
  ASSERT_TRUE(WaitAnswers(*rig, kWWW, 1));
  // With every node failing there is nothing to answer with: 503 and no address.
  for (int i = 0; i < 3; ++i) {
    rig->SetHealth(i, NodeHealth::Failing);
  }
  ASSERT_TRUE(SystemRig::WaitFor([&] {
    auto r = rig->Get(kWWW);
    return r.ok() && r->status == 503;
  }));
  auto none = rig->BackendA(kWWW);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(SystemTest, ConfigurationSwapsUnderLoadLoseNoAnswer) {
  auto rig = StartRig(4);
  ASSERT_NE(rig, nullptr);
  ASSERT_TRUE(rig->Push(rig->Config("s0", {{1, {kWWW}, {0, 1}}})).ok());
  ASSERT_TRUE(SystemRig::WaitFor([&] { return RedirectNode(*rig, kWWW) >= 0; }));
  Load load(*rig, {0, 1, 2, 3});
  // Full configurations and diffs alternate the fleet of www between {0,1}, {1,2,3} and {2,3}
  // while other sets come and go.
  const std::vector<std::vector<int>> fleets = {{1, 2, 3}, {2, 3}, {0, 1}, {0, 3}};
  for (int i = 1; i <= 10; ++i) {
    const auto& fleet = fleets[static_cast<size_t>(i) % fleets.size()];
    ds::RoutingConfig c = rig->Config(
        "s" + std::to_string(i),
        {{1, {kWWW}, fleet}, {10 + i, {"other" + std::to_string(i) + ".example.com"}, fleet}});
    if (i % 3 == 0) {
      c.IsDiff = true;
      c.RemovedCCLGroupIDs.push_back(10 + i - 1);
    }
    ASSERT_TRUE(rig->Push(c, i % 2 == 0).ok()) << c.SHA;
    ASSERT_TRUE(load.WaitMore(20));
  }
  load.Stop();
  EXPECT_GT(load.Answers(), 200);
  EXPECT_EQ(load.Errors(), 0) << load.FirstError();
}

// The routing of one configuration: each present domain's nodes.
using Fleets = std::map<std::string, std::set<int>>;

// A load of redirects, DNS-backend look-ups and digs through PowerDNS over a few domains while
// configurations move them between nodes. Each answer is judged against every table that can
// have answered it: those live from the request's start to its end, that is the ones of the
// pushes acknowledged by then and the one pushed but not yet acknowledged. A domain that all
// of those tables hold must be answered with a node one of them routes it to: a 302 to it,
// its one address; a domain that some of them lack may also be unknown (404, no address).
class MovingLoad {
 public:
  MovingLoad(SystemRig& rig, std::vector<std::string> domains)
      : rig_(rig), domains_(std::move(domains)) {}
  ~MovingLoad() { Stop(); }

  // The routing of the next push; Acknowledged once its heartbeat came.
  void Pushing(Fleets f) {
    std::lock_guard l(mu_);
    tables_.push_back(std::move(f));
  }
  void Acknowledged() { acked_.fetch_add(1); }
  void Start() {
    for (int t = 0; t < 2; ++t) {
      threads_.emplace_back([this, t] { Loop(t, &MovingLoad::Redirect); });
      threads_.emplace_back([this, t] { Loop(t + 1, &MovingLoad::Backend); });
    }
    threads_.emplace_back([this] { Loop(0, &MovingLoad::Dig); });
  }
  void Stop() {
    stop_.store(true);
    threads_.clear();
  }
  int64_t Answers() const { return answers_.load(); }
  int64_t Errors() const { return errors_.load(); }
  std::string Failures() {
    std::lock_guard l(mu_);
    return failures_;
  }

 private:
  // An answer: the node it names (-1 for another target), or none for an unknown domain.
  using Answer = std::optional<int>;

  Answer Redirect(const std::string& d) {
    auto r = rig_.Get(d, "/v.ts");
    if (r.ok() && r->status == 404) {
      return std::nullopt;
    }
    if (!r.ok() || r->status != 302) {
      return -1 - (r.ok() ? r->status : 0);  // a failed answer: never a node
    }
    return rig_.NodeOfLocation(r->Header("Location"));
  }
  Answer Backend(const std::string& d) {
    auto a = rig_.BackendA(d);
    if (a.ok() && a->empty()) {
      return std::nullopt;
    }
    return a.ok() && a->size() == 1 ? rig_.NodeOfAddress(a->front()) : -1;
  }
  Answer Dig(const std::string& d) {
    auto a = rig_.DigA(d);
    if (a.ok() && a->empty()) {
      return std::nullopt;
    }
    return a.ok() && a->size() == 1 ? rig_.NodeOfAddress(a->front()) : -1;
  }

  void Loop(int offset, Answer (MovingLoad::*ask)(const std::string&)) {
    for (size_t i = static_cast<size_t>(offset); !stop_.load(); ++i) {
      const std::string& d = domains_[i % domains_.size()];
      const int64_t from = acked_.load();
      Answer a = (this->*ask)(d);
      const int64_t to = acked_.load();
      Judge(d, a, from, to, ask == &MovingLoad::Redirect ? "http" : "dns");
    }
  }

  void Judge(const std::string& d, Answer a, int64_t from, int64_t to, const char* what) {
    answers_++;
    std::set<int> nodes;
    bool everywhere = true;
    {
      std::lock_guard l(mu_);
      // Table k is the k-th push's (0: the first); `acked_` counts acknowledged pushes.
      const int64_t last = std::min<int64_t>(to, static_cast<int64_t>(tables_.size()) - 1);
      for (int64_t k = std::max<int64_t>(from - 1, 0); k <= last; ++k) {
        const Fleets& f = tables_[static_cast<size_t>(k)];
        if (auto it = f.find(d); it != f.end()) {
          nodes.insert(it->second.begin(), it->second.end());
        } else {
          everywhere = false;
        }
      }
    }
    const bool ok = a.has_value() ? nodes.count(*a) != 0 : !everywhere;
    if (!ok) {
      std::lock_guard l(mu_);
      if (errors_++ < 10) {
        failures_ +=
            Sprintf("%s %s answered %s between pushes %d and %d\n", what, d,
                    a.has_value() ? std::to_string(*a) : std::string("nothing"), from - 1, to);
      }
    }
  }

  SystemRig& rig_;
  const std::vector<std::string> domains_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> acked_{0};
  std::atomic<int64_t> answers_{0};
  std::atomic<int64_t> errors_{0};
  std::mutex mu_;
  std::vector<Fleets> tables_;  // guarded by mu_
  std::string failures_;        // guarded by mu_
  std::vector<std::jthread> threads_;
};

TEST(SystemTest, DomainsMovedBetweenNodesAreAnsweredByTheOldOrTheNewTable) {
  SystemRig::Options o;
  o.nodes = 4;
  o.logLevel = "info";
  // A vanished node is not kept in grace for a deployment: every answer names a node that the
  // old or the new configuration routes the domain to.
  o.extraArgs = {"-endpoint-grace=false"};
  auto started = SystemRig::Start(o);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  SystemRig& rig = *started.value();
  const std::string a = "move-a.example.com", b = "move-b.example.com", c = "move-c.example.com",
                    all = "all.example.com";
  // Push k's routing: a moves wholly between {0,1} and {2,3} at every push; b hops between
  // single nodes and is removed every fifth push; c moves every third; the set of all nodes
  // leaves now and then, so that the agent list changes as well as the sets alone.
  auto routing = [&](int k) {
    Fleets f;
    f[a] = k % 2 == 0 ? std::set<int>{0, 1} : std::set<int>{2, 3};
    if (k % 5 != 4) {
      f[b] = {k % 4};
    }
    f[c] = (k / 3) % 2 == 0 ? std::set<int>{1, 2} : std::set<int>{3, 0};
    if (k % 4 != 3) {
      f[all] = {0, 1, 2, 3};
    }
    return f;
  };
  const std::map<std::string, int64_t> groups = {{a, 1}, {b, 2}, {c, 3}, {all, 4}};
  auto config = [&](int k, const Fleets& f, const Fleets* before) {
    std::vector<SetSpec> specs;
    for (const auto& [d, nodes] : f) {
      specs.emplace_back(groups.at(d), std::vector<std::string>{d},
                         std::vector<int>(nodes.begin(), nodes.end()));
    }
    ds::RoutingConfig full = rig.Config("move" + std::to_string(k), specs);
    if (before == nullptr) {
      return full;
    }
    // A diff: the full agent list, the sets that changed and the groups that went.
    ds::RoutingConfig diff = full;
    diff.IsDiff = true;
    diff.RoutingSets.clear();
    for (const auto& rs : full.RoutingSets) {
      const std::string& d = rs.Domains[0].FQDN;
      if (auto it = before->find(d); it == before->end() || it->second != f.at(d)) {
        diff.RoutingSets.push_back(rs);
      }
    }
    for (const auto& [d, nodes] : *before) {
      if (f.count(d) == 0) {
        diff.RemovedCCLGroupIDs.push_back(groups.at(d));
      }
    }
    return diff;
  };

  MovingLoad load(rig, {a, b, c, all});
  Fleets previous = routing(0);
  load.Pushing(previous);
  ASSERT_TRUE(rig.Push(config(0, previous, nullptr)).ok());
  load.Acknowledged();
  load.Start();
  constexpr int kPushes = 42;
  for (int k = 1; k <= kPushes; ++k) {
    Fleets f = routing(k);
    load.Pushing(f);
    // Full configurations and diffs alternate, two of each in turn.
    ds::RoutingConfig cfg = config(k, f, k % 4 < 2 ? nullptr : &previous);
    ASSERT_TRUE(rig.Push(cfg, k % 3 == 0).ok()) << cfg.SHA << rig.Router().Output();
    load.Acknowledged();
    previous = std::move(f);
  }
  load.Stop();
  EXPECT_GT(load.Answers(), 40 * kPushes);
  EXPECT_EQ(load.Errors(), 0) << load.Failures();
}

TEST(SystemTest, BusRestartUnderLoadReconnectsWithoutDoubledSubscriptions) {
  auto rig = StartRig(3, false);
  ASSERT_NE(rig, nullptr);
  ASSERT_TRUE(rig->Push(rig->Config("b1", {{1, {kWWW}, {0, 1, 2}}})).ok());
  auto subs = rig->RouterSubscriptions();
  ASSERT_TRUE(subs.has_value());
  std::vector<std::string> before = subs.value_or(std::vector<std::string>{});
  std::sort(before.begin(), before.end());
  // The router's own subjects and one heartbeat subscription per agent, none twice.
  EXPECT_EQ(std::adjacent_find(before.begin(), before.end()), before.end());
  EXPECT_GE(before.size(), 13u + 3u);

  Load load(*rig, {0, 1, 2});
  ASSERT_TRUE(load.WaitMore(20));
  rig->Nats().Stop();
  // The live table keeps answering while the bus is down.
  ASSERT_TRUE(load.WaitMore(50));
  ASSERT_TRUE(rig->Nats().Restart().ok());
  ASSERT_TRUE(load.WaitMore(20));
  ASSERT_TRUE(SystemRig::WaitFor(
      [&] {
        auto now = rig->RouterSubscriptions();
        if (!now) {
          return false;
        }
        std::sort(now->begin(), now->end());
        return *now == before;
      },
      seconds(40)))
      << rig->Router().Output();
  // Subscriptions work again: a configuration pushed now is deployed and answers.
  ASSERT_TRUE(SystemRig::WaitFor([&] { return rig->Quorvex().Nats().IsConnected(); }, seconds(40)));
  ASSERT_TRUE(
      rig->Push(rig->Config("b2", {{1, {kWWW}, {0, 1, 2}}, {2, {"after.example.com"}, {2}}})).ok());
  EXPECT_TRUE(WaitAnswers(*rig, "after.example.com", 2));
  load.Stop();
  EXPECT_EQ(load.Errors(), 0) << load.FirstError();
  auto now = rig->RouterSubscriptions();
  ASSERT_TRUE(now.has_value());
  std::vector<std::string> after = now.value_or(std::vector<std::string>{});
  std::sort(after.begin(), after.end());
  EXPECT_EQ(std::adjacent_find(after.begin(), after.end()), after.end());
  EXPECT_EQ(after.size(), before.size());  // the new set's agent was subscribed already
}

// A gzip body that inflates to `inflated` zero bytes.
std::string GzipBomb(size_t inflated) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t done = 0; done < inflated; done += zeros.size()) {
    bool last = done + zeros.size() >= inflated;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

TEST(SystemTest, BadInputFromEveryPeerIsReportedAndServingContinues) {
  auto plugin = FakePlugin::Start();
  ASSERT_NE(plugin, nullptr);
  auto rig = StartRig(3, false);
  ASSERT_NE(rig, nullptr);
  SetSpec picked(2, {"plugin.example.com"}, {0, 1}, {"Plugin:5", "leastutilized"},
                 plugin->Address());
  ASSERT_TRUE(rig->Push(rig->Config("p1", {{1, {kWWW}, {0, 1, 2}}, picked})).ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig->SetUtilization(i, 10.0 * (i + 1)).ok());
  }
  ASSERT_TRUE(WaitAnswers(*rig, kWWW, 0));
  auto deploy = cnats::New("router", rig->BusName())->RouterDeploy();
  auto& bus = rig->Quorvex().Nats();

  struct Case {
    const char* peer;
    std::function<void()> inject;
    // What shows the router noticed: a line of its log (after `mark`, the length of its
    // output before the injection), or a report it sent.
    std::function<bool(size_t mark)> noticed;
  };
  // A heartbeat for which `pred` holds, asking for full reports until one comes.
  auto reported = [&](const std::function<bool(const ds::Heartbeat&)>& pred) {
    return SystemRig::WaitFor(
        [&] {
          (void)rig->Quorvex().RequestFullStatus(rig->BusName());
          return rig->Quorvex()
              .WaitForHeartbeat([&](const FakeQuorvex::Heartbeat& h) { return pred(h.hb); },
                                seconds(1))
              .has_value();
        },
        seconds(40));
  };
  auto logged = [&](std::string text) {
    return [&rig, text](size_t mark) {
      return SystemRig::WaitFor(
          [&] { return rig->Router().Output().find(text, mark) != std::string::npos; });
    };
  };
  const Case cases[] = {
      {"Quorvex: a deployment that is not JSON",
       [&] { ASSERT_TRUE(bus.PublishBody(deploy, "", "{\"agents\": [nope").ok()); },
       logged("could not unmarshal JSON for subject " + deploy)},
      {"Quorvex: a deployment whose members have the wrong kinds",
       [&] { ASSERT_TRUE(bus.PublishBody(deploy, "", R"({"routingSets": 7})").ok()); },
       logged("could not unmarshal JSON for subject " + deploy)},
      {"the bus: a gzip bomb (200 MiB of zeros) as a deployment",
       [&] { ASSERT_TRUE(bus.PublishBody(deploy, "", GzipBomb(200u << 20)).ok()); },
       logged("could not unmarshal JSON for subject " + deploy)},
      {"PowerDNS: a call that is not JSON",
       [&] {
         auto r = RawHTTP(rig->DNSPort(), PostRequest("/dns", "lookup www.example.com please"));
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r->status, 400);
       },
       logged("failed to unmarshal post body from PDNS")},
      {"a node: a health answer of garbage", [&] { rig->SetHealth(0, NodeHealth::Garbage); },
       [&](size_t) {
         return reported([](const ds::Heartbeat& hb) {
                  for (const auto& rh : hb.RoutingHealth) {
                    if (rh.AgentID == 1 && rh.LastError == "health JSON could not be parsed") {
                      return true;
                    }
                  }
                  return false;
                }) &&
                WaitAnswers(*rig, kWWW, 1);
       }},
      {"the plugin: a reply of malformed bytes",
       [&] {
         plugin->SetHandler([](const ::router::EndpointRequest&) {
           // A root offset pointing past the end, then bytes that are no table.
           return FakePluginReply{std::string("\x10\x00\x00\x00garbage", 11)};
         });
         // The rule falls back to least utilized (node 1 while node 0 answers garbage).
         const int64_t calls = plugin->Calls();
         EXPECT_TRUE(SystemRig::WaitFor([&] {
           return RedirectNode(*rig, "plugin.example.com") == 1 && plugin->Calls() > calls;
         }));
       },
       [&](size_t) {
         return reported([](const ds::Heartbeat& hb) {
           for (const auto& g : hb.GRPCHealth) {
             if (!g.LastReqError.empty()) {
               return true;
             }
           }
           return false;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const size_t mark = rig->Router().Output().size();
    c.inject();
    EXPECT_TRUE(c.noticed(mark)) << rig->Router().Output().substr(mark, 4000);
    // Still serving the deployed table, through both front ends.
    int expect = RedirectNode(*rig, kWWW);
    EXPECT_TRUE(expect == 0 || expect == 1) << expect;
    EXPECT_EQ(DNSNode(*rig, kWWW), expect);
  }
  // And still taking configurations.
  ASSERT_TRUE(rig->Push(rig->Config("p2", {{1, {kWWW}, {1, 2}}})).ok());
  EXPECT_TRUE(WaitAnswers(*rig, kWWW, 1));
  EXPECT_EQ(rig->Router().Wait(seconds(0)), -1);  // never exited
  plugin->Stop();
}

}  // namespace
}  // namespace helmix::testing
