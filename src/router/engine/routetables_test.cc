/*
 * Tests the table route kinds and the reject kind through FindEndpoint on a fake router. A
 * table-driven suite runs one lookup-order entry, or a few, against a rule holding one route of
 * every kind. It checks the chosen endpoints, the subdecision, the match info, the reject route,
 * the domain maps and nine router counters. Separate tests cover how MatchValue picks a header,
 * geolocation against a city database written to a temp directory, and plugin-decided rejects
 * against a fake gRPC plugin. The plugin tests include one that shows the rule's endpoint lock is
 * released while the plugin call is pending.
 */
#include "src/router/engine/routetables.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cidr/cidr.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/mmdb/mmdb.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/health/healthprobe.h"
#include "src/router/plugin/grpc.h"
#include "tests/testing/fake_endpoint_owner.h"
#include "tests/testing/fake_plugin.h"
#include "tests/testing/mmdb_writer.h"
#include "tests/testing/rule_rig.h"

namespace helmix::reqrouter {
namespace {

// Registered during static initialisation, so the logger environment exists before any test runs.
// Only the side effect of registering is needed, which is why the value is marked maybe_unused.
[[maybe_unused]] ::testing::Environment* const kLoggerEnv =
    ::testing::AddGlobalTestEnvironment(new helmix::testing::LoggerEnvironment);

using helmix::testing::FakeRouter;
using helmix::testing::RuleRig;
using routerstats::Counter;

// A router whose ASN and geolocation answers come from tables.
void Answer(FakeRouter& r, std::map<std::string, uint32_t> asns,
            std::map<std::string, mmdb::Geolocation> places) {
  // An IP missing from the table gives an error, so an address like "bad" exercises each kind's
  // failure counter.
  r.lookupASN = [asns = std::move(asns)](std::string_view ip) -> Result<uint32_t> {
    auto it = asns.find(std::string(ip));
    if (it == asns.end()) {
      return Error("not a valid IP");
    }
    return it->second;
  };
  r.lookupGeolocation = [places =
                             std::move(places)](std::string_view ip) -> Result<mmdb::Geolocation> {
    auto it = places.find(std::string(ip));
    if (it == places.end()) {
      return Error("failed to lookup geolocation, not a valid IP");
    }
    return it->second;
  };
}

// Builds a location with English names only and no subdivisions. Its levels are therefore tried in
// the order city, country, continent.
mmdb::Geolocation Place(uint64_t city, const char* city_name, uint64_t country,
                        const char* country_name, uint64_t continent, const char* continent_name) {
  mmdb::Geolocation g;
  g.City = {{{"en", city_name}}, city};
  g.Country = {{{"en", country_name}}, country};
  g.Continent = {{{"en", continent_name}}, continent};
  return g;
}

// Compiles the pattern up front. Without a compiled pattern, EachMatchingKey would skip the key.
RegExpKey Key(const std::string& header, const std::string& pattern) {
  return RegExpKey{pattern, header, std::make_shared<const re2::RE2>(pattern)};
}

// Builds an entry rejecting with HTTP 403 and prepares its answer, as a deployed entry would be
// prepared.
std::shared_ptr<const RejectEntry> RejectRoute(int64_t id, ds::RoutingTypeIdentifier type,
                                               int64_t decision_id, bool http_all = false,
                                               bool dns_all = false) {
  auto e = std::make_shared<RejectEntry>();
  e->Route.ID = id;
  e->Route.DecisionType = type;
  e->Route.DecisionID = decision_id;
  e->Route.HTTPRejectAll = http_all;
  e->Route.DNSRejectAll = dns_all;
  e->Route.HTTPRespCode = 403;
  e->Prepared = RejectEntry::Prepare(e->Route, "reject route");
  return e;
}

// One rule with a route of every table kind:
//   ASN:12 (Leastutilized)   64500 -> e1; 64501 -> e3 (down)
//   CIDR:5 (Healthy)         10.0.0.0/8 -> e2; 10.1.0.0/16 -> e1
//   RegExp:7 (Healthy)       user-agent ^curl -> e1; requesturi ^/video -> e2; method ^POST$ -> e2
//   Geolocation:3 (Random)   city 2950159 -> e3 (down); country 2921044 -> e2
//   Reject:1 reject-all for HTTP; Reject:2 ASN route 13 {64500}; Reject:3 CIDR route 6
//   {192.0.2.0/24}; Reject:4 geolocation route 4 {continent 6255148}; Reject:5 regexp route 8
//   {user-agent bot}; Reject:6 plugin 99 (no client); Reject:9 a decision type of no kind.
class RouteTablesTest : public ::testing::Test {
 protected:
  // e3 is unhealthy, so a list holding only e3 is filtered to none. That makes a table match
  // decide nothing.
  void SetUp() override {
    e1_ = rig_.Add({.id = 1, .name = "1-node"});
    e2_ = rig_.Add({.id = 2, .name = "2-node"});
    e3_ = rig_.Add({.id = 3, .name = "3-node", .healthy = false});
    // Only the tables hold endpoints, so a fallback finds none.
    rule_.Endpoints.clear();
    rule_.ScoreEndpoints.clear();

    // ASN route 12 has its own table. Table 13 has no route, and its single empty list serves only
    // as a reject test of membership.
    rule_.ASN.IDToASNRoute[12].Subdecision = ds::Subdecision::Leastutilized;
    rule_.ASN.ASNToEndpoints[12] = {{64500, {e1_}}, {64501, {e3_}}};
    rule_.ASN.ASNToEndpoints[13] = {{64500, {}}};

    auto s5 = std::make_shared<cidr::Storage>();
    ASSERT_TRUE(s5->Insert("10.0.0.0/8").ok());
    ASSERT_TRUE(s5->Insert("10.1.0.0/16").ok());
    rule_.CIDR.Storage[5] = s5;
    rule_.CIDR.IDToCIDRRoute[5].Subdecision = ds::Subdecision::Healthy;
    rule_.CIDR.CIDRToEndpoints[5] = {{"10.0.0.0/8", {e2_}}, {"10.1.0.0/16", {e1_}}};
    // Storage 6 has no endpoint table, so CIDR:6 finds a prefix but decides nothing. The reject
    // route 3 still uses it.
    auto s6 = std::make_shared<cidr::Storage>();
    ASSERT_TRUE(s6->Insert("192.0.2.0/24").ok());
    rule_.CIDR.Storage[6] = s6;

    rule_.RegExp.IDToRegExpRoute[7].Subdecision = ds::Subdecision::Healthy;
    rule_.RegExp.RegExpToEndpoints[7] = {{Key("user-agent", "^curl"), {e1_}},
                                         {Key("requesturi", "^/video"), {e2_}},
                                         {Key("method", "^POST$"), {e2_}}};
    // Table 8 exists only for reject route 5. Its key's empty list never picks endpoints.
    rule_.RegExp.RegExpToEndpoints[8] = {{Key("user-agent", "bot"), {}}};

    rule_.Geolocation.IDToGeolocationRoute[3].Subdecision = ds::Subdecision::Random;
    rule_.Geolocation.GeolocationToEndpoints[3] = {{2950159, {e3_}}, {2921044, {e2_}}};
    // Geolocation route 4 exists only for reject route 4. Listing continent 6255148 is enough to
    // reject.
    rule_.Geolocation.IDToGeolocationRoute[4].Reject = true;
    rule_.Geolocation.GeolocationToEndpoints[4] = {{6255148, {}}};

    using T = ds::RoutingTypeIdentifier;
    // Route 10 rejects every DNS query through DNSRejectAll. Its ASN decision is never reached in
    // the cases below.
    rule_.Reject.IDToRejectRoute = {
        {1, RejectRoute(1, T::History, 0, /*httpAll=*/true)},
        {2, RejectRoute(2, T::ASN, 13)},
        {3, RejectRoute(3, T::CIDR, 6)},
        {4, RejectRoute(4, T::Geolocation, 4)},
        {5, RejectRoute(5, T::RegExp, 8)},
        {6, RejectRoute(6, T::Plugin, 99)},
        {9, RejectRoute(9, T::Score, 1)},
        {10, RejectRoute(10, T::ASN, 13, /*httpAll=*/false, /*dnsAll=*/true)},
    };
  }

