/*
 * Tests of endpoint selection, each run against a RuleRig: a rule with endpoints added by spec and
 * a fake router whose GeoIP and ASN switches and lookup functions a test can set. A test adds
 * endpoints, calls Start with a lookup order, then calls the blocking FindEndpoint. It checks the
 * route type, the chosen names, the trace, the subdecision, the match text and the global counters
 * that moved. The table test runs its steps in a fixed order: Fleet, setup, Start, fill,
 * selection. Other tests cover the history cache, filtering by subdecision, external routes chosen
 * by weight, and selections running while another thread re-sorts.
 */
#include "src/router/engine/epselector.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/history.h"
#include "tests/testing/fake_endpoint_owner.h"
#include "tests/testing/rule_rig.h"

// Cases and endpoint specs name only the fields that matter to them; the others keep their
// defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace helmix::reqrouter {
namespace {

// The global is there only so the registration runs during static initialisation, before any test.
// The logger environment is then set up once for the whole run.
[[maybe_unused]] ::testing::Environment* const kLoggerEnv =
    ::testing::AddGlobalTestEnvironment(new helmix::testing::LoggerEnvironment);

using helmix::testing::EndpointSpec;
using helmix::testing::RuleRig;
using routerstats::Counter;

// An address from the documentation range; the fake lookups ignore it, so only its text matters,
// as a history key.
constexpr const char* kClient = "192.0.2.10";

// The global counts that moved, by counter name.
std::map<std::string, int64_t> Moved(const routerstats::Stats& s) {
  // Only non-zero counters go into the map, so comparing it to a case's expected map fails on a
  // missing count and on an extra one too.
  std::map<std::string, int64_t> out;
  for (int c = 0; c < routerstats::kNumCounters; ++c) {
    if (int64_t v = s.Global(static_cast<Counter>(c)); v != 0) {
      out[std::string(routerstats::String(static_cast<Counter>(c)))] = v;
    }
  }
  return out;
}

// The City text makes the location look like a real lookup result. The cases at 0,0 show that a
// client there still counts as unresolved.
mmdb::GeoInfo At(double lat, double lon) {
  mmdb::GeoInfo g;
  g.Lat = lat;
  g.Lon = lon;
  g.City = "Somewhere";
  return g;
}

// Three endpoints: a (least utilized, score 5), b (score 9, over its hard limit), c (unhealthy).
void Fleet(RuleRig& rig) {
  // Only a carries tag 3, and at 10 Mbit/s it is the least utilized healthy endpoint. That is why
  // most fallback and Random cases end on a.
  rig.Add({.id = 1, .name = "a", .mbps = 10, .score = 5, .lat = 50, .lon = 8, .tags = {3}});
  // b is at 20 Mbit/s against a limit of 20, so kinds that respect the hard limit skip it; least
  // utilized does not.
  rig.Add({.id = 2, .name = "b", .mbps = 20, .score = 9, .limit = 20, .lat = 48, .lon = 2});
  rig.Add({.id = 3, .name = "c", .healthy = false, .mbps = 1, .score = 99, .lat = 40, .lon = -3});
}

// Fields are in aggregate-initialisation order. A case lists values only up to the last one it
// checks; the rest keep empty or false defaults.
struct Case {
  std::string name;
  std::vector<std::string> order;
  std::function<void(RuleRig&)> setup;  // after Fleet, before Start
  int n = 1;
  std::string routeType;
  std::vector<std::string> endpoints;
  std::vector<std::string> trace;
  std::map<std::string, int64_t> counters;
  std::string subdecision;
  std::string matchInfo;
  bool reject = false;
  std::function<void(RuleRig&)> fill;  // after Start: the tables the deployment fills
};

// ASN route 1 (least utilized) maps AS 64500 to a; reject route 2 turns every DNS query away.
void Tables(RuleRig& rig) {
  // The least-utilized subdecision here keeps a, the only endpoint mapped, as the whole answer
  // once AS 64500 matches.
  ds::ASNRoute asn;
  asn.ID = 1;
  asn.Subdecision = ds::Subdecision::Leastutilized;
  rig.rule->ASN.IDToASNRoute[1] = asn;
  rig.rule->ASN.ASNToEndpoints[1][64500] = {rig.ByName("a")};
  ds::RejectRoute rr;
  rr.ID = 2;
  rr.DNSRejectAll = true;
  // DNSRejectAll makes every DNS query match; the table runs DNS only, so the reject case always
  // decides here.
  rig.rule->Reject.IDToRejectRoute[2] = RejectEntry::Make(rr, "test");
}

TEST(FindEndpoint, LookupOrderTable) {
  // Builds a setup step that turns the GeoIP database on and makes every lookup return `at`,
  // whatever the client address.
  auto geo_on = [](mmdb::GeoInfo at) {
    return [at](RuleRig& rig) {
      rig.router.geo = true;
      rig.router.lookupIP = [at](std::string_view) { return Result<mmdb::GeoInfo>(at); };
    };
  };
  std::vector<Case> cases = {
      {"empty order falls back",
       {},
       nullptr,
       1,
       "leastutilized",
       {"a"},
       {"[leastutilized(fallback)]"},
       {{"Router_Fallback", 1}, {"Router_LeastUtilizedHit", 1}}},
      {"GeoIP skipped while its database is off",
       {"GeoIP", "Random"},
       nullptr,
       1,
       "Random",
       {"a"},  // b is over its hard limit, c unhealthy
       {"[GeoIP]", "[Random]"},
       {{"Router_RandomHit", 1}}},
      {"Tags without an ID runs nothing",
       {"Tags", "LeastUtilized"},
       nullptr,
       1,
       "LeastUtilized",
       {"a"},
       {"[Tags]", "[LeastUtilized]"},
       {{"Router_LeastUtilizedHit", 1}}},
      {"unknown kinds and bad IDs are dropped",
       {"Nearest", "ASN:x", "Score"},
       nullptr,
       1,
       "Score",
       {"a"},  // c is unhealthy, b over its limit
       {"[Score]"},
       {{"Router_ScoreHit", 1}}},
      {"GeoIP picks the nearest healthy endpoint under its limit",
       {"GeoIP"},
       geo_on(At(49, 3)),  // near b (over limit), then a
       1,
       "GeoIP",
       {"a"},
       {"[GeoIP]"},
       {{"Router_GeoHit", 1}}},
      {"GeoIP with n 2 orders by distance",
       {"GeoIP"},
       [&](RuleRig& rig) {
         // The step is built and applied at once so that this case can also add d. At 48.5,2.5, d
         // lies nearer to 49,3 than b (48,2) or a (50,8). The expected list is d, then a, with b
         // skipped at its limit; GeoHit counts 2, once per chosen endpoint.
         geo_on(At(49, 3))(rig);
         rig.Add({.id = 4, .name = "d", .mbps = 50, .lat = 48.5, .lon = 2.5});
       },
       2,
       "GeoIP",
       {"d", "a"},
       {"[GeoIP]"},
       {{"Router_GeoHit", 2}}},
      {"GeoIP unresolved client at 0,0",
       {"GeoIP", "Random"},
       geo_on(At(0, 0)),
       1,
       "Random",
       {"a"},
       {"[GeoIP]", "[Random]"},
       {{"Router_GeoUnresolved", 1}, {"Router_RandomHit", 1}}},
      {"GeoIP lookup failure",
       {"GeoIP"},
       [](RuleRig& rig) { rig.router.geo = true; },
       1,
       "leastutilized",
       {"a"},
       {"[GeoIP]", "[leastutilized(fallback)]"},
       {{"Router_GeoFail", 1}, {"Router_Fallback", 1}, {"Router_LeastUtilizedHit", 1}}},
      {"endpoints at 0,0 are never chosen by GeoIP",
       {"GeoIP"},
       [&](RuleRig& rig) {
         // With a unhealthy, b at its limit, c unhealthy and e left at the default 0,0, GeoIP
         // finds nothing. The fallback then takes b (20 Mbit/s) over e (30 Mbit/s).
         geo_on(At(49, 3))(rig);
         rig.SetHealthy(rig.ByName("a"), false);
         rig.Add({.id = 5, .name = "e", .mbps = 30});
       },
       1,
       "leastutilized",
       {"b"},  // the fallback ignores the hard limit
       {"[GeoIP]", "[leastutilized(fallback)]"},
       {{"Router_Fallback", 1}, {"Router_LeastUtilizedHit", 1}}},
      {"least utilized ignores the hard limit",
       {"LeastUtilized"},
       [](RuleRig& rig) { rig.SetHealthy(rig.ByName("a"), false); },
       2,
       "LeastUtilized",
       {"b"},
       {"[LeastUtilized]"},
       {{"Router_LeastUtilizedHit", 1}}},
      {"score list by descending score",
       {"Score"},
       [](RuleRig& rig) { rig.Add({.id = 6, .name = "f", .score = 7}); },
       2,
       "Score",
       {"f", "a"},
       {"[Score]"},
       {{"Router_ScoreHit", 2}}},
      {"tag route with its subdecision",
       {"Tags:3", "Random"},
       [](RuleRig& rig) {
         // Only a and g carry tag 3. With n 3 the Weight subdecision returns both, g (5) before a
         // (10), and TagsHit moves by 2.
         ds::TagRoute tr;
         tr.ID = 3;
         tr.Subdecision = ds::Subdecision::Weight;
         rig.rule->RoutingRules.DebugHeaders = true;
         rig.Add({.id = 7, .name = "g", .mbps = 5, .tags = {3}});
         rig.tagRoutes.push_back(tr);
       },
       3,
       "Tags:3",
       {"g", "a"},
       {"[Tags:3]"},
       {{"Router_TagsHit", 2}},
       "Weight"},
      {"nothing healthy: the fallback finds nothing",
       {"Random", "Score"},
       [](RuleRig& rig) {
         // Every endpoint goes unhealthy, so the fallback runs but returns an empty list.
         // Router_Fallback moves, but no hit counter does.
         for (auto& e : rig.rule->Endpoints) {
           rig.SetHealthy(e, false);
         }
       },
       1,
       "leastutilized",
       {},
       {"[Random]", "[Score]", "[leastutilized(fallback)]"},
       {{"Router_Fallback", 1}}},
      {"an unregistered plugin is skipped silently",
       {"Plugin:5", "Random"},
       nullptr,
       1,
       "Random",
       {"a"},
       {"[Plugin:5]", "[Random]"},
       {{"Router_RandomHit", 1}}},
      {"a registered plugin without a client fails",
       {"Plugin:5", "Random"},
       [](RuleRig& rig) {
         ds::RoutingPlugin p;
         p.ID = 5;
         // A route that names this plugin ID counts Router_GRPCFail and the walk goes on to
         // Random.
         p.PluginType = "grpc";  // no settings value: registered, no client
         rig.rule->Plugins = {p};
       },
       1,
       "Random",
       {"a"},
       {"[Plugin:5]", "[Random]"},
       {{"Router_GRPCFail", 1}, {"Router_RandomHit", 1}}},
      {"ASN skipped while its database is off",
       {"ASN:1", "Random"},
       nullptr,
       1,
       "Random",
       {"a"},
       {"[ASN:1]", "[Random]"},
       {{"Router_RandomHit", 1}},
       "",
       "",
       false,
       Tables},
      {"ASN decides with its subdecision and match",
       {"ASN:1", "Random"},
       [](RuleRig& rig) {
         rig.router.asn = true;
         // Every ASN lookup returns 64500, the AS that Tables maps to a. That gives the match text
         // "64500(ASN)" and the subdecision name "Leastutilized".
         rig.router.lookupASN = [](std::string_view) { return Result<uint32_t>(64500u); };
       },
       1,
       "ASN:1",
       {"a"},
       {"[ASN:1]"},
       {{"Router_ASNHit", 1}},
       "Leastutilized",
       "64500(ASN)",
       false,
       Tables},
      {"ASN lookup failure goes on",
       {"ASN:1", "Score"},
       [](RuleRig& rig) { rig.router.asn = true; },
       1,
       "Score",
       {"a"},
       {"[ASN:1]", "[Score]"},
       {{"Router_ASNFail", 1}, {"Router_ScoreHit", 1}},
       "",
       "",
       false,
       Tables},
      {"a reject decides before later kinds",
       {"CIDR:9", "Reject:2", "Random"},
       nullptr,
       1,
       "Reject:2",
       {},
       {"[CIDR:9]", "[Reject:2]"},
       {{"Router_RejectHit", 1}},
       "",
       "REJECT ALL",
       true,
       Tables},
      {"an unknown reject route fails and goes on",
       {"Reject:3", "Random"},
       nullptr,
       1,
       "Random",
       {"a"},
       {"[Reject:3]", "[Random]"},
       {{"Router_RejectFail", 1}, {"Router_RandomHit", 1}},
       "",
       "",
       false,
       Tables},
      {"Geolocation and RegExp skipped for DNS without a database",
       {"Geolocation:4", "RegExp:5", "Random"},
       nullptr,
       1,
       "Random",
       {"a"},
       {"[Geolocation:4]", "[RegExp:5]", "[Random]"},
       {{"Router_RandomHit", 1}}},
      {"External with no route yields nothing",
       {"External"},
       nullptr,
       1,
       "leastutilized",
       {"a"},
       {"[External]", "[leastutilized(fallback)]"},
       {{"Router_Fallback", 1}, {"Router_LeastUtilizedHit", 1}}},
  };
  // Each case builds a fresh rig, so counters, history and endpoint state never carry from one
  // case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuleRig rig("cdn.example", {3});
    Fleet(rig);
    // Debug headers are on for every case, so the trace is kept and each result must have Debug
    // set.
    rig.rule->RoutingRules.DebugHeaders = true;
    if (c.setup) {
      c.setup(rig);
    }
    // Start comes after setup, so endpoints, plugins and tag routes added by setup are in place
    // when it runs; the table-filling step comes only after it.
    rig.Start(c.order);
    if (c.fill) {
      c.fill(rig);
    }
    // A DNS selection without tracing and without an HTTP request, asking for the case's n
    // endpoints.
    MetaEndpoint m = FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, c.n);
    EXPECT_EQ(m.RouteType, c.routeType);
    EXPECT_EQ(rig.Names(m.Endpoints), c.endpoints);
    EXPECT_EQ(m.Trace, c.trace);
    EXPECT_EQ(Moved(rig.router.stats), c.counters);
    EXPECT_EQ(m.Subdecision, c.subdecision);
    EXPECT_EQ(m.MatchInfo, c.matchInfo);
    EXPECT_EQ(m.Reject != nullptr, c.reject);
    EXPECT_TRUE(m.Debug);
    // The domain's counts move with the global ones.
    auto dom = rig.router.stats.Domain(RuleRig::kDomainID);
    ASSERT_TRUE(dom.has_value());
    for (const auto& [name, v] : c.counters) {
      for (int k = 0; k < routerstats::kNumCounters; ++k) {
        if (routerstats::String(static_cast<Counter>(k)) == name) {
          EXPECT_EQ((*dom)[k], v) << name;
        }
      }
    }
  }
}

