// Route traces, rule validations and debug reports asked by Quorvex over request/reply on a
// real nats-server, answered by a running router: the trace's routing by exact and wildcard
// rules with the redirector's Location, a validation of every agent for every domain, and a
// trace answered while a slow validation still waits for its probes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cnats/subject.h"
#include "pkg/ds/codec.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/router_rig.h"

namespace helmix::testing {
namespace {

constexpr std::chrono::seconds kTimeout{20};

class BusRequests : public RouterRig {
 protected:
  cnats::SubjectGenerator Subjects() { return cnats::New("router", busName_).value(); }

  Result<ds::RouterTrace> Trace(const std::string& domain, const std::string& path) {
    ds::RouterTrace t;
    t.ClientIP = "127.0.0.1";
    t.DomainName = domain;
    t.Path = path;
    t.TraceID = "trace-" + domain;
    ds::RouterTrace out;
    Status st = quorvex_->Nats().Request(Subjects().RouterTrace(), t, &out,
                                         quorvex_->Nats().NewRespInbox(), kTimeout);
    if (!st.ok()) {
      return st.error();
    }
    return out;
  }

  Result<ds::List<ds::RoutingHealth>> Validate(const ds::RoutingSet& set) {
    ds::List<ds::RoutingHealth> out;
    Status st = quorvex_->Nats().Request(Subjects().RouterValidateRoutingRule(), set, &out,
                                         quorvex_->Nats().NewRespInbox(), kTimeout);
    if (!st.ok()) {
      return st.error();
    }
    return out;
  }
};

TEST_F(BusRequests, TraceValidateAndDebugOverRequestReply) {
  FakeCacheNode node;
  StartVerified();
  ds::RoutingConfig c =
      RigConfig("tr1", {1}, {{81, {"www.example.com", "*.w.example.com"}, {1}, {"leastutilized"}}},
                [&](int64_t) { return node.BaseURL() + "/"; });
  c.RoutingSets[0].Rule.HealthCheck.HealthCheckStartHealthy = true;
  c.RoutingSets[0].Rule.HealthCheck.HealthCheckPath = "/health";
  Push(c);

  struct Case {
    std::string domain, path;
    std::string error, location;
  } cases[] = {
      {"www.example.com", "/a/b?c=1", "", node.BaseURL() + "/www.example.com/a/b?c=1"},
      {"x.w.example.com", "/v", "", node.BaseURL() + "/x.w.example.com/v"},
      {"www.example.com", "", "", node.BaseURL() + "/www.example.com/"},
      {"nothing.example.com", "/", "Domain not configured on router.", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.domain + k.path);
    auto t = Trace(k.domain, k.path);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(t->TraceID, "trace-" + k.domain);
    EXPECT_EQ(t->RouterName, "r1");
    EXPECT_EQ(t->Error, k.error);
    EXPECT_EQ(t->Location, k.location);
    if (k.error.empty()) {
      EXPECT_EQ(t->AgentName, "101-node1");
      EXPECT_EQ(t->AgentID, 1);
      EXPECT_EQ(t->RedirectIPv4, "127.0.0.1");
    }
  }

  // Two agents (one answers 503) and three domains: six entries, agent by agent.
  FakeCacheNode down;
  FakeAnswer broken;
  broken.status = 503;
  down.SetAnswer(broken);
  ds::RoutingSet set = c.RoutingSets[0];
  set.Rule.HealthCheck.HealthCheckTimeout = ds::Duration{2'000'000'000};
  for (int i = 0; i < 2; ++i) {
    ds::Agent a;
    a.ID = 10 + i;
    a.Name = i == 0 ? "up" : "down";
    a.Config.BaseURL = (i == 0 ? node : down).BaseURL() + "/";
    set.ValidateAgents.push_back(a);
  }
  ds::Domain third;
  third.ID = 3;
  third.FQDN = "v3.example.com";
  set.Domains.push_back(third);
  auto v = Validate(set);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  ASSERT_EQ(v->size(), 6u);
  for (std::size_t i = 0; i < v->size(); ++i) {
    const ds::RoutingHealth& h = (*v)[i];
    EXPECT_EQ(h.AgentName, i < 3 ? "up" : "down") << i;
    EXPECT_EQ(h.DomainName, set.Domains[i % 3].FQDN) << i;
    EXPECT_EQ(h.Healthy, i < 3 ? 1 : 0) << i;
    EXPECT_EQ(h.RouterName, "r1");
    EXPECT_EQ(h.URL, (i < 3 ? node : down).BaseURL() + "/health") << i;
  }
  EXPECT_NE((*v)[3].LastError.find("StatusCode: 503"), std::string::npos) << (*v)[3].LastError;
  // A set without agents answers an empty list, not null.
  ds::RoutingSet none = c.RoutingSets[0];
  auto empty =
      quorvex_->Nats().RequestBody(Subjects().RouterValidateRoutingRule(), ds::ToJSON(none).value(),
                                   quorvex_->Nats().NewRespInbox(), kTimeout);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(empty->Data, "[]");

  // A validation waiting on a node that never answers does not hold up the bus: a trace asked
  // after it is answered first.
  FakeCacheNode hang;
  FakeAnswer never;
  never.hang = true;
  hang.SetAnswer(never);
  ds::RoutingSet slow = c.RoutingSets[0];
  // Long enough that the trace (milliseconds) is answered well before it; the test waits it out.
  slow.Rule.HealthCheck.HealthCheckTimeout = ds::Duration{3'000'000'000};
  ds::Agent h;
  h.ID = 20;
  h.Name = "hangs";
  h.Config.BaseURL = hang.BaseURL() + "/";
  slow.ValidateAgents.push_back(h);
  std::atomic<int> order{0};
  int validation_at = 0;
  std::thread validation([&] {
    auto r = Validate(slow);
    validation_at = ++order;
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Healthy, 0);
  });
  ASSERT_TRUE(hang.WaitForConnections(1));
  auto t = Trace("www.example.com", "/p");
  int trace_at = ++order;
  validation.join();
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_LT(trace_at, validation_at);

  // The debug report comes gzip-compressed; "monitoring" leaves the routing parts out.
  for (const std::string kind : {"all", "monitoring"}) {
    ds::RouterDebug d;
    Status st = quorvex_->Nats().Request(Subjects().RouterDebug(), kind, &d,
                                         quorvex_->Nats().NewRespInbox(), kTimeout);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(d.Name, "r1");
    EXPECT_EQ(d.QuorvexUID, kRigUID);
    EXPECT_TRUE(d.Debug.NatsConnected);
    EXPECT_EQ(d.Endpoints.IsNull(), kind == "monitoring") << kind;
    if (kind == "all") {
      EXPECT_NE(d.Endpoints.text.find("101-node1"), std::string::npos) << d.Endpoints.text;
      EXPECT_NE(d.RoutingRules.text.find("*.w.example.com"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace helmix::testing
