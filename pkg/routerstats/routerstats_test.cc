/*
 * Tests the router's Stats counters: the name and help text of each counter, how Init keeps and
 * drops per-domain and per-endpoint sets, that IncrPair matches two Incr calls, exact global
 * totals while Init runs concurrently with Incr, the Prometheus text, and the JSON and
 * canonical-byte forms read back through FromJSON. Each test builds its own Stats, so no state
 * passes between tests.
 */
#include "pkg/routerstats/routerstats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace helmix::routerstats {
namespace {

// Checks both ends of the range and one value just past each end: 37 and -1 lie outside 0..36, so
// String and Descr both give "unknown".
TEST(RouterStatsCounterTest, NamesAndHelpTexts) {
  struct Case {
    int value;
    std::string_view name;
    std::string_view descr;
  };
  const Case cases[] = {
      {0, "Router_HistoryHit",
       "Number of requests that hit history and previously selected endpoint."},
      {2, "Router_Fallback",
       "No other rules matches an endpoint and the fallback rule where used."},
      {13, "Router_DNSNoHealhty", "Number of DNS requests that did not find any healthy endpoint."},
      {29, "Router_GeolocationFail",
       "Number of requests using GeolocationRoute method that failed to do lookup based on "
       "Geolocation."},
      {36, "Router_ScoreHit",
       "Number of requests that found an endpoint using the score-based method."},
      {37, "unknown", "unknown"},
      {-1, "unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<Counter>(c.value)), c.name) << c.value;
    EXPECT_EQ(Descr(static_cast<Counter>(c.value)), c.descr) << c.value;
  }
  // Every counter has a distinct name.
  std::set<std::string_view> names;
  for (int i = 0; i < kNumCounters; ++i) {
    names.insert(String(static_cast<Counter>(i)));
  }
  // A set keeps one copy of each name, so a size of 37 means no two of the 37 values share a name.
  EXPECT_EQ(names.size(), static_cast<size_t>(kNumCounters));
}

// Takes one Stats through a count before any deployment, then two deployments, checking which
// counts survive each step.
TEST(RouterStatsTest, DeploymentsInstallAndDropPerDomainCounts) {
  Stats s;
  // Before the first deployment only the global counts move.
  s.Incr(1, 7, Router_DNSSuccess);
  EXPECT_EQ(s.Global(Router_DNSSuccess), 1);
  EXPECT_FALSE(s.Domain(1).has_value());

  // Three domain names but two IDs: the IDs come from the map's values, so b.example and
  // alias.example share one set for ID 2.
  s.Init("r1", {{"a.example", 1}, {"b.example", 2}, {"alias.example", 2}}, {7});
  EXPECT_EQ(s.DomainIDs(), (std::vector<int64_t>{1, 2}));
  s.Incr(1, 7, Router_DNSSuccess);
  s.Incr(2, 0, Router_DNSSuccess);
  s.Incr(2, 0, Router_ReqFail);
  s.Incr(0, 7, Router_HTTPSuccess);
  s.Incr(99, 98, Router_HTTPSuccess);               // unknown IDs: global only
  s.Incr(1, 7, Router_HTTPSuccess, /*skip=*/true);  // traces count nothing
  s.Incr(1, 7, static_cast<Counter>(37));           // not a counter: nothing
  s.Incr(1, 7, static_cast<Counter>(-5));
  EXPECT_EQ(s.Name(), "r1");
  EXPECT_EQ(s.Global(Router_DNSSuccess), 3);
  EXPECT_EQ(s.Global(Router_HTTPSuccess), 2);
  EXPECT_EQ((*s.Domain(1))[Router_DNSSuccess], 1);
  EXPECT_EQ((*s.Domain(2))[Router_DNSSuccess], 1);
  EXPECT_EQ((*s.Domain(2))[Router_ReqFail], 1);
  EXPECT_EQ((*s.Endpoint(7))[Router_DNSSuccess], 1);
  EXPECT_EQ((*s.Endpoint(7))[Router_HTTPSuccess], 1);

  // The next deployment keeps domain 1 with its counts, drops 2, adds 3 at zero.
  s.Init("r2", {{"a.example", 1}, {"c.example", 3}}, {});
  EXPECT_EQ(s.DomainIDs(), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ((*s.Domain(1))[Router_DNSSuccess], 1);
  EXPECT_EQ((*s.Domain(3))[Router_DNSSuccess], 0);
  // The second deployment names no endpoints, so endpoint 7 is dropped and the lookup is empty.
  EXPECT_FALSE(s.Endpoint(7).has_value());
  EXPECT_EQ(s.Global(Router_DNSSuccess), 3);
  EXPECT_EQ(s.Name(), "r2");

  // A copy is deep: later increments do not reach it.
  Stats copy = s.Load();
  s.Incr(1, 0, Router_DNSSuccess);
  EXPECT_EQ((*copy.Domain(1))[Router_DNSSuccess], 1);
  EXPECT_EQ(copy.Global(Router_DNSSuccess), 3);
  EXPECT_EQ((*s.Domain(1))[Router_DNSSuccess], 2);
}

// Feeds identical cases to IncrPair on one Stats and to two Incr calls on another, then compares
// every counter globally and for each known ID.
TEST(RouterStatsTest, PairsCountAsTwoIncrements) {
  Stats pair, single;
  struct {
    int64_t domain, endpoint;
    Counter a, b;
  } cases[] = {
      {1, 7, Router_ReqSuccess, Router_HTTPSuccess},
      {1, 7, Router_ReqSuccess, Router_DNSSuccess},
      {2, 0, Router_ReqSuccess, Router_ReqSuccess},  // the same counter twice
      {0, 7, Router_ReqFail, Router_HTTPSuccess},
      {0, 0, Router_ReqFail, Router_DNSFail},
      {99, 98, Router_ReqSuccess, Router_HTTPSuccess},   // unknown IDs: global only
      {1, 7, Router_ReqFail, static_cast<Counter>(37)},  // the valid one counts
      {1, 7, static_cast<Counter>(-5), Router_DNSFail},
  };
  for (Stats* s : {&pair, &single}) {
    s->Init("r", {{"a.example", 1}, {"b.example", 2}}, {7});
  }
  for (const auto& c : cases) {
    pair.IncrPair(c.domain, c.endpoint, c.a, c.b);
    single.Incr(c.domain, c.endpoint, c.a);
    single.Incr(c.domain, c.endpoint, c.b);
  }
  for (int i = 0; i < kNumCounters; i++) {
    Counter c = static_cast<Counter>(i);
    EXPECT_EQ(pair.Global(c), single.Global(c)) << String(c);
    EXPECT_EQ((*pair.Domain(1))[c], (*single.Domain(1))[c]) << String(c);
    EXPECT_EQ((*pair.Domain(2))[c], (*single.Domain(2))[c]) << String(c);
    EXPECT_EQ((*pair.Endpoint(7))[c], (*single.Endpoint(7))[c]) << String(c);
  }
  // 5 = one each from cases 1, 2 and 6, plus two from case 3, which names ReqSuccess twice.
  EXPECT_EQ(pair.Global(Router_ReqSuccess), 5);
  EXPECT_EQ((*pair.Domain(1))[Router_ReqSuccess], 2);
  // Domain 2 gets both halves of case 3, so a pair naming one counter twice counts it twice.
  EXPECT_EQ((*pair.Domain(2))[Router_ReqSuccess], 2);
  // Cases 1 and 4 give 2; case 6 names endpoint 98, which is unknown and reaches only the global
  // counts.
  EXPECT_EQ((*pair.Endpoint(7))[Router_HTTPSuccess], 2);
}

// Eight threads count while a deployer thread keeps calling Init; domain 1 and endpoint 1 are in
// every deployment, and the other IDs come and go.
TEST(RouterStatsTest, ConcurrentIncrAndInitKeepExactGlobalTotals) {
  Stats s;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<bool> stop{false};
  s.Init("r", {{"a", 1}}, {1});
  std::thread deployer([&] {
    int64_t round = 0;
    while (!stop.load()) {
      ++round;
      // Domain 1 always stays; the others come and go.
      std::map<std::string, int64_t> domains{{"a", 1}, {"x", 100 + round % 5}};
      s.Init("r", domains, {1, 2 + round % 3});
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Even i gives domain 1 + 0 = 1, odd i gives 1 + 100 + i % 5, so 101..105 (i = 3 gives
        // 104); endpoints run 1..4 and the counter runs over all 37 values.
        s.Incr(1 + (i % 2) * (100 + i % 5), 1 + i % 4, static_cast<Counter>((t + i) % 37));
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  stop.store(true);
  deployer.join();
  int64_t total = 0;
  for (int i = 0; i < kNumCounters; ++i) {
    total += s.Global(static_cast<Counter>(i));
  }
  // Every increment counts globally whatever its IDs, so the total must be exactly 8 × 20000 =
  // 160000.
  EXPECT_EQ(total, int64_t{kThreads} * kPerThread);
  // Domain 1 was never dropped, so none of its increments were lost.
  int64_t domain1 = 0;
  Counts d1 = *s.Domain(1);
  for (int64_t v : d1) {
    domain1 += v;
  }
  // Even i are half the increments: 80000 land in domain 1.
  EXPECT_EQ(domain1, int64_t{kThreads} * kPerThread / 2);
}

TEST(RouterStatsTest, PrometheusTextForOneDomainAndOneEndpoint) {
  Stats s;
  // The name given to Init does not show in the text; the router label comes from ToPrometheus's
  // own argument.
  s.Init("ignored", {{"a", 5}}, {9});
  s.Incr(5, 9, Router_DNSNoHealhty);
  s.Incr(5, 0, Router_DNSNoHealhty);
  s.Incr(0, 0, Router_DNSNoHealhty);
  std::string text = s.ToPrometheus("rt", {{5, "a"}}, {{9, "e"}});
  // The family is the counter's name in lower case, with the series in the order global, domain,
  // endpoint.
  const std::string want =
      "# HELP router_dnsnohealhty Number of DNS requests that did not find any healthy "
      "endpoint.\n"
      "# TYPE router_dnsnohealhty counter\n"
      "router_dnsnohealhty{router=\"rt\"} 3\n"
      "router_dnsnohealhty{router=\"rt\", domain=\"a\"} 2\n"
      "router_dnsnohealhty{router=\"rt\", endpoint=\"e\"} 1\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP router_historyhit Number of requests that hit history and "
                      "previously selected endpoint.\n# TYPE router_historyhit counter\n"
                      "router_historyhit{router=\"rt\"} 0\n"),
            std::string::npos);
  // 37 families, each with its HELP, TYPE and three series.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 37 * 5);
}

TEST(RouterStatsTest, PrometheusEscapesLabelsAndNumbersUnnamedIDs) {
  Stats s;
  s.Init("r", {{"a", 5}, {"b", 6}}, {9});
  std::string text = s.ToPrometheus("r\"1\\\n", {{5, "x\"y"}}, {});
  EXPECT_NE(text.find("router_fallback{router=\"r\\\"1\\\\\\n\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("router_fallback{router=\"r\\\"1\\\\\\n\", domain=\"x\\\"y\"} 0\n"),
            std::string::npos);
  // Domain 6 and endpoint 9 have no entry in the name maps, so they are labelled domain_id and
  // endpoint_id with the numeric ID.
  EXPECT_NE(text.find("router_fallback{router=\"r\\\"1\\\\\\n\", domain_id=\"6\"} 0\n"),
            std::string::npos);
  EXPECT_NE(text.find("router_fallback{router=\"r\\\"1\\\\\\n\", endpoint_id=\"9\"} 0\n"),
            std::string::npos);
}

TEST(RouterStatsTest, JSONAndCanonicalBytes) {
  // A Stats that was never given a deployment writes null maps and 37 zero counts.
  Stats zero;
  std::string z;
  zero.AppendJSON(z);
  EXPECT_EQ(z,
            "{\"Name\":\"\",\"Counters\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
            "0,0,0,0,0,0,0,0,0,0],\"Domains\":null,\"Endpoints\":null}");

  Stats s;
  s.Init("r\"", {{"a", 10}, {"b", 2}}, {3});
  s.Incr(10, 3, Router_HistoryMiss);
  s.Incr(2, 0, Router_ScoreHit);
  std::string json;
  s.Load().AppendJSON(json);
  // zeros35 holds 35 zeros, so hist is 37 entries with 1 at index 1 (HistoryMiss), score ends in 1
  // at index 36 (ScoreHit), and both drops one zero to keep 37 entries with 1 at both places.
  std::string zeros35 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  std::string hist = "[0,1," + zeros35 + "]";
  std::string score = "[" + zeros35 + ",0,1]";
  std::string both = "[0,1," + zeros35.substr(0, zeros35.size() - 2) + ",1]";
  // Key "10" comes before "2": the maps are written in ascending text order, not numeric order.
  EXPECT_EQ(json, "{\"Name\":\"r\\\"\",\"Counters\":" + both + ",\"Domains\":{\"10\":" + hist +
                      ",\"2\":" + score + "},\"Endpoints\":{\"3\":" + hist + "}}");

  std::string bytes;
  s.AppendCanonicalBytes(bytes);
  // Keeps only the digits of a JSON list, which gives the 37 counts back to back, as the canonical
  // bytes hold them.
  auto digits = [](const std::string& list) {
    std::string d;
    for (char c : list) {
      if (c >= '0' && c <= '9') {
        d += c;
      }
    }
    return d;
  };
  // The name is written raw, with its quote unescaped, and is followed straight by the next key
  // with no separator.
  EXPECT_EQ(bytes, "Namer\"Counters" + digits(both) + "Domains10" + digits(hist) + "2" +
                       digits(score) + "Endpoints3" + digits(hist));

  // Reading it back gives the same value.
  Stats back;
  ASSERT_TRUE(FromJSON(json, back).ok());
  std::string again;
  back.AppendJSON(again);
  // Writing the read value again gives the same bytes, so the read loses nothing.
  EXPECT_EQ(again, json);
  EXPECT_EQ((*back.Domain(10))[Router_HistoryMiss], 1);
  // Counting continues in the read value's per-domain sets.
  back.Incr(10, 0, Router_HistoryMiss);
  EXPECT_EQ((*back.Domain(10))[Router_HistoryMiss], 2);
}

// Each case reads into a fresh Stats; counter1 is the expected global HistoryMiss count (index 1)
// when the read succeeds.
TEST(RouterStatsTest, FromJSONCasesAndErrors) {
  struct Case {
    const char* json;
    bool ok;
    int64_t counter1;
  };
  // In order: lower-case keys that match when case is ignored, a 39-entry list cut to 37, a null
  // list and an unknown key; then failures for a string list, a fraction, a numeric name, a
  // non-numeric ID key, an array as the map, an array at top level, and truncated JSON.
  const Case cases[] = {
      {R"({"name":"n","counters":[5,6]})", true, 6},
      {R"({"Counters":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,
          28,29,30,31,32,33,34,35,36,37,38,39]})",
       true, 2},
      {R"({"Counters":null,"Unknown":{"x":[1]}})", true, 0},
      {R"({"Counters":"x"})", false, 0},
      {R"({"Counters":[1.5]})", false, 0},
      {R"({"Name":5})", false, 0},
      {R"({"Domains":{"x":[1]}})", false, 0},
      {R"({"Domains":[1]})", false, 0},
      {R"([1])", false, 0},
      {R"({"Name":)", false, 0},
  };
  for (const auto& c : cases) {
    Stats s;
    Status st = FromJSON(c.json, s);
    EXPECT_EQ(st.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(s.Global(Router_HistoryMiss), c.counter1) << c.json;
    }
  }
  Stats s;
  // A negative ID key parses, and a null count list gives an all-zero set for its ID.
  ASSERT_TRUE(FromJSON(R"({"Domains":{"-4":[0,0,7],"12":null},"Endpoints":null})", s).ok());
  EXPECT_EQ((*s.Domain(-4))[2], 7);
  EXPECT_EQ((*s.Domain(12))[2], 0);
}

}  // namespace
}  // namespace helmix::routerstats