// Neither debug headers nor tracing are on, and the default context does not ask for a request-log
// line. The result then carries no trace and no timings, but the route type is still filled.
TEST(FindEndpoint, WithoutDebugNoTraceAndNoTime) {
  RuleRig rig;
  Fleet(rig);
  rig.Start({"Random"});
  MetaEndpoint m = FindEndpoint(kClient, "HTTP", *rig.rule, rig.router, false, nullptr, 1);
  EXPECT_FALSE(m.Debug);
  EXPECT_TRUE(m.Trace.empty());
  EXPECT_EQ(m.LookupTime.count(), 0);
  EXPECT_EQ(m.RouteType, "Random");
}

TEST(FindEndpoint, TraceCountsNothingAndAddsNoHistory) {
  RuleRig rig;
  Fleet(rig);
  rig.Start({"History", "LeastUtilized"});
  // With tracing on, the selection still answers, with the trace and Debug set. It moves no
  // counter and stores nothing in the history, though History is first in the order.
  MetaEndpoint m = FindEndpoint(kClient, "HTTP", *rig.rule, rig.router, true, nullptr, 1);
  EXPECT_EQ(rig.Names(m.Endpoints), std::vector<std::string>{"a"});
  EXPECT_TRUE(m.Debug);
  EXPECT_EQ(m.Trace, (std::vector<std::string>{"[History]", "[LeastUtilized]"}));
  EXPECT_TRUE(Moved(rig.router.stats).empty());
  EXPECT_EQ(rig.rule->History->Size(), 0u);
}

