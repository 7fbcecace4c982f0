/*
 * Tests for Rule and its helpers: the lookup-order parser, the Retry-After text, the endpoint
 * sorts and removals, the publication checks of debug builds, the hand-over of history and plugin
 * clients from a rule to its successor, the external probes, the prepared headers and reject
 * entries, the debug JSON and wildcardRule. Most tests build the rule through RuleRig, whose Start
 * takes the lookup-order entries and optionally the reject routes. A successor is built in the
 * order the code needs: Inherit from the predecessor, then Start, then take and stop what was
 * retired.
 */
#include "src/router/engine/rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "pkg/helpers/check.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/history.h"
#include "src/router/engine/routing.h"
#include "src/router/plugin/grpc.h"
#include "tests/testing/fake_endpoint_owner.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/rule_rig.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace helmix::reqrouter {
namespace {

[[maybe_unused]] ::testing::Environment* const kLoggerEnv =
    ::testing::AddGlobalTestEnvironment(new helmix::testing::LoggerEnvironment);

using helmix::testing::RuleRig;
using ID = ds::RoutingTypeIdentifier;

// Kind words match without regard to case and keep their configured text as DisplayName. In the
// expected list "ASN:x" and the out-of-range Score ID are skipped with logged errors, "Nearest"
// and "Reject:" leave no entry, "TAGS:+4" parses to 4, and "cidr:-3:9" yields -3, so text after a
// second colon is not read as the ID.
TEST(LookupOrder, Parser) {
  auto& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  auto got = createLookupOrderDetails(
      {"GeoIP", "Plugin:7", "ASN:x", "Nearest", "cidr:-3:9", "TAGS:+4", "history",
       "Reject:", "Score:99999999999999999999", "RegExp:12", "LeastUtilized"});
  std::vector<RoutingDetail> want = {
      {ID::GeoIP, "geoip", 0, "GeoIP"},
      {ID::Plugin, "plugin", 7, "Plugin:7"},
      {ID::CIDR, "cidr", -3, "cidr:-3:9"},
      {ID::Tags, "tags", 4, "TAGS:+4"},
      {ID::History, "history", 0, "history"},
      {ID::RegExp, "regexp", 12, "RegExp:12"},
      {ID::LeastUtilized, "leastutilized", 0, "LeastUtilized"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(logs.WaitFor("failed to parse x as an ID").has_value());
  EXPECT_TRUE(logs.WaitFor("failed to parse 99999999999999999999 as an ID").has_value());
  EXPECT_TRUE(createLookupOrderDetails({}).empty());
}

TEST(Rule, RetryAfterText) {
  struct Row {
    int64_t ns;
    const char* want;
  };
  // Durations are in nanoseconds: 1'500'000'000 ns is 1.5 s, and 10^15 ns is 10^6 s, whose
  // shortest form is "1e+06".
  for (const Row& r : std::vector<Row>{{30'000'000'000, "30"},
                                       {1'500'000'000, "1.5"},
                                       {0, "0"},
                                       {120'000'000'000, "120"},
                                       {1'000'000'000'000'000, "1e+06"},
                                       {250'000'000, "0.25"}}) {
    EXPECT_EQ(RetryAfter(ds::Duration(r.ns)), r.want) << r.ns;
  }
}

// mbps is 10 minus the ID, so utilization runs s1 9, s2 8, s3 7, s4 6 and Endpoints sorts s4 to
// s1; scores pair s2 with s4 at 9 and s1 with s3 at 5.
TEST(Rule, SortsByUtilizationAndScore) {
  RuleRig rig;
  for (auto [id, score] : std::vector<std::pair<int, double>>{{1, 5}, {2, 9}, {3, 5}, {4, 9}}) {
    rig.Add({.id = id, .name = "s" + std::to_string(id), .mbps = double(10 - id), .score = score});
  }
  rig.Start({"Score"});
  EXPECT_EQ(rig.Names(rig.rule->Endpoints), (std::vector<std::string>{"s4", "s3", "s2", "s1"}));
  // 9s first, then 5s; each pair comes in both orders over many sorts.
  std::set<std::vector<std::string>> seen;
  for (int i = 0; i < 200; ++i) {
    rig.rule->SortEndpoints();
    auto names = rig.Names(rig.rule->ScoreEndpoints);
    std::set<std::string> top(names.begin(), names.begin() + 2);
    std::set<std::string> bottom(names.begin() + 2, names.end());
    ASSERT_EQ(top, (std::set<std::string>{"s2", "s4"}));
    ASSERT_EQ(bottom, (std::set<std::string>{"s1", "s3"}));
    seen.insert(names);
  }
  // Two shuffled pairs give 2 × 2 = 4 orders, and all must have shown up in the 200 sorts.
  EXPECT_EQ(seen.size(), 4u);
}

// b's NaN utilization sorts after both numbers, giving c (10), a (30), b; route 1 is Leastutilized
// and is re-sorted the same way, while route 2 is Weight and keeps its list as built.
TEST(Rule, SortKeepsNaNAndTablesInOrder) {
  RuleRig rig;
  auto a = rig.Add({.id = 1, .name = "a", .mbps = 30});
  auto b = rig.Add({.id = 2, .name = "b", .mbps = std::nan("")});
  auto c = rig.Add({.id = 3, .name = "c", .mbps = 10});
  rig.Start({"LeastUtilized"});
  ds::ASNRoute lu;
  lu.ID = 1;
  lu.Subdecision = ds::Subdecision::Leastutilized;
  ds::ASNRoute weight;
  weight.ID = 2;
  weight.Subdecision = ds::Subdecision::Weight;
  rig.rule->ASN.IDToASNRoute = {{1, lu}, {2, weight}};
  rig.rule->ASN.ASNToEndpoints = {{1, {{64500, {a, b, c}}}}, {2, {{64500, {a, b, c}}}}};
  rig.rule->SortEndpoints();
  EXPECT_EQ(rig.Names(rig.rule->Endpoints), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(rig.Names(rig.rule->ASN.ASNToEndpoints[1][64500]),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(rig.Names(rig.rule->ASN.ASNToEndpoints[2][64500]),
            (std::vector<std::string>{"a", "b", "c"}));  // weight order is the deployment's
  // Removal keeps the others' order and drops emptied keys.
  EXPECT_EQ(rig.rule->RemoveEndpoint(3), 2u);
  EXPECT_EQ(rig.Names(rig.rule->Endpoints), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.Names(rig.rule->ASN.ASNToEndpoints[2][64500]),
            (std::vector<std::string>{"a", "b"}));
  // Removing the last two empties route 1's list for ASN 64500, so that key leaves route 1's map.
  rig.rule->RemoveEndpoint(1);
  rig.rule->RemoveEndpoint(2);
  EXPECT_TRUE(rig.rule->ASN.ASNToEndpoints[1].empty());
  EXPECT_TRUE(rig.rule->Endpoints.empty());
}

#if HELMIX_DCHECK_IS_ON
// What fills a rule refuses one that request threads may read already.
TEST(RuleDeathTest, APublishedRuleIsNotFilledAgain) {
  // AddTags passes before MarkPublished and must abort after it, as must Inherit; the check is on
  // the receiver, so the predecessor is a fresh unpublished Rule.
  Rule rule;
  rule.AddTags({});
  rule.MarkPublished();
  EXPECT_DEATH(rule.AddTags({}), "tags added to a published rule");
  EXPECT_DEATH(rule.Inherit(Rule()), "a published rule inherits");
}
#endif

// HistoryTTL is 60 s in nanoseconds. First makes the history, second keeps it, third retires it,
// and fourth, inheriting from second after the stop, must make a new one.
TEST(Rule, HistoryMadeUpdatedAndRetired) {
  RuleRig first;
  first.rule->RoutingRules.HistoryTTL = 60'000'000'000;
  first.Start({"History", "Tags:3", "LeastUtilized"});
  auto h = first.rule->History;
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->Stopped());
  // A successor with a History entry keeps the object.
  RuleRig second;
  second.rule->Inherit(*first.rule);
  second.Start({"History"});
  EXPECT_EQ(second.rule->History, h);
  EXPECT_TRUE(second.rule->TakeRetired().empty());
  // A successor without one retires it; it serves the predecessor until stopped.
  RuleRig third;
  third.rule->Inherit(*second.rule);
  third.Start({"LeastUtilized"});
  EXPECT_FALSE(third.rule->History);
  auto retired = third.rule->TakeRetired();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].get(), static_cast<Stopper*>(h.get()));
  // Retiring does not stop the history; only Stop on the retired entry does.
  EXPECT_FALSE(h->Stopped());
  retired[0]->Stop();
  EXPECT_TRUE(h->Stopped());
  // A stopped inherited history is replaced by a new one.
  RuleRig fourth;
  fourth.rule->Inherit(*second.rule);
  fourth.Start({"History"});
  ASSERT_TRUE(fourth.rule->History);
  EXPECT_NE(fourth.rule->History, h);
  // Stop with full off leaves the successor's history running.
  fourth.rule->Stop(false);
  EXPECT_FALSE(fourth.rule->History->Stopped());
  fourth.rule->Stop(true);
  EXPECT_TRUE(fourth.rule->History->Stopped());
}

// With settings off Plugin.text stays unset, and such a plugin gets no client.
ds::RoutingPlugin Plugin(int64_t id, std::string type = "grpc", bool settings = true) {
  ds::RoutingPlugin p;
  p.ID = id;
  p.Name = "p" + std::to_string(id);
  p.PluginType = std::move(type);
  if (settings) {
    // A URI nothing listens on: the client starts and keeps redialling.
    p.Plugin.text = "{\"id\":" + std::to_string(id) + ",\"uri\":\"127.0.0.1:1\"}";
  }
  return p;
}

// Plugins 4 and 8 are grpc with settings, 5 grpc without, 6 lua; 9 is named but not configured,
// and 8 appears only as the DecisionID of an ASN reject, which names no plugin. So PluginType
// lists 4, 5 and 6, and only 4 gets a client, once despite its two entries.
TEST(Rule, PluginsRegisteredAndStartedOnce) {
  RuleRig rig;
  rig.rule->Plugins = {Plugin(4), Plugin(5, "grpc", false), Plugin(6, "lua"), Plugin(8)};
  ds::RejectRoute by_plugin;
  by_plugin.ID = 1;
  by_plugin.DecisionType = ID::Plugin;
  by_plugin.DecisionID = 4;
  ds::RejectRoute by_asn;
  by_asn.ID = 2;
  by_asn.DecisionType = ID::ASN;
  by_asn.DecisionID = 8;
  rig.Start({"Plugin:4", "Plugin:4", "Plugin:5", "Plugin:6", "Plugin:9"}, {by_plugin, by_asn});
  EXPECT_EQ(rig.rule->PluginType,
            (std::map<int64_t, std::string>{{4, "grpc"}, {5, "grpc"}, {6, "lua"}}));
  // Only grpc plugins with settings get a client; plugin 8 is named by an ASN reject only.
  ASSERT_EQ(rig.rule->GRPC.size(), 1u);
  auto client = rig.rule->GRPC.at(4);
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->Stopped());
  // A successor that still uses plugin 4 resets the same client; one that does not retires it.
  RuleRig keep;
  keep.rule->Plugins = {Plugin(4)};
  keep.rule->Inherit(*rig.rule);
  keep.Start({"Plugin:4"});
  EXPECT_EQ(keep.rule->GRPC.at(4), client);
  EXPECT_TRUE(keep.rule->TakeRetired().empty());
  RuleRig drop;
  drop.rule->Plugins = {Plugin(4)};
  drop.rule->Inherit(*keep.rule);
  // Random names no plugin, so the inherited client goes to the retired list, not GRPC.
  drop.Start({"Random"});
  EXPECT_TRUE(drop.rule->GRPC.empty());
  auto retired = drop.rule->TakeRetired();
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].get(), static_cast<Stopper*>(client.get()));
  retired[0]->Stop();
  EXPECT_TRUE(client->Stopped());
  // The status views: one record per client with settings.
  EXPECT_EQ(keep.rule->GRPCStatus().size(), 1u);
}

// Routes 1 and 2 share the base URL /a with different thresholds and get one probe; route 3 gets
// its own. Start-healthy with an hour-long interval makes both report healthy, while a URL without
// a probe reports false.
TEST(Rule, ExternalProbesSharedByBaseURL) {
  RuleRig rig;
  auto route = [](int64_t id, const std::string& url, int64_t threshold) {
    ds::ExternalRoute r;
    r.ID = id;
    r.BaseURL = url;
    r.HealthCheck.HealthCheckInterval = RuleRig::kHour;
    r.HealthCheck.HealthCheckStartHealthy = true;
    r.HealthCheck.HealthCheckThreshold = threshold;
    return r;
  };
  rig.rule->RoutingRules.ExternalRoutes = {route(1, "http://127.0.0.1:9/a", 1),
                                           route(2, "http://127.0.0.1:9/a", 5),
                                           route(3, "http://127.0.0.1:9/b", 1)};
  rig.Start({"External"});
  EXPECT_TRUE(rig.rule->Healthy("http://127.0.0.1:9/a"));
  EXPECT_TRUE(rig.rule->Healthy("http://127.0.0.1:9/b"));
  EXPECT_FALSE(rig.rule->Healthy("http://127.0.0.1:9/c"));
  auto status = rig.rule->Status();
  ASSERT_EQ(status.size(), 2u);
  for (const auto& s : status) {
    EXPECT_EQ(s.DomainName, "cdn.example");
    EXPECT_EQ(s.DomainID, RuleRig::kDomainID);
  }
  EXPECT_EQ(status[0].AgentName, "http://127.0.0.1:9/a");
  // A later Start without route b removes its probe.
  rig.rule->RoutingRules.ExternalRoutes.pop_back();
  // Starting the same rule again drops the probe of /b, which no route uses any more.
  rig.Start({"External"});
  EXPECT_FALSE(rig.rule->Healthy("http://127.0.0.1:9/b"));
  EXPECT_EQ(rig.rule->Status().size(), 1u);
}

// Only X-Served-By survives: Content-Length is a framing header and X-Bad carries a CR LF.
TEST(Rule, PreparedHeadersAndRejects) {
  RuleRig rig;
  rig.rule->RoutingRules.RetryAfterHeader = 120'000'000'000;
  rig.rule->RoutingRules.Headers["X-Served-By"] = "edge";
  rig.rule->RoutingRules.Headers["Content-Length"] = "5";  // framing: dropped
  rig.rule->RoutingRules.Headers["X-Bad"] = "a\r\nSet-Cookie: x";
  rig.Start({"Random"});
  EXPECT_EQ(rig.rule->RRPrepared.RetryAfter, "120");
  ASSERT_EQ(rig.rule->RRPrepared.Headers.size(), 1u);
  EXPECT_EQ(rig.rule->RRPrepared.Headers[0].Key, "X-Served-By");
  EXPECT_EQ(rig.rule->RRPrepared.Headers[0].Value, "edge");

  ds::RejectRoute rr;
  rr.ID = 3;
  rr.HTTPRespURL = "https://example.com/denied";
  rr.HTTPRespBody = "no";
  rr.HTTPRespHeaders["X-Reason"] = "geo";
  rr.HTTPRespHeaders["Transfer-Encoding"] = "chunked";
  // Answers as PowerDNS takes them: an IPv4-mapped text as its dotted quad, texts trimmed, and
  // a text that is no address of its record type dropped (with a warning).
  rr.DNSRespIPv4s = {"::ffff:192.0.2.5", " 192.0.2.6 ", "bogus", "2001:db8::1", ""};
  rr.DNSRespIPv6s = {"2001:db8::2", "192.0.2.7", "::ffff:192.0.2.8", "fe80::1%lo"};
  // 0 lies outside 200 to 599, so Make warns; HTTP answers such a reject with 403.
  rr.HTTPRespCode = 0;
  helmix::testing::LogCapture& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  auto entry = RejectEntry::Make(rr, "reject route 3");
  // The mapped IPv4 text becomes its dotted quad and the padded one is trimmed; bogus, IPv6 and
  // empty texts go. In the IPv6 list the mapped form stays, the IPv4 text and the scoped address
  // go.
  EXPECT_EQ(entry->Route.DNSRespIPv4s, (ds::List<std::string>{"192.0.2.5", "192.0.2.6"}));
  EXPECT_EQ(entry->Route.DNSRespIPv6s, (ds::List<std::string>{"2001:db8::2", "::ffff:192.0.2.8"}));
  for (const char* line :
       {R"(reject route 3: dnsRespIPv4s entry "bogus" is not an IPv4 address, dropped)",
        R"(reject route 3: dnsRespIPv4s entry "2001:db8::1" is not an IPv4 address, dropped)",
        R"(reject route 3: dnsRespIPv6s entry "192.0.2.7" is not an IPv6 address, dropped)",
        R"(reject route 3: dnsRespIPv6s entry "fe80::1%lo" is not an IPv6 address, dropped)",
        "reject route 3: httpRespCode 0 is not a final status (200-599)"}) {
    EXPECT_TRUE(logs.WaitFor(line).has_value()) << line;
  }
  // Transfer-Encoding is dropped like other framing headers, leaving X-Reason.
  ASSERT_EQ(entry->Prepared.HTTPRespHeaders.size(), 1u);
  EXPECT_EQ(entry->Prepared.HTTPRespHeaders[0].Key, "X-Reason");
  EXPECT_EQ(entry->Prepared.HTTPRespURL, "https://example.com/denied");
  EXPECT_EQ(entry->Prepared.HTTPRespBody, "no");
}

// Keys print as sorted text: route "10" before "7", ASN "100" before "64500"; endpoint lists keep
// their order (b, a) and an empty one prints [].
TEST(Rule, TablesDebugJSON) {
  RuleRig rig;
  auto a = rig.Add({.id = 1, .name = "a"});
  auto b = rig.Add({.id = 2, .name = "b"});
  rig.Start({"ASN:7"});
  EXPECT_EQ(rig.rule->ASN.MarshalJSON(), "{\"ASNToEndpoints\":{}}");
  EXPECT_EQ(rig.rule->CIDR.MarshalJSON(), "{\"CIDRToEndpoints\":{}}");
  EXPECT_EQ(rig.rule->RegExp.MarshalJSON(), "{\"RegExpToEndpoints\":{}}");
  EXPECT_EQ(rig.rule->Geolocation.MarshalJSON(), "{\"GeolocationToEndpoints\":{}}");
  rig.rule->ASN.ASNToEndpoints = {{7, {{64500, {b, a}}, {100, {a}}}}, {10, {{1, {}}}}};
  EXPECT_EQ(
      rig.rule->ASN.MarshalJSON(),
      "{\"ASNToEndpoints\":{\"10\":{\"1\":[]},\"7\":{\"100\":[\"a\"],\"64500\":[\"b\",\"a\"]}}}");
  rig.rule->RegExp.RegExpToEndpoints = {{2, {{RegExpKey{"^curl", "user-agent", nullptr}, {a}}}}};
  EXPECT_EQ(rig.rule->RegExp.MarshalJSON(),
            "{\"RegExpToEndpoints\":{\"2\":{\"user-agent_^curl\":[\"a\"]}}}");
  rig.rule->CIDR.CIDRToEndpoints = {{3, {{"10.0.0.0/8", {a, b}}}}};
  EXPECT_EQ(rig.rule->CIDR.MarshalJSON(),
            "{\"CIDRToEndpoints\":{\"3\":{\"10.0.0.0/8\":[\"a\",\"b\"]}}}");
  // With lookup order "ASN:7" there is no History entry and no plugin, hence null and {}.
  std::string whole = rig.rule->MarshalJSON();
  for (const char* key : {"\"FQDN\":\"cdn.example\"", "\"DomainID\":11", "\"NameServers\":[]",
                          "\"History\":null", "\"GRPC\":{}", "\"RRPrepared\":{\"Headers\":[]",
                          "\"RetryAfter\":\"MA==\"", "\"Reject\":{\"IDToRejectRoute\":{}}",
                          "\"LookupOrderDetails\":[{\"Identifier\":8,\"Name\":\"asn\",\"ID\":7,"
                          "\"DisplayName\":\"ASN:7\"}]"}) {
    EXPECT_NE(whole.find(key), std::string::npos) << key << " in " << whole;
  }
}

// Only the first label is stripped: "b.a.example.com" looks for "a.example.com" and misses, and
// names whose parent has no dot get nullptr.
TEST(Routing, WildcardRule) {
  RuleMap wild;
  auto r = std::make_shared<Rule>();
  wild["example.com"] = r;
  auto two = std::make_shared<Rule>();
  wild["com"] = two;
  EXPECT_EQ(wildcardRule(wild, "a.example.com"), r);
  EXPECT_EQ(wildcardRule(wild, "example.com"), nullptr);  // its parent has no "."
  EXPECT_EQ(wildcardRule(wild, "b.a.example.com"), nullptr);
  EXPECT_EQ(wildcardRule(wild, "localhost"), nullptr);
  EXPECT_EQ(wildcardRule(RuleMap{}, "a.example.com"), nullptr);
}

}  // namespace
}  // namespace helmix::reqrouter
