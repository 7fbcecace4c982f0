/*
 * Tests the router's DNS front end both end to end and piece by piece. A suite-wide fixture builds
 * a routing table by hand over five probed endpoints and serves the DNSRouter backend over HTTP.
 * It then starts a PowerDNS server whose remote backend posts to that server, and a second
 * PowerDNS that serves a zone used as the upstream resolver. Fixture tests query with dig and
 * compare the reply status and normalized, sorted answer lines, or post backend calls straight to
 * the HTTP server. Other tests check the encoders SOAAnswer, AppendDNSRecords, WireSeconds and
 * ScopeMask without any server. Fixture state is static and shared by all its tests, so a test
 * that deploys ACME values undeploys them before it returns.
 */
#include "src/router/frontend/dnsrouter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "pkg/cidr/cidr.h"
#include "src/router/engine/rule.h"
#include "src/router/outbound/hostlookup.h"
#include "tests/testing/dns_options.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_frontend_host.h"
#include "tests/testing/pdns.h"
#include "tests/testing/raw_http.h"

namespace helmix::reqrouter {
namespace {

using testing::Dig;
using testing::FakeCacheNode;
using testing::FakeFrontEndHost;
using testing::PowerDNS;

// dig's answer lines "name ttl IN type content" without the header and comments.
std::vector<std::string> Answers(const std::string& out) {
  // Collects every line of dig's answer section, normalized, and sorts them so that the comparison
  // does not depend on the order in which the server returned the records.
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  bool in_answer = false;
  while (std::getline(in, line)) {
    // A later answer section header starts collecting again, so the lines of every answer section
    // end up in one list.
    if (line.starts_with(";; ANSWER SECTION:")) {
      in_answer = true;
      continue;
    }
    // The section ends at a blank line or at the next ";;" header, so the header lines themselves
    // are never collected.
    if (in_answer && (line.empty() || line.starts_with(";;"))) {
      in_answer = false;
      continue;
    }
    if (in_answer) {
      // Tabs and runs of blanks as one blank.
      std::string norm;
      for (char c : line) {
        if (c == '\t' || c == ' ') {
          if (!norm.empty() && norm.back() != ' ') {
            norm.push_back(' ');
          }
        } else {
          norm.push_back(c);
        }
      }
      lines.push_back(norm);
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Gives the rcode word from the header line, e.g. "... opcode: QUERY, status: NOERROR, id: 1"
// gives "NOERROR", and "" when dig printed no header (DigOut gives "" on failure).
std::string Status(const std::string& out) {
  std::size_t at = out.find("status: ");
  if (at == std::string::npos) {
    return "";
  }
  // 8 is the length of "status: ". If no comma follows, find returns npos, the length wraps to a
  // huge value, and substr takes the rest of the text.
  return out.substr(at + 8, out.find(',', at) - at - 8);
}

// Every rule in the suite gets 4 replies, a 90.9 s TTL and one name server; the expected answers
// below depend on all three.
std::shared_ptr<Rule> MakeRule(const std::string& fqdn, int64_t id, bool dns,
                               std::vector<EndpointPtr> eps) {
  auto r = testing::MakeTestRule(fqdn, id, dns, true, std::move(eps));
  r->RoutingRules.DNSNoOfReplies = 4;
  // In nanoseconds, so 90900000000 ns is 90.9 s, and the records carry the truncated 90.
  r->RoutingRules.DNSRecordTTL = ds::Duration(90900000000LL);  // 90.9 s
  r->NameServers = {"ns1.example.net."};
  return r;
}

class DNSRouterTest : public ::testing::Test {
 protected:
  // Order matters here: the endpoints must be healthy before the table is built, the resolver must
  // point at the upstream before the router exists, and PowerDNS can start only once the HTTP
  // server's port is known.
  static void SetUpTestSuite() {
    node_ = new FakeCacheNode();
    host_ = new FakeFrontEndHost();
    const std::vector<std::string> fqdns = {"www.example.com", "cname.example.com",
                                            "parent.example.com", "six.example.com",
                                            "*.off.example.com"};
    // Every endpoint reports to the fake cache node; v4 and v6 are comma-separated address lists,
    // and cname is an alternative to any address.
    auto cfg = [](std::string v4, std::string v6, std::string cname) {
      ds::AgentConfig c;
      c.BaseURL = node_->BaseURL();
      c.IPv4 = std::move(v4);
      c.IPv6 = std::move(v6);
      c.CNAME = std::move(cname);
      return c;
    };
    // e2's second address is written in IPv4-mapped IPv6 form, e4 offers only a CNAME, and e5
    // alone has IPv6 addresses; the cases in AnswersThroughPowerDNS rely on these differences.
    eps_ = new std::vector<EndpointPtr>{
        testing::ProbedEndpoint("e1", 11, cfg("192.0.2.11,192.0.2.12", "", ""), fqdns,
                                &host_->owner),
        testing::ProbedEndpoint("e2", 12, cfg("192.0.2.21,::ffff:192.0.2.22", "", ""), fqdns,
                                &host_->owner),
        testing::ProbedEndpoint("e3", 13, cfg("192.0.2.31,192.0.2.32", "", ""), fqdns,
                                &host_->owner),
        testing::ProbedEndpoint("e4", 14, cfg("", "", "edge.cdn.example.net."), fqdns,
                                &host_->owner),
        testing::ProbedEndpoint("e5", 15, cfg("192.0.2.51", "2001:db8::51,2001:db8::52", ""), fqdns,
                                &host_->owner),
    };
    auto& e = *eps_;
    // An ASSERT in this static function only returns from it; the failure is still recorded and is
    // shown by TearDownTestSuite's log dump.
    for (const auto& f : fqdns) {
      ASSERT_TRUE(testing::WaitHealthy(e, f)) << f;
    }
    auto t = std::make_shared<Routing>();
    auto www = MakeRule("www.example.com", 1, true, {e[0], e[1], e[2]});
    // A /24 client subnet is answered with scope /28, as ClientSubnetScopeRaisedToTheRuleMinimum
    // checks.
    www->RoutingRules.IPv4MinMask = 28;
    t->rules["www.example.com"] = www;
    // e4's CNAME sits between two address endpoints, and the answer holds that CNAME alone.
    t->rules["cname.example.com"] = MakeRule("cname.example.com", 2, true, {e[0], e[3], e[1]});
    t->rules["parent.example.com"] = MakeRule("parent.example.com", 3, true, {e[0]});
    t->rules["six.example.com"] = MakeRule("six.example.com", 4, true, {e[4]});
    // The exact rule, with DNS off, shadows the wildcard for off.example.com itself, which is
    // REFUSED, while x.off.example.com is answered through rule 7.
    t->rules["off.example.com"] = MakeRule("off.example.com", 5, false, {e[0]});
    // A rule without endpoints; its lookup answers {"result": false}.
    t->rules["none.example.com"] = MakeRule("none.example.com", 6, true, {});
    t->wildcardRules["off.example.com"] = MakeRule("*.off.example.com", 7, true, {e[0]});
    // Rejects: every client of these names (a CIDR decision over all addresses).
    auto all = std::make_shared<cidr::Storage>();
    // Both default routes together make every IPv4 and IPv6 client fall inside the reject
    // decision.
    ASSERT_TRUE(all->Insert("0.0.0.0/0").ok());
    ASSERT_TRUE(all->Insert("::/0").ok());
    auto reject = [&](const std::string& fqdn, int64_t id, ds::RejectRoute rr) {
      auto r = MakeRule(fqdn, id, true, {e[0]});
      rr.ID = id;
      rr.DecisionType = ds::RoutingTypeIdentifier::CIDR;
      // The route's decision ID is the same key under which the all-address storage is registered
      // on the next line, which is how the decision finds it.
      rr.DecisionID = 50;
      r->CIDR.Storage[50] = all;
      testing::AddTestReject(*r, rr);
      t->rules[fqdn] = r;
    };
    ds::RejectRoute answers;
    answers.DNSRespIPv4s = {"192.0.2.99"};
    answers.DNSRespIPv6s = {"2001:db8::99"};
    reject("rejected.example.com", 20, answers);
    ds::RejectRoute cname_only;
    cname_only.DNSRespCNAME = "blocked.example.net.";
    reject("rejcname.example.com", 21, cname_only);
    // With no answer configured, the reject gives NOERROR with an empty answer.
    ds::RejectRoute silent;  // no configured answer
    reject("rejsilent.example.com", 22, silent);
    ds::RejectRoute reject_all;
    // Even with an IPv4 answer configured, DNSRejectAll makes the answer empty.
    reject_all.DNSRejectAll = true;
    reject_all.DNSRespIPv4s = {"192.0.2.98"};
    reject("rejall.example.com", 23, reject_all);
    // Upstream validations of up.example: TXT values looked up under the bind zone below.
    t->upstream["up.example"] = {"_acme-challenge.v.up.test", "_acme-challenge.none.up.test"};
    // The table holds upstream validation names for up.example: one name exists in the zone below
    // and the other does not, so its look-up fails and gives nothing.
    host_->SetTable(t);
    // Domains 1 and 3 and endpoints 11 to 13 get counters; BackendCallsTable reads domain 3 and
    // endpoint 11.
    host_->stats.Init("test", {{"www.example.com", 1}, {"parent.example.com", 3}}, {11, 12, 13});
    PowerDNS::Options uo;
    // The zone's three TXT values differ in their characters; only "good_value-1" reaches the
    // answers in ACMEChallengeTXTFromUpstreamAndStore.
    uo.zones = {{"up.test.", R"($ORIGIN up.test.
@ 3600 IN SOA ns1.up.test. host.up.test. 1 3600 600 86400 60
@ 3600 IN NS ns1.up.test.
_acme-challenge.v IN TXT "good_value-1"
_acme-challenge.v IN TXT "bad value"
_acme-challenge.v IN TXT "with=sign"
)"}};
    auto up = PowerDNS::Start(uo);
    ASSERT_TRUE(up.ok()) << up.error().Text();
    upstream_ = up->release();
    // The router is created after this call, so its upstream look-ups go to this server.
    SetResolverServers("127.0.0.1:" + std::to_string(upstream_->Port()));

    loops_ = new httpserver::Loops(2);
    router_ = new DNSRouter(*host_, testing::DefaultDNSOptions());
    httpserver::Options o;
    o.address = "127.0.0.1:0";
    o.body_limit = 64 << 10;
    // The handler reaches the router through the static pointer, so the router must outlive the
    // serving loops.
    o.handler = [](httpserver::Exchange& ex) { router_->Handle(ex); };
    auto srv = httpserver::Server::Listen(std::move(o), *loops_);
    ASSERT_TRUE(srv.ok()) << srv.error().Text();
    server_ = srv->release();
    server_->Serve();
    PowerDNS::Options po;
    // The same /dns path is used by the direct posts of the tests below.
    po.remoteURL = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/dns";
    auto p = PowerDNS::Start(po);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pdns_ = p->release();
  }
  // Teardown runs in reverse dependency order: PowerDNS goes before the HTTP server it calls, the
  // loops stop before the router their handler uses is deleted, and the endpoints stop before the
  // host whose owner they were given.
  static void TearDownTestSuite() {
    SetResolverServers("");
    delete upstream_;
    // The PowerDNS log is printed when any test failed, or when HELMIX_PDNS_LOG is set.
    if (::testing::Test::HasFailure() || getenv("HELMIX_PDNS_LOG") != nullptr) {
      std::cerr << "pdns_server log:\n" << pdns_->Log();
    }
    delete pdns_;
    server_->Stop();
    delete server_;
    loops_->Stop();
    delete loops_;
    delete router_;
    for (auto& ep : *eps_) {
      ep->Stop();
    }
    delete eps_;
    delete host_;
    delete node_;
  }

  // A dig failure is recorded as a non-fatal failure and yields "", so the test's later status and
  // answer checks fail with the query in their message.
  static std::string DigOut(const std::vector<std::string>& args) {
    auto out = Dig(pdns_->Port(), args);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Text());
    return out.ok() ? *out : "";
  }

  static FakeCacheNode* node_;
  static FakeFrontEndHost* host_;
  static std::vector<EndpointPtr>* eps_;
  static httpserver::Loops* loops_;
  static DNSRouter* router_;
  static httpserver::Server* server_;
  static PowerDNS* pdns_;
  static PowerDNS* upstream_;
};
FakeCacheNode* DNSRouterTest::node_ = nullptr;
FakeFrontEndHost* DNSRouterTest::host_ = nullptr;
std::vector<EndpointPtr>* DNSRouterTest::eps_ = nullptr;
httpserver::Loops* DNSRouterTest::loops_ = nullptr;
DNSRouter* DNSRouterTest::router_ = nullptr;
httpserver::Server* DNSRouterTest::server_ = nullptr;
PowerDNS* DNSRouterTest::pdns_ = nullptr;
PowerDNS* DNSRouterTest::upstream_ = nullptr;

// The SOA answer byte for byte: the serial clamped to 32 bits, durations in whole seconds, the
// name written as a JSON string.
TEST(SOAAnswerTest, Bytes) {
  // soaRetry of 3600900 ms is written as 3600 s, and the negative soaMinimum is written as 0, as
  // the tail shows.
  DNSOptions o;
  o.soaMasterNS = "ns1.example.net.";
  o.soaContact = "hostmaster.example.net.";
  o.soaTTL = std::chrono::seconds(60);
  o.soaRefresh = std::chrono::seconds(14400);
  o.soaRetry = std::chrono::milliseconds(3600900);
  o.soaExpire = std::chrono::seconds(604800);
  o.soaMinimum = std::chrono::seconds(-5);
  const std::string head = R"({"result":[{"qtype":"SOA","qname":)";
  const std::string tail = R"( 14400 3600 604800 0","ttl":60,"zone-id":-1}]})";
  struct Case {
    std::string_view qname;
    int64_t now;
    std::string want;
  } cases[] = {
      {"www.example.com.", 1700000000,
       head + R"("www.example.com.","content":"ns1.example.net. hostmaster.example.net. )" +
           "1700000000" + tail},
      {"a\"b.", -1,
       head + R"("a\"b.","content":"ns1.example.net. hostmaster.example.net. 0)" + tail},
      {"x.", 5000000000,
       head + R"("x.","content":"ns1.example.net. hostmaster.example.net. 4294967295)" + tail},
  };
  // The serial is `now` clamped to 0..4294967295: -1 gives 0, 5000000000 gives 4294967295, and the
  // quote in a"b. is escaped as \".
  for (const Case& c : cases) {
    EXPECT_EQ(SOAAnswer(c.qname, c.now, o), c.want) << c.qname;
  }
}