TEST(FindEndpoint, HistoryDecidesWithoutRefreshing) {
  RuleRig rig;
  Fleet(rig);
  rig.rule->RoutingRules.HistoryTTL = RuleRig::kHour;
  rig.Start({"History", "LeastUtilized"});
  ASSERT_TRUE(rig.rule->History);
  // The first DNS selection misses the history, decides by least utilized and caches a under the
  // client and the request type.
  MetaEndpoint first = FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 1);
  EXPECT_EQ(first.RouteType, "LeastUtilized");
  auto cached = rig.rule->History->Exists(kClient, "DNS");
  ASSERT_EQ(rig.Names(cached.Endpoints), std::vector<std::string>{"a"});
  // b becomes the least utilized; the client keeps a.
  rig.ByName("b")->SetUtilization(2, 0);
  rig.rule->SortEndpoints();
  MetaEndpoint second = FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 1);
  EXPECT_EQ(second.RouteType, "History");
  EXPECT_EQ(rig.Names(second.Endpoints), std::vector<std::string>{"a"});
  // An unchanged LastUsed shows that serving from the history does not refresh the entry.
  EXPECT_EQ(rig.rule->History->Exists(kClient, "DNS").LastUsed, cached.LastUsed);
  // Another request type is another entry.
  MetaEndpoint http = FindEndpoint(kClient, "HTTP", *rig.rule, rig.router, false, nullptr, 1);
  EXPECT_EQ(http.RouteType, "LeastUtilized");
  EXPECT_EQ(rig.Names(http.Endpoints), std::vector<std::string>{"b"});
  EXPECT_EQ(rig.rule->History->Size(), 2u);
  // The counts add up: two misses (the first DNS and the HTTP selection) and one hit (the second
  // DNS selection).
  auto moved = Moved(rig.router.stats);
  EXPECT_EQ(moved["Router_HistoryHit"], 1);
  EXPECT_EQ(moved["Router_HistoryMiss"], 2);
}