  RuleRig rig_{"a.example"};
  Rule& rule_ = *rig_.rule;
  EndpointPtr e1_, e2_, e3_;
};

struct Request {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
};

// routeType is the lookup-order entry that decided, such as "ASN:12". counts lists only non-zero
// counters. domainMaps says whether both CIDR address maps were attached.
struct Want {
  std::string routeType;
  std::vector<int64_t> endpoints;
  std::string subdecision;
  std::string matchInfo;
  int64_t reject = 0;  // the reject route's ID, 0 for none
  std::map<Counter, int64_t> counts;
  bool domainMaps = false;
};

// Nothing decides: the fallback runs (over a rule without endpoints of its own).
Want Nothing(std::map<Counter, int64_t> counts = {}) {
  // "leastutilized" is the route type the fallback reports. With no rule endpoints it gives an
  // empty list and leaves the subdecision and match info empty.
  return Want{"leastutilized", {}, "", "", 0, std::move(counts)};
}
Want Picks(std::string route_type, std::vector<int64_t> eps, std::string sd, std::string match,
           std::map<Counter, int64_t> counts, bool domain_maps = false) {
  return Want{std::move(route_type), std::move(eps), std::move(sd), std::move(match), 0,
              std::move(counts),     domain_maps};
}
Want Rejects(std::string route_type, int64_t id, std::string match,
             std::map<Counter, int64_t> counts) {
  return Want{std::move(route_type), {}, "", std::move(match), id, std::move(counts)};
}

// Bit flags that are combined in Case::flags. kGeoOff and kASNOff turn off the fake router's
// database switches.
enum Flags { kNone = 0, kTrace = 1, kGeoOff = 2, kASNOff = 4 };

struct Case {
  std::string name;
  std::vector<std::string> order;
  std::string ip;
  std::optional<Request> req;  // none: a DNS query (or a trace without a path)
  Want want;
  int flags = kNone;
};

// Lets gtest print a failing parameter by its name instead of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RouteTableCases : public RouteTablesTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RouteTableCases, Select) {
  const Case& c = GetParam();
  const Want& w = c.want;
  FakeRouter& r = rig_.router;
  // Both databases are on unless the case clears them. Each case gets a fresh fixture, so no
  // switch carries over.
  r.geo = (c.flags & kGeoOff) == 0;
  r.asn = (c.flags & kASNOff) == 0;
  Answer(r, {{"192.0.2.1", 64500}, {"192.0.2.2", 64501}, {"10.1.2.3", 1}, {"10.2.0.1", 1}},
         {{"192.0.2.1", Place(2950159, "Berlin", 2921044, "Germany", 6255148, "Europe")},
          {"10.1.2.3", Place(1, "Tokyo", 2, "Japan", 6255147, "Asia")}});
  // The case's order strings become the rule's lookup order. For example, {"Reject:42", "ASN:12"}
  // tries the reject route first.
  rule_.LookupOrderDetails = createLookupOrderDetails(c.order);
  std::optional<HTTPRequestView> view;
  if (c.req) {
    view.emplace();
    view->Method = c.req->method;
    view->RequestURI = c.req->uri;
    for (const auto& [k, v] : c.req->headers) {
      view->Headers.emplace_back(k, v);
    }
  }
  // A case without a request is a DNS query. The last argument asks for one endpoint.
  MetaEndpoint ep = FindEndpoint(c.ip, c.req ? "HTTP" : "DNS", rule_, r, (c.flags & kTrace) != 0,
                                 view ? &*view : nullptr, 1);
  EXPECT_EQ(ep.RouteType, w.routeType);
  std::vector<int64_t> ids;
  for (const auto& e : ep.Endpoints) {
    ids.push_back(e->ID);
  }
  EXPECT_EQ(ids, w.endpoints);
  EXPECT_EQ(ep.Subdecision, w.subdecision);
  EXPECT_EQ(ep.MatchInfo, w.matchInfo);
  EXPECT_EQ(ep.Reject ? ep.Reject->Route.ID : 0, w.reject);
  // Compares addresses, because a decision stores pointers to the rule's own maps and not copies.
  EXPECT_EQ(ep.EPDomainMapIPv4 == &rule_.CIDR.EPDomainMapIPv4, w.domainMaps);
  EXPECT_EQ(ep.EPDomainMapIPv6 == &rule_.CIDR.EPDomainMapIPv6, w.domainMaps);
  using namespace routerstats;
  // Counters that a case does not list must stay at zero. So each case also proves that nothing
  // else was counted, including while tracing.
  for (Counter k :
       {Router_ASNHit, Router_ASNFail, Router_CIDRHit, Router_CIDRFail, Router_RegExpHit,
        Router_GeolocationHit, Router_GeolocationFail, Router_RejectHit, Router_RejectFail}) {
    auto it = w.counts.find(k);
    EXPECT_EQ(r.stats.Global(k), it == w.counts.end() ? 0 : it->second)
        << "counter " << static_cast<int>(k);
  }
}

using namespace routerstats;
const Request kGet{"GET", "/", {{"Host", "a.example"}}};
Request With(std::string method, std::string uri,
             std::vector<std::pair<std::string, std::string>> headers) {
  return Request{std::move(method), std::move(uri), std::move(headers)};
}
// An empty request, meaning a DNS query, or a trace with no request when kTrace is set.
const std::optional<Request> kDNS;

// Each case runs with the fixture's rule as set up. "reject all for dns" uses an address with no
// ASN answer, showing that reject-all decides before any lookup. "reject route absent" shows an
// unknown reject route counting RejectFail while the next entry still decides. "asn database off"
// and "geolocation database off" use "bad" and expect no failure count, so the kind was not run at
// all.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteTableCases,
    ::testing::Values(
        // ASN
        Case{"asn hit",
             {"ASN:12"},
             "192.0.2.1",
             kGet,
             Picks("ASN:12", {1}, "Leastutilized", "64500(ASN)", {{Router_ASNHit, 1}})},
        Case{"asn with only unhealthy endpoints", {"ASN:12"}, "192.0.2.2", kGet, Nothing()},
        Case{"asn lookup fails", {"ASN:12"}, "bad", kGet, Nothing({{Router_ASNFail, 1}})},
        Case{"asn database off", {"ASN:12"}, "bad", kGet, Nothing(), kASNOff},
        Case{"asn route absent", {"ASN:77"}, "192.0.2.1", kGet, Nothing()},
        Case{"asn hit while tracing counts nothing",
             {"ASN:12"},
             "192.0.2.1",
             kGet,
             Picks("ASN:12", {1}, "Leastutilized", "64500(ASN)", {}),
             kTrace},
        // CIDR
        Case{"cidr longest prefix",
             {"CIDR:5"},
             "10.1.2.3",
             kDNS,
             Picks("CIDR:5", {1}, "Healthy", "10.1.0.0/16(CIDR)", {{Router_CIDRHit, 1}}, true)},
        Case{"cidr shorter prefix",
             {"CIDR:5"},
             "10.2.0.1",
             kGet,
             Picks("CIDR:5", {2}, "Healthy", "10.0.0.0/8(CIDR)", {{Router_CIDRHit, 1}}, true)},
        Case{"cidr no prefix", {"CIDR:5"}, "11.0.0.1", kGet, Nothing()},
        Case{"cidr bad address", {"CIDR:5"}, "bad", kGet, Nothing({{Router_CIDRFail, 1}})},
        Case{"cidr route without a trie", {"CIDR:99"}, "bad", kGet, Nothing()},
        Case{"cidr prefix without endpoints table", {"CIDR:6"}, "192.0.2.1", kGet, Nothing()},
        // RegExp
        Case{"regexp on dns does nothing", {"RegExp:7"}, "192.0.2.1", kDNS, Nothing()},
        Case{
            "regexp user agent",
            {"RegExp:7"},
            "192.0.2.1",
            With("GET", "/", {{"User-Agent", "curl/8.0"}}),
            Picks("RegExp:7", {1}, "Healthy", "user-agent:^curl(RegExp)", {{Router_RegExpHit, 1}})},
        Case{"regexp request uri",
             {"RegExp:7"},
             "192.0.2.1",
             With("GET", "/video/1", {}),
             Picks("RegExp:7", {2}, "Healthy", "requesturi:^/video(RegExp)",
                   {{Router_RegExpHit, 1}})},
        Case{"regexp header named RequestURI stands in for the request uri",
             {"RegExp:7"},
             "192.0.2.1",
             With("GET", "/other", {{"RequestURI", "/video/1"}}),
             Picks("RegExp:7", {2}, "Healthy", "requesturi:^/video(RegExp)",
                   {{Router_RegExpHit, 1}})},
        Case{"regexp header named Method stands in for the method",
             {"RegExp:7"},
             "192.0.2.1",
             With("GET", "/", {{"mEtHoD", "POST"}}),
             Picks("RegExp:7", {2}, "Healthy", "method:^POST$(RegExp)", {{Router_RegExpHit, 1}})},
        Case{"regexp header named Method hides the request's method",
             {"RegExp:7"},
             "192.0.2.1",
             With("POST", "/", {{"Method", "GET"}}),
             Nothing()},
        Case{"regexp method",
             {"RegExp:7"},
             "192.0.2.1",
             With("POST", "/", {}),
             Picks("RegExp:7", {2}, "Healthy", "method:^POST$(RegExp)", {{Router_RegExpHit, 1}})},
        // Geolocation
        Case{"geolocation passes an unhealthy city to the country",
             {"Geolocation:3"},
             "192.0.2.1",
             kGet,
             Picks("Geolocation:3", {2}, "Random", "Germany(Country)",
                   {{Router_GeolocationHit, 1}})},
        Case{"geolocation lookup fails",
             {"Geolocation:3"},
             "bad",
             kGet,
             Nothing({{Router_GeolocationFail, 1}})},
        Case{"geolocation database off", {"Geolocation:3"}, "bad", kGet, Nothing(), kGeoOff},
        Case{"geolocation without a match leaves the subdecision to the next kind",
             {"Geolocation:3", "CIDR:5"},
             "10.1.2.3",
             kGet,
             Picks("CIDR:5", {1}, "Healthy", "10.1.0.0/16(CIDR)", {{Router_CIDRHit, 1}}, true)},
        // Reject
        Case{"reject all for http",
             {"Reject:1"},
             "192.0.2.1",
             kGet,
             Rejects("Reject:1", 1, "REJECT ALL", {{Router_RejectHit, 1}})},
        Case{"reject all for http lets dns through", {"Reject:1"}, "192.0.2.1", kDNS, Nothing()},
        Case{"reject all for http covers a trace without a path",
             {"Reject:1"},
             "192.0.2.1",
             kDNS,
             Rejects("Reject:1", 1, "REJECT ALL", {}),
             kTrace},
        Case{"reject all for dns",
             {"Reject:10"},
             "192.0.2.9",
             kDNS,
             Rejects("Reject:10", 10, "REJECT ALL", {{Router_RejectHit, 1}})},
        Case{"reject by asn",
             {"Reject:2"},
             "192.0.2.1",
             kGet,
             Rejects("Reject:2", 2, "64500(ASN - REJECT)", {{Router_RejectHit, 1}})},
        Case{"reject by asn with the database off",
             {"Reject:2"},
             "192.0.2.1",
             kGet,
             Nothing(),
             kASNOff},
        Case{"reject by asn lookup fails",
             {"Reject:2"},
             "bad",
             kGet,
             Nothing({{Router_RejectFail, 1}})},
        Case{"reject by asn not listed", {"Reject:2"}, "192.0.2.2", kGet, Nothing()},
        Case{"reject by cidr",
             {"Reject:3"},
             "192.0.2.77",
             kDNS,
             Rejects("Reject:3", 3, "192.0.2.0/24(CIDR - REJECT)", {{Router_RejectHit, 1}})},
        Case{"reject by cidr bad address",
             {"Reject:3"},
             "bad",
             kGet,
             Nothing({{Router_RejectFail, 1}})},
        Case{"reject by geolocation",
             {"Reject:4"},
             "192.0.2.1",
             kGet,
             Rejects("Reject:4", 4, "Europe(Continent - REJECT)", {{Router_RejectHit, 1}})},
        Case{"reject by geolocation with the database off",
             {"Reject:4"},
             "192.0.2.1",
             kGet,
             Nothing(),
             kGeoOff},
        Case{"reject by regexp",
             {"Reject:5"},
             "192.0.2.1",
             With("GET", "/", {{"user-agent", "Googlebot/2.1"}}),
             Rejects("Reject:5", 5, "bot(RegExp - REJECT)", {{Router_RejectHit, 1}})},
        Case{"reject by regexp on dns", {"Reject:5"}, "192.0.2.1", kDNS, Nothing()},
        Case{"reject by a plugin without a client",
             {"Reject:6"},
             "192.0.2.1",
             kGet,
             Nothing({{Router_RejectFail, 1}})},
        Case{"reject route absent, the next kind decides",
             {"Reject:42", "ASN:12"},
             "192.0.2.1",
             kGet,
             Picks("ASN:12", {1}, "Leastutilized", "64500(ASN)",
                   {{Router_RejectFail, 1}, {Router_ASNHit, 1}})},
        Case{"reject of no decision kind", {"Reject:9"}, "192.0.2.1", kGet, Nothing()}));