TEST_F(DNSRouterTest, AnswersThroughPowerDNS) {
  // The status and answers of each query through PowerDNS; answers are compared as sorted lists
  // because Answers sorts them.
  struct Case {
    std::vector<std::string> query;
    std::string status;
    std::vector<std::string> answers;  // sorted
  } cases[] = {
      // Round robin by rank: the first address of each endpoint, then the second of the first;
      // the mapped address goes out as a dotted quad; TTL 90.9 s is 90.
      {{"WWW.Example.COM.", "A"},
       "NOERROR",
       {"WWW.Example.COM. 90 IN A 192.0.2.11", "WWW.Example.COM. 90 IN A 192.0.2.12",
        "WWW.Example.COM. 90 IN A 192.0.2.21", "WWW.Example.COM. 90 IN A 192.0.2.31"}},
      {{"six.example.com", "AAAA"},
       "NOERROR",
       {"six.example.com. 90 IN AAAA 2001:db8::51", "six.example.com. 90 IN AAAA 2001:db8::52"}},
      // One endpoint with a CNAME among others: that CNAME alone.
      {{"cname.example.com", "A"},
       "NOERROR",
       {"cname.example.com. 90 IN CNAME edge.cdn.example.net."}},
      {{"www.example.com", "NS"}, "NOERROR", {"www.example.com. 3600 IN NS ns1.example.net."}},
      // Below a routed name: the ancestor's NS records only, so no address.
      {{"a.b.parent.example.com", "A"}, "NOERROR", {}},
      {{"a.b.parent.example.com", "NS"},
       "NOERROR",
       {"a.b.parent.example.com. 3600 IN NS ns1.example.net."}},
      // An exact rule with DNS off hides the wildcard: no zone at all.
      {{"off.example.com", "A"}, "REFUSED", {}},
      {{"x.off.example.com", "A"},
       "NOERROR",
       {"x.off.example.com. 90 IN A 192.0.2.11", "x.off.example.com. 90 IN A 192.0.2.12"}},
      {{"nothing.example.org", "A"}, "REFUSED", {}},
      // Rejects: the configured answer (addresses with the TTL, the CNAME), or nothing.
      {{"rejected.example.com", "A"}, "NOERROR", {"rejected.example.com. 90 IN A 192.0.2.99"}},
      {{"rejected.example.com", "AAAA"},
       "NOERROR",
       {"rejected.example.com. 90 IN AAAA 2001:db8::99"}},
      {{"rejcname.example.com", "A"},
       "NOERROR",
       {"rejcname.example.com. 90 IN CNAME blocked.example.net."}},
      {{"rejsilent.example.com", "A"}, "NOERROR", {}},
      {{"rejall.example.com", "A"}, "NOERROR", {}},
      // The router's own name: NS.
      {{"router.example.net", "NS"},
       "NOERROR",
       {"router.example.net. 3600 IN NS router.example.net."}},
  };
  // The failure message carries the queried name and the whole dig output.
  for (const auto& c : cases) {
    std::string out = DigOut(c.query);
    EXPECT_EQ(Status(out), c.status) << c.query[0] << "\n" << out;
    EXPECT_EQ(Answers(out), c.answers) << c.query[0] << "\n" << out;
  }
  // The SOA comes from the router's default options, not from the SOAAnswerTest options: TTL 60,
  // minimum 300, and the router's own name as master.
  std::string soa = DigOut({"www.example.com", "SOA"});
  auto a = Answers(soa);
  ASSERT_EQ(a.size(), 1u) << soa;
  EXPECT_TRUE(
      a[0].starts_with("www.example.com. 60 IN SOA router.example.net. "
                       "hostmaster.corvane-helmix.invalid. "))
      << a[0];
  EXPECT_TRUE(a[0].ends_with(" 14400 3600 604800 300")) << a[0];
}