TEST(FindEndpoint, HistoryEntryOfAnUnhealthyOrFullEndpointIsNotUsed) {
  for (bool skip_util : {false, true}) {
    SCOPED_TRACE(skip_util);
    RuleRig rig;
    auto a = rig.Add({.id = 1, .name = "a", .mbps = 10, .limit = 100});
    auto b = rig.Add({.id = 2, .name = "b", .mbps = 20});
    rig.rule->RoutingRules.HistoryTTL = RuleRig::kHour;
    rig.rule->RoutingRules.HistorySkipUtil = skip_util;
    rig.Start({"History", "LeastUtilized"});
    FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 1);
    // a goes over its hard limit: only HistorySkipUtil keeps it.
    a->SetUtilization(100, 0);
    MetaEndpoint m = FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 1);
    EXPECT_EQ(m.RouteType, skip_util ? "History" : "LeastUtilized");
    // Unhealthy: never.
    rig.SetHealthy(a, false);
    m = FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 1);
    EXPECT_EQ(m.RouteType, "LeastUtilized");
    EXPECT_EQ(rig.Names(m.Endpoints), std::vector<std::string>{"b"});
  }
}

TEST(FindEndpoint, RemovedEndpointLeavesHistoryAndLists) {
  RuleRig rig;
  Fleet(rig);
  rig.rule->RoutingRules.HistoryTTL = RuleRig::kHour;
  rig.Start({"History", "LeastUtilized"});
  FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 1);
  // a (ID 1) is removed after being cached. The next selection must neither serve the stale
  // history entry nor return a from the rule's lists.
  EXPECT_EQ(rig.rule->RemoveEndpoint(1), 2u);
  MetaEndpoint m = FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 1);
  EXPECT_EQ(m.RouteType, "LeastUtilized");  // the cached a is no longer in the rule
  EXPECT_EQ(rig.Names(m.Endpoints), std::vector<std::string>{"b"});
}