// Method is empty here, so "method" falls back to "GET". RequestURI keeps its query string.
TEST(MatchValue, HeadersReplaceTheRequestLineEntries) {
  HTTPRequestView req;
  req.Method = "";
  req.RequestURI = "/a?b=c";
  req.Headers = {{"Host", "h.example"}, {"X-Thing", "one"}, {"x-thing", "two"}};
  struct Case {
    const char* header;
    std::optional<std::string_view> want;
  };
  for (const Case& c :
       {Case{"requesturi", "/a?b=c"}, Case{"method", "GET"}, Case{"host", "h.example"},
        Case{"x-thing", "two"}, Case{"missing", std::nullopt}}) {
    EXPECT_EQ(MatchValue(req, c.header), c.want) << c.header;
  }
  req.Method = "PUT";
  // A request method that is set is returned as it is.
  EXPECT_EQ(MatchValue(req, "method"), std::optional<std::string_view>("PUT"));
  // A header named RequestURI or Method, in any case, stands in for the request line's entry.
  req.Headers.push_back({"REQUESTURI", "/img/q"});
  req.Headers.push_back({"Method", "POST"});
  req.Headers.push_back({"mEtHoD", "PATCH"});  // the last one wins
  EXPECT_EQ(MatchValue(req, "requesturi"), std::optional<std::string_view>("/img/q"));
  EXPECT_EQ(MatchValue(req, "method"), std::optional<std::string_view>("PATCH"));
}