TEST_F(DNSRouterTest, ClientSubnetScopeRaisedToTheRuleMinimum) {
  std::string out = DigOut({"www.example.com", "A", "+subnet=198.51.100.0/24"});
  EXPECT_NE(out.find("CLIENT-SUBNET: 198.51.100.0/24/28"), std::string::npos) << out;
  EXPECT_EQ(Answers(out).size(), 4u) << out;
}

TEST_F(DNSRouterTest, ACMEChallengeTXTFromTheStore) {
  ds::ACMEChallengeSolution s;
  s.Domain = "_acme-challenge.Secure.example.org";
  s.Solution = "tok-en_1";
  host_->acme.Deploy(s);
  // The solution was deployed under a mixed-case name, and the lower-case query still finds it;
  // challenge TXT records carry TTL 5.
  std::string out = DigOut({"_acme-challenge.secure.example.org", "TXT"});
  EXPECT_EQ(Status(out), "NOERROR") << out;
  EXPECT_EQ(Answers(out),
            (std::vector<std::string>{"_acme-challenge.secure.example.org. 5 IN TXT \"tok-en_1\""}))
      << out;
  // The zone of a pending challenge answers NS and SOA although no rule routes it.
  out = DigOut({"secure.example.org", "NS"});
  EXPECT_EQ(Answers(out),
            (std::vector<std::string>{"secure.example.org. 3600 IN NS router.example.net."}))
      << out;
  host_->acme.Undeploy(s);
  // Once the value is undeployed, no rule routes secure.example.org, so the zone is refused.
  out = DigOut({"_acme-challenge.secure.example.org", "TXT"});
  EXPECT_EQ(Status(out), "REFUSED") << out;
}