TEST(ResolveEndpointBySubdecision, Table) {
  RuleRig rig;
  auto a = rig.Add({.id = 1, .name = "a", .mbps = 10});
  auto full = rig.Add({.id = 2, .name = "full", .mbps = 50, .limit = 50});
  auto down = rig.Add({.id = 3, .name = "down", .healthy = false});
  auto b = rig.Add({.id = 4, .name = "b", .mbps = 30});
  // The candidates are in the order a (10), full (50, at its limit of 50), down (unhealthy), b
  // (30). The rows show the order is kept: least utilized gives a, full, b by position, not by
  // Mbit/s.
  EndpointList candidates = {a, full, down, b};
  struct Row {
    ds::Subdecision sd;
    int n;
    std::vector<std::string> want;
  };
  // The rows show which candidates each subdecision accepts. Least utilized takes every healthy
  // candidate, full included. Weight, Score, Healthy, NotApplicable and an unknown value also
  // leave out full, the one at its limit. When n is at least the number accepted, Random returns
  // them in list order.
  std::vector<Row> rows = {
      {ds::Subdecision::Leastutilized, 2, {"a", "full"}},
      {ds::Subdecision::Leastutilized, 5, {"a", "full", "b"}},
      {ds::Subdecision::Weight, 2, {"a", "b"}},
      {ds::Subdecision::Score, 1, {"a"}},
      {ds::Subdecision::Healthy, 9, {"a", "b"}},
      {ds::Subdecision::NotApplicable, 9, {"a", "b"}},
      {static_cast<ds::Subdecision>(42), 9, {"a", "b"}},
      {ds::Subdecision::Random, 2, {"a", "b"}},  // two accepted, n 2: list order
      {ds::Subdecision::Random, 3, {"a", "b"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.sd));
    EXPECT_EQ(rig.Names(ResolveEndpointBySubdecision(r.sd, "cdn.example", candidates, r.n)),
              r.want);
  }
  // The call returns a new list; the caller's candidates keep their order and members.
  EXPECT_EQ(rig.Names(candidates), (std::vector<std::string>{"a", "full", "down", "b"}));
}