// The geolocation kind against a real city database written by the MaxMind writer.
TEST_F(RouteTablesTest, GeolocationFromADatabase) {
  helmix::testing::TempDir dir;
  helmix::testing::WriteDB(dir.File("src.mmdb"), "GeoLite2-City", helmix::testing::CityRecords());
  // Init reads the written source file and produces the city database that lookups use. The zero
  // duration is passed as given.
  mmdb::Database db(mmdb::Database::Kind::kCity);
  ASSERT_TRUE(
      db.Init(dir.File("src.mmdb"), dir.File("city.mmdb"), std::chrono::nanoseconds(0)).ok());
  FakeRouter& r = rig_.router;
  r.geo = true;
  r.lookupGeolocation = [&db](std::string_view ip) {
    return db.LookupGeolocation(ip, mmdb::Names::kEnglish);
  };
  // Subdivision 6547383 (the second one the database lists) has the healthy endpoint.
  rule_.Geolocation.GeolocationToEndpoints[3] = {{2950159, {e3_}}, {6547383, {e1_}}};
  rule_.LookupOrderDetails = createLookupOrderDetails({"Geolocation:3"});
  // A DNS query from an IPv6 address with tracing off, so the hit is counted.
  MetaEndpoint ep = FindEndpoint("2001:db8:1::5", "DNS", rule_, r, false, nullptr, 1);
  ASSERT_EQ(ep.Endpoints.size(), 1u);
  EXPECT_EQ(ep.Endpoints[0], e1_);
  EXPECT_EQ(ep.MatchInfo, "Mitte(Subdivision)");
  EXPECT_EQ(r.stats.Global(routerstats::Router_GeolocationHit), 1);

  // An unparsable address makes the database lookup fail. That counts GeolocationFail once and
  // decides nothing.
  MetaEndpoint none = FindEndpoint("not an address", "DNS", rule_, r, false, nullptr, 1);
  EXPECT_TRUE(none.Endpoints.empty());
  EXPECT_EQ(r.stats.Global(routerstats::Router_GeolocationFail), 1);
}