// However many values Quorvex deploys, their answer fits one DNS message: PowerDNS sends it
// (over TCP) instead of failing the query.
TEST_F(DNSRouterTest, ACMEChallengeValuesFitOneAnswer) {
  const std::string domain = "_acme-challenge.many.example.org";
  // The decimal index padded with 'v' to 43 bytes, e.g. 7 gives "7" followed by 42 'v'.
  auto value = [](int i) {
    std::string v = std::to_string(i);
    return v + std::string(43 - v.size(), 'v');
  };
  constexpr int kDeployed = 10003;
  for (int i = 0; i < kDeployed; i++) {
    ds::ACMEChallengeSolution s;
    s.Domain = domain;
    s.Solution = value(i);
    host_->acme.Deploy(s);
  }
  // The store's kept values, which may be fewer than those deployed; the answer must hold exactly
  // these, and the newest value must be among them.
  std::optional<std::vector<std::string>> kept = host_->acme.Values(domain);
  ASSERT_TRUE(kept.has_value());
  // +tcp takes the large answer in one message instead of a truncated UDP reply.
  std::string out = DigOut({domain, "TXT", "+tcp"});
  EXPECT_EQ(Status(out), "NOERROR") << out.substr(0, 2000);
  EXPECT_EQ(Answers(out).size(), kept->size()) << out.substr(0, 2000);
  EXPECT_EQ(kept->back(), value(kDeployed - 1));
  // Undeploys the kept values so that the shared store is empty for later tests.
  for (const std::string& v : *kept) {
    ds::ACMEChallengeSolution s;
    s.Domain = domain;
    s.Solution = v;
    host_->acme.Undeploy(s);
  }
}