TEST(ResolveEndpointBySubdecision, RandomPicksEachAccepted) {
  RuleRig rig;
  EndpointList candidates = {rig.Add({.id = 1, .name = "a"}), rig.Add({.id = 2, .name = "b"}),
                             rig.Add({.id = 3, .name = "c"})};
  std::map<std::string, int> seen;
  // 600 single draws over three accepted endpoints, about 200 each. A floor of 100 per name
  // catches one being left out or strongly favoured, without making the test flaky.
  for (int i = 0; i < 600; ++i) {
    auto got = ResolveEndpointBySubdecision(ds::Subdecision::Random, "cdn.example", candidates, 1);
    ASSERT_EQ(got.size(), 1u);
    ++seen[got[0]->State()->Name];
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [name, count] : seen) {
    EXPECT_GT(count, 100) << name;  // about 200 each
  }
}

TEST(FindEndpoint, ExternalRoutesByWeight) {
  RuleRig rig;
  Fleet(rig);
  auto route = [](int64_t id, const std::string& url, int64_t weight, bool healthy) {
    ds::ExternalRoute r;
    r.ID = id;
    r.Name = "ext" + std::to_string(id);
    r.BaseURL = url;
    r.Weight = weight;
    r.IPv4 = "192.0.2." + std::to_string(id);
    r.HealthCheck.HealthCheckInterval = RuleRig::kHour;
    r.HealthCheck.HealthCheckStartHealthy = healthy;
    return r;
  };
  // ext3 starts unhealthy, although its weight of 10 is the highest. ext4 has no base URL. For
  // HTTP only ext1 and ext2 remain; with equal weights of 5, each should take a large share of 400
  // draws.
  rig.rule->RoutingRules.ExternalRoutes = {
      route(1, "http://127.0.0.1:9/one", 5, true), route(2, "http://127.0.0.1:9/two", 5, true),
      route(3, "http://127.0.0.1:9/three", 10, false), route(4, "", 7, true)};
  rig.Start({"External"});
  std::map<std::string, int> seen;
  for (int i = 0; i < 400; ++i) {
    MetaEndpoint m = FindEndpoint(kClient, "HTTP", *rig.rule, rig.router, false, nullptr, 1);
    ASSERT_EQ(m.Endpoints.size(), 1u);
    EXPECT_TRUE(m.Ephemeral);
    EXPECT_EQ(m.RouteType, "External");
    EXPECT_TRUE(RedirectableEndpoint(*m.Endpoints[0]));
    ++seen[m.Endpoints[0]->State()->Name];
  }
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_GT(seen["ext1"], 120);
  EXPECT_GT(seen["ext2"], 120);
  // For DNS the route without a base URL counts (weight 7 beats 5) and its addresses are parsed.
  MetaEndpoint dns = FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 1);
  ASSERT_EQ(dns.Endpoints.size(), 1u);
  auto st = dns.Endpoints[0]->State();
  EXPECT_EQ(st->Name, "ext4");
  ASSERT_EQ(st->IPv4s.size(), 1u);
  EXPECT_EQ(st->IPv4s[0].to_string(), "192.0.2.4");
  EXPECT_FALSE(RedirectableEndpoint(*dns.Endpoints[0]));
  // Ephemeral results never enter a history, and are counted for the domain only.
  EXPECT_EQ(Moved(rig.router.stats)["Router_ExternalHit"], 401);
  EXPECT_FALSE(rig.router.stats.Endpoint(0).has_value());
}