namespace plugin_reject {

using helmix::testing::FakePlugin;
using helmix::testing::FakePluginReply;

// The plugin ID that the reject route's DecisionID names and that the rule's GRPC map is keyed by.
constexpr int64_t kPluginID = 5;

// A reply whose custom endpoint answers with `status`, `body` and the IPv4 text `ipv4`.
std::string CustomReply(int64_t status, const std::string& body, const std::string& ipv4) {
  flatbuffers::FlatBufferBuilder fbb;
  // The body travels as bytes, and one header "X-Why: policy" is attached. The test checks both in
  // the prepared answer.
  std::vector<uint8_t> bytes(body.begin(), body.end());
  std::vector<flatbuffers::Offset<::router::Header>> headers = {
      ::router::CreateHeader(fbb, fbb.CreateString("X-Why"), fbb.CreateString("policy"))};
  // The IPv4 field is a comma-separated text. In the test below, the IPv6 entry in it is left out
  // of the resulting IPv4 list.
  auto custom = ::router::CreateCustomEndpointDataDirect(fbb, "judge", "", ipv4.c_str(), "", "",
                                                         status, &bytes, &headers);
  fbb.Finish(::router::CreateEndpointResponse(fbb, 0, custom));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

// A rule whose lookup order is the reject route 1, decided by plugin 5 (the fake plugin).
class PluginRejectTest : public ::testing::Test {
 protected:
  // Starts a fake plugin and points plugin 5 at its address. It deploys a rule whose only lookup
  // entry is reject route 1 and clears the rule's endpoints so the fallback finds none. It then
  // waits up to 20 seconds for the client to connect, because a disconnected client makes the
  // reject fail without a call.
  void StartRule(bool plugin_resp) {
    plugin_ = FakePlugin::Start();
    ASSERT_NE(plugin_, nullptr);
    ds::RoutingPlugin p;
    p.ID = kPluginID;
    p.Name = "judge";
    p.PluginType = "grpc";
    p.Plugin.text = "{\"id\":5,\"uri\":\"" + plugin_->Address() +
                    "\",\"connectTimeout\":\"5s\",\"requestTimeout\":\"20s\"}";
    rig_.rule->Plugins = {p};
    ds::RejectRoute rr;
    rr.ID = 1;
    rr.DecisionType = ds::RoutingTypeIdentifier::Plugin;
    rr.DecisionID = kPluginID;
    rr.PluginResp = plugin_resp;
    rr.HTTPRespCode = 403;
    rr.HTTPRespBody = "go away";
    rr.HTTPRespURL = "https://blocked.example/";
    rr.DNSRespIPv4s = std::vector<std::string>{"198.51.100.1"};
    rig_.Start({"Reject:1"}, {rr});
    rig_.rule->Endpoints.clear();
    rig_.rule->ScoreEndpoints.clear();
    // Installs the entry that the tests later compare the result with, by pointer when the
    // configured answer is used.
    rig_.rule->Reject.IDToRejectRoute[1] = RejectEntry::Make(rr, "reject route");
    client_ = rig_.rule->GRPC.at(kPluginID);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!client_->GetConnected() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(client_->GetConnected());
  }
  void TearDown() override {
    if (plugin_) {
      plugin_->Stop();
    }
  }
  void Reply(std::string bytes) {
    // Answers with the given bytes only to a reject question with no candidates. Any other
    // question gets an empty endpoint reply and so does not reject.
    plugin_->SetHandler([bytes](const ::router::EndpointRequest& req) {
      FakePluginReply r;
      // A reject question carries the flag and no candidates.
      r.bytes = req.Reject() && (req.Endpoints() == nullptr || req.Endpoints()->size() == 0)
                    ? bytes
                    : FakePlugin::EndpointReply(0);
      return r;
    });
  }
  MetaEndpoint Select() {
    HTTPRequestView req{"GET", "/", {{"Host", "a.example"}}};
    // Tracing is off, so the reject hit and failure counters move.
    return FindEndpoint("192.0.2.1", "HTTP", *rig_.rule, rig_.router, false, &req, 1);
  }
  int64_t Count(Counter c) { return rig_.router.stats.Global(c); }

  RuleRig rig_{"a.example"};
  std::unique_ptr<FakePlugin> plugin_;
  std::shared_ptr<GRPC> client_;
};

TEST_F(PluginRejectTest, AnyReplyRejectsWithTheConfiguredAnswer) {
  StartRule(/*pluginResp=*/false);
  Reply(FakePlugin::EndpointReply(0));
  MetaEndpoint ep = Select();
  ASSERT_TRUE(ep.Reject);
  // Without PluginResp, the result shares the configured entry itself. Nothing is copied or built.
  EXPECT_EQ(ep.Reject, rig_.rule->Reject.IDToRejectRoute[1]);
  EXPECT_EQ(ep.MatchInfo, "(Plugin - REJECT)");
  EXPECT_EQ(ep.RouteType, "Reject:1");
  EXPECT_EQ(Count(routerstats::Router_RejectHit), 1);
  EXPECT_EQ(plugin_->Calls(), 1);
}

TEST_F(PluginRejectTest, ACustomEndpointMakesTheAnswer) {
  StartRule(/*pluginResp=*/true);
  // The status and body replace the configured ones. The URL is not part of the custom endpoint
  // data and stays as configured.
  Reply(CustomReply(451, "blocked here", "192.0.2.1, 2001:db8::1, 192.0.2.2"));
  MetaEndpoint ep = Select();
  ASSERT_TRUE(ep.Reject);
  EXPECT_EQ(ep.MatchInfo, "(Plugin - REJECT)");
  EXPECT_EQ(ep.Reject->Route.HTTPRespCode, 451);
  EXPECT_EQ(ep.Reject->Route.HTTPRespBody, "blocked here");
  EXPECT_EQ(ep.Reject->Route.HTTPRespURL, "https://blocked.example/");
  const std::vector<std::string>& v4 = ep.Reject->Route.DNSRespIPv4s;
  EXPECT_EQ(v4, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(ep.Reject->Prepared.HTTPRespBody, "blocked here");
  ASSERT_EQ(ep.Reject->Prepared.HTTPRespHeaders.size(), 1u);
  EXPECT_EQ(ep.Reject->Prepared.HTTPRespHeaders[0].Value, "policy");
  // The configured entry is untouched.
  EXPECT_EQ(rig_.rule->Reject.IDToRejectRoute[1]->Route.HTTPRespCode, 403);
  EXPECT_EQ(Count(routerstats::Router_RejectHit), 1);
}

TEST_F(PluginRejectTest, NoCustomEndpointLetsTheRequestThrough) {
  StartRule(/*pluginResp=*/true);
  // PluginResp is on and the reply has no custom endpoint, so the request passes and neither
  // counter moves.
  Reply(FakePlugin::EndpointReply(0));
  MetaEndpoint ep = Select();
  EXPECT_FALSE(ep.Reject);
  EXPECT_EQ(ep.MatchInfo, "");
  EXPECT_EQ(Count(routerstats::Router_RejectHit), 0);
  EXPECT_EQ(Count(routerstats::Router_RejectFail), 0);
}

TEST_F(PluginRejectTest, GarbageOrNoPluginNeverRejects) {
  StartRule(/*pluginResp=*/false);
  // The bytes do not parse as a reply. So finish records the error on the client and counts one
  // RejectFail.
  Reply("this is no flatbuffer");
  MetaEndpoint ep = Select();
  EXPECT_FALSE(ep.Reject);
  EXPECT_EQ(Count(routerstats::Router_RejectFail), 1);
  std::optional<ds::PluginGRPCHealth> h = client_->Status();
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->LastReqError.empty());

  // Once the plugin stops, the client soon reports itself disconnected. The next selection then
  // fails before any call is made, which is the second RejectFail.
  plugin_->Stop();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (client_->GetConnected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ep = Select();
  EXPECT_FALSE(ep.Reject);
  EXPECT_EQ(Count(routerstats::Router_RejectFail), 2);
}

TEST_F(PluginRejectTest, TheEndpointLockIsFreeDuringTheCall) {
  StartRule(/*pluginResp=*/false);
  std::string bytes = FakePlugin::EndpointReply(0);
  // Every reply is held back 5 seconds, keeping the call pending while the lock is tested.
  plugin_->SetHandler([bytes](const ::router::EndpointRequest&) {
    FakePluginReply r;
    r.bytes = bytes;
    r.delay = std::chrono::seconds(5);
    return r;
  });
  auto pending = std::async(std::launch::async, [this] { return Select(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the plugin has received the question, so the selection is inside its call.
  while (plugin_->Calls() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(plugin_->Calls(), 1);
  // Takes the endpoint lock exclusively: it gets it while the plugin still holds its answer.
  rig_.rule->SortEndpoints();
  // SortEndpoints returned before the delayed reply arrived. Had the selection held the endpoint
  // lock shared during the call, SortEndpoints would have waited for the reply.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  MetaEndpoint ep = pending.get();
  EXPECT_TRUE(ep.Reject);
}

}  // namespace plugin_reject

}  // namespace
}  // namespace helmix::reqrouter