TEST_F(DNSRouterTest, ACMEChallengeTXTFromUpstreamAndStore) {
  ds::ACMEChallengeSolution s;
  s.Domain = "_acme-challenge.up.example";
  // "stored value" holds a blank, yet it is answered, unlike the upstream "bad value".
  s.Solution = "stored value";  // stored values are answered whatever they hold
  host_->acme.Deploy(s);
  // Upstream values first (only those matching the pattern; a failed look-up gives nothing),
  // then the stored ones, then the router's NS.
  auto r = testing::RawHTTP(
      server_->Port(),
      testing::PostRequest(
          "/dns",
          R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"_acme-challenge.Up.example.","remote":"10.0.0.1"}})"));
  // The ANY look-up echoes the mixed-case qname as sent and orders the records: upstream TXT,
  // stored TXT, then the router's NS.
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(
      r->body,
      R"({"result":[{"qtype":"TXT","qname":"_acme-challenge.Up.example.","content":"good_value-1","ttl":5},)"
      R"({"qtype":"TXT","qname":"_acme-challenge.Up.example.","content":"stored value","ttl":5},)"
      R"({"qtype":"NS","qname":"_acme-challenge.Up.example.","content":"router.example.net.","ttl":3600}]})");
  // Through dig a TXT query gets only the two TXT records, without the NS.
  std::string out = DigOut({"_acme-challenge.up.example", "TXT"});
  EXPECT_EQ(Answers(out),
            (std::vector<std::string>{"_acme-challenge.up.example. 5 IN TXT \"good_value-1\"",
                                      "_acme-challenge.up.example. 5 IN TXT \"stored value\""}))
      << out;
  host_->acme.Undeploy(s);
}