TEST(FindEndpoint, ConcurrentSelectionsWhileSorting) {
  RuleRig rig;
  for (int i = 1; i <= 50; ++i) {
    // Fifty endpoints with scores i % 7 and distinct loads, enough that Score or LeastUtilized can
    // always fill three answers.
    rig.Add({.id = i, .name = "n" + std::to_string(i), .mbps = double(i), .score = double(i % 7)});
  }
  rig.Start({"Score", "LeastUtilized"});
  std::atomic<bool> stop{false};
  // The sorter keeps rewriting utilization and re-sorting until every reader is done. Each
  // selection then races a sort, and each must still return exactly three endpoints.
  std::thread sorter([&] {
    int k = 0;
    while (!stop.load()) {
      for (auto& e : rig.rule->Endpoints) {
        e->SetUtilization(double((e->ID * 31 + k) % 97), double((e->ID + k) % 5));
      }
      rig.rule->SortEndpoints();
      ++k;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        MetaEndpoint m = FindEndpoint(kClient, "DNS", *rig.rule, rig.router, false, nullptr, 3);
        ASSERT_EQ(m.Endpoints.size(), 3u);
      }
    });
  }
  for (auto& t : readers) {
    t.join();
  }
  // The stop flag is set only after the readers have joined, so the sorter runs for the whole of
  // every reader's loop.
  stop.store(true);
  sorter.join();
  // After the race both sorted lists still hold all fifty endpoints; none was lost or duplicated
  // by sorting during reads.
  EXPECT_EQ(rig.rule->Endpoints.size(), 50u);
  EXPECT_EQ(rig.rule->ScoreEndpoints.size(), 50u);
}

}  // namespace
}  // namespace helmix::reqrouter