// Calls straight to the backend, as PowerDNS posts them.
TEST_F(DNSRouterTest, BackendCallsTable) {
  // Each body is posted to /dns exactly as PowerDNS would post it, bypassing DNS.
  struct Case {
    std::string body;
    std::string want;  // the whole answer body, or a prefix ending in "*"
  } cases[] = {
      {"not json", "failed to unmarshal post body"},
      {R"({"method":"getAllDomainMetadata","parameters":{"name":"x."}})",
       R"({"result": {"PRESIGNED":["0"]}})"},
      {R"({"method":"initialize","parameters":{"path":"/x","timeout":"2000"}})",
       R"({"result": false})"},
      {R"({"method":"list","parameters":{"zonename":"x.","domain_id":-1}})",
       R"({"result": false})"},
      {R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"Www.Example.com.","remote":"127.0.0.1","local":"0.0.0.0","real-remote":"192.0.2.0/24","zone-id":-1}})",
       R"({"result":[{"qtype":"A","qname":"Www.Example.com.","content":"192.0.2.11","ttl":90,"scopeMask":28},*)"},
      {R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"www.example.com","remote":"10.1.2.3","local":"0.0.0.0","real-remote":"","zone-id":-1}})",
       R"({"result":[{"qtype":"A","qname":"www.example.com","content":"192.0.2.11","ttl":90},*)"},
      // Every trailing dot is dropped for the look-up, and the answer repeats the name as sent.
      {R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"www.example.com..","remote":"10.1.2.3"}})",
       R"({"result":[{"qtype":"A","qname":"www.example.com..","content":"192.0.2.11","ttl":90},*)"},
      {R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"a.parent.example.com...","remote":"10.0.0.1"}})",
       R"({"result":[{"qtype":"NS","qname":"a.parent.example.com...","content":"ns1.example.net.","ttl":3600}]})"},
      {R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"www.example.com.","remote":"x","real-remote":"bad/99"}})",
       R"({"result": false})"},
      {R"({"method":"lookup","parameters":{"qtype":"A","qname":"www.example.com."}})",
       R"({"result": false})"},
      {R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"none.example.com.","remote":"10.0.0.1"}})",
       R"({"result": false})"},
      {R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"a.parent.example.com.","remote":"10.0.0.1"}})",
       R"({"result":[{"qtype":"NS","qname":"a.parent.example.com.","content":"ns1.example.net.","ttl":3600}]})"},
      {R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"router.example.net.","remote":"10.0.0.1"}})",
       R"({"result":[{"qtype":"NS","qname":"router.example.net.","content":"router.example.net.","ttl":3600}]})"},
      {R"({"method":"lookup","parameters":{"qtype":"SOA","qname":"unknown.example.","remote":"10.0.0.1"}})",
       R"({"result": false})"},
  };
  for (const auto& c : cases) {
    auto resp = testing::RawHTTP(server_->Port(), testing::PostRequest("/dns", c.body));
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    // The trailing '*' is dropped and only the prefix is compared, since the remaining records
    // follow the round robin.
    if (c.want.ends_with("*")) {
      EXPECT_EQ(resp->body.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1))
          << c.body;
    } else {
      EXPECT_EQ(resp->body, c.want) << c.body;
    }
  }
  // Counters: an ancestor's NS-only answer is a failed request of the parent's domain.
  EXPECT_GE(host_->stats.Domain(3).value_or(routerstats::Counts{})[routerstats::Router_ReqFail], 1);
  EXPECT_GE(host_->stats.Global(routerstats::Router_DNSFail), 1);
  EXPECT_GE(
      host_->stats.Endpoint(11).value_or(routerstats::Counts{})[routerstats::Router_DNSSuccess], 1);
}

// How PowerDNS takes an empty result list: null fails the query (SERVFAIL, "No 'result' field"),
// [] is an empty answer. The backend writes [].
TEST(DNSEmptyResultTest, NullAndEmptyListThroughPowerDNS) {
  // The backend's own encoding of an empty list, i.e. {"result":[]}, which must give NOERROR where
  // null gives SERVFAIL.
  std::string ours;
  AppendDNSRecords(ours, {});
  struct {
    std::string empty, status;
  } cases[] = {{R"({"result":null})", "SERVFAIL"}, {ours, "NOERROR"}};
  for (const auto& c : cases) {
    // A view into cases, which lives for the whole loop, so the handler's copy of it stays valid.
    std::string_view empty = c.empty;
    // Each case gets a fresh server and PowerDNS, so nothing from the first case's queries is left
    // in the second.
    httpserver::Loops loops(1);
    httpserver::Options o;
    o.address = "127.0.0.1:0";
    o.handler = [empty](httpserver::Exchange& ex) {
      DNSReq req;
      ASSERT_TRUE(FromJSON(ex.Req().Body(), req).ok());
      if (req.Method == "lookup" && req.Parameters.Qname == "empty.test.") {
        // An SOA for empty.test. makes PowerDNS treat it as a zone, so the A query reaches the
        // empty result.
        if (req.Parameters.Qtype == "SOA") {
          ex.Res().SetBody(SOAAnswer(req.Parameters.Qname, 1, testing::DefaultDNSOptions()));
        } else {
          ex.Res().SetBody(empty);
        }
        return;
      }
      // Any other call answers false.
      ex.Res().SetBody(kDNSFalse);
    };
    auto srv = httpserver::Server::Listen(std::move(o), loops);
    ASSERT_TRUE(srv.ok());
    (*srv)->Serve();
    PowerDNS::Options po;
    po.remoteURL = "http://127.0.0.1:" + std::to_string((*srv)->Port()) + "/dns";
    auto p = PowerDNS::Start(po);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto out = Dig((*p)->Port(), {"empty.test", "A"});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(Status(*out), c.status) << empty << "\n" << *out << (*p)->Log();
    (*p)->Stop();
    (*srv)->Stop();
    // The loops stop only after PowerDNS and the server have stopped.
    loops.Stop();
  }
}

TEST(DNSRecordsTest, EncodingClampsAndMasks) {
  std::string out;
  AppendDNSRecords(out, {});
  EXPECT_EQ(out, R"({"result":[]})");
  out.clear();
  // scopeMask is written only when nonzero, and quotes and backslashes in the name and content are
  // escaped.
  AppendDNSRecords(out, {{"TXT", "Q.\"x", "a\"b\\", 5, 0}, {"A", "q.", "1.2.3.4", 7, 24}});
  EXPECT_EQ(out, R"({"result":[{"qtype":"TXT","qname":"Q.\"x","content":"a\"b\\","ttl":5},)"
                 R"({"qtype":"A","qname":"q.","content":"1.2.3.4","ttl":7,"scopeMask":24}]})");
  struct {
    int64_t ns, want;
  } secs[] = {{90900000000LL, 90}, {-5, 0}, {-5000000000LL, 0}, {INT64_MAX, 2147483647}};
  // Nanoseconds are truncated to whole seconds, e.g. 90.9 s gives 90; negatives give 0, and the
  // result is capped at 2147483647.
  for (const auto& c : secs) {
    EXPECT_EQ(WireSeconds(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
  }
  struct {
    std::string rr;
    int64_t v4min, v6min;
    int want;
  } masks[] = {
      {"192.0.2.0/24", 28, 0, 28},
      {"192.0.2.0/24", 16, 0, 24},
      {"", 28, 0, 0},
      {"2001:db8::/56", 0, 64, 64},
      {"2001:db8::/64", 0, 200, 128},
      {"192.0.2.0/24", 99, 0, 32},
      {"::ffff:192.0.2.0/120", 0, 0, 24},
      {"::ffff:192.0.2.0/120", 28, 64, 28},
      {"192.0.2.0/33", 0, 0, 0},
      {"junk", 0, 0, 0},
  };
  // The scope is the larger of the request prefix and the family minimum, capped at the family
  // width: /24 with minimum 16 gives 24, with 99 gives 32, and a v6 minimum of 200 gives 128. The
  // mapped /120 counts as IPv4 /24 and takes the v4 minimum of 28. Empty, /33 and junk give 0.
  for (const auto& c : masks) {
    EXPECT_EQ(ScopeMask(c.rr, c.v4min, c.v6min), c.want) << c.rr;
  }
}

}  // namespace
}  // namespace helmix::reqrouter
