#include "src/router/health/healthprobe.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "pkg/helpers/textfmt.h"
#include "src/router/endpoint/endpoint.h"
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

using FakeOwner = helmix::testing::FakeEndpointOwner;

// Waits until every task queued on the pool's contexts (and what those queue) has run.
void Drain(IoPool& io) {
  for (std::size_t i = 0; i < io.Size(); ++i) {
    std::promise<void> done;
    auto& ctx = io.Next();
    boost::asio::post(ctx, [&] {
      boost::asio::post(ctx, [&] { boost::asio::post(ctx, [&] { done.set_value(); }); });
    });
    done.get_future().wait();
  }
}

std::shared_ptr<ds::HealthCheck> Check(int window, int threshold, ds::Duration interval,
                                       ds::Duration timeout = 5000 * kMs) {
  auto hc = std::make_shared<ds::HealthCheck>();
  hc->HealthCheckWindowSize = window;
  hc->HealthCheckThreshold = threshold;
  hc->HealthCheckInterval = interval;
  hc->HealthCheckTimeout = timeout;
  return hc;
}

struct Rig {
  Rig() {
    ep = Endpoint::Make(io, workers);
    ds::AgentConfig cfg;
    cfg.BaseURL = "http://127.0.0.1:1";
    ep->Start("7-node", 7, cfg, {}, {}, false, &owner);
  }
  ~Rig() {
    for (auto& p : probes) {
      p->Stop();
    }
    ep->Stop();
    // The io threads first: a probe's completion posts to the workers, which must not be
    // torn down under it; the contexts stay until the pool goes, so a worker's late post to
    // them is dropped.
    io.Stop();
    workers.Stop();
  }
  std::shared_ptr<HealthProbe> Probe(const std::string& url, const ProbeDomain* dom,
                                     std::shared_ptr<ds::HealthCheck> hc) {
    auto p = HealthProbe::Make(io, workers);
    p->Init(url, dom, std::move(hc), &owner, ep);
    probes.push_back(p);
    return p;
  }
  FakeOwner owner;
  IoPool io{2};
  WorkerPool workers{2};
  std::shared_ptr<Endpoint> ep;
  std::vector<std::shared_ptr<HealthProbe>> probes;
};

TEST(HealthProbeTest, DefaultsAndKey) {
  ds::HealthCheck hc;
  hc.HealthCheckHeaders = {{"accept", "text/html"}};
  ApplyDefaults(hc);
  EXPECT_EQ(hc.HealthCheckWindowSize, 6);
  EXPECT_EQ(hc.HealthCheckThreshold, 3);
  EXPECT_EQ(hc.HealthCheckPath, "/");
  EXPECT_EQ(hc.HealthCheckMethod, "GET");
  EXPECT_EQ(hc.HealthCheckInterval.ns, 2000 * kMs);
  EXPECT_EQ(hc.HealthCheckTimeout.ns, 5000 * kMs);
  EXPECT_EQ(hc.HealthCheckStatus, 200);
  EXPECT_EQ(hc.HealthCheckHeaders.size(), 3u);
  EXPECT_EQ(hc.HealthCheckHeaders["Accept"], "application/vnd.router.healthcheck+json");
  EXPECT_EQ(hc.HealthCheckHeaders["Accept-Encoding"], "gzip");

  ds::HealthCheck neg;
  neg.HealthCheckWindowSize = -2;
  neg.HealthCheckThreshold = -1;
  neg.HealthCheckTimeout = -1;
  ApplyDefaults(neg);
  EXPECT_EQ(neg.HealthCheckWindowSize, 6);
  EXPECT_EQ(neg.HealthCheckThreshold, -1);
  EXPECT_EQ(neg.HealthCheckTimeout.ns, 5000 * kMs);

  ds::RoutingRules a;
  a.HealthCheck.HealthCheckHeaders = {{"X-Auth", "secret"}};
  ApplyDefaults(a.HealthCheck);
  ds::RoutingRules b = a;
  b.HealthCheck.HealthCheckStartHealthy = true;
  ds::RoutingRules c = a;
  c.HealthCheck.HealthCheckHeaders["X-Auth"] = "other";
  std::string key = ProbeKey("http://n", "d.example", a.HealthCheck);
  EXPECT_EQ(key, ProbeKey("http://n", "d.example", b.HealthCheck));
  EXPECT_NE(key, ProbeKey("http://n", "d.example", c.HealthCheck));
  // The endpoints index probes by the hash of the same bytes.
  EXPECT_EQ(ProbeKeyHash("http://n", "d.example", a.HealthCheck), Fnv1a64(key));
  EXPECT_NE(ProbeKeyHash("http://n", "d.example", a.HealthCheck),
            ProbeKeyHash("http://n", "d.example", c.HealthCheck));
  using namespace std::string_literals;
  EXPECT_EQ(key,
            "http://n\0d.example\0GET\0/\0"s
            "200\0"s
            "6\0"s
            "3\0"s
            "2000000000\0"s
            "5000000000\0false\0"s
            "Accept=application/vnd.router.healthcheck+json\0Accept-Encoding=gzip\0"s
            "X-Auth=secret\0"s);
  std::string logged = ProbeKeyForLog(key);
  EXPECT_EQ(logged.find("secret"), std::string::npos);
  EXPECT_NE(logged.find("X-Auth=[hidden]"), std::string::npos);
  // One printable run: fields separated by "|", no NUL or other control byte.
  EXPECT_EQ(logged,
            "http://n|d.example|GET|/|200|6|3|2000000000|5000000000|false|"
            "Accept=[hidden]|Accept-Encoding=[hidden]|X-Auth=[hidden]");
  EXPECT_EQ(ProbeKeyForLog("http://a|b\0host\nx\0"s), "http://a\\x7cb|host\\x0ax");
}

TEST(HealthProbeTest, PhasesSpreadOverTheIntervalAndFollowTheKey) {
  using std::chrono::nanoseconds;
  const nanoseconds interval = std::chrono::seconds(10);
  // 10,000 probes of one node, one per domain: each tenth of the interval gets about a tenth.
  int tenths[10] = {};
  ds::HealthCheck hc;
  ApplyDefaults(hc);
  for (int d = 0; d < 10000; ++d) {
    nanoseconds p =
        ProbePhase(ProbeKeyHash("https://cache1.example", "d" + std::to_string(d), hc), interval);
    ASSERT_GE(p.count(), 0);
    ASSERT_LT(p, interval);
    ++tenths[p.count() / 1'000'000'000];
  }
  for (int t : tenths) {
    EXPECT_GT(t, 850);
    EXPECT_LT(t, 1150);
  }
  // The same key gives the same phase; other keys mostly others, of 256 places.
  uint64_t key = ProbeKeyHash("https://cache1.example", "d1", hc);
  EXPECT_EQ(ProbePhase(key, interval), ProbePhase(key, interval));
  std::set<int64_t> places;
  for (uint64_t k = key; k < key + 16; ++k) {
    places.insert(ProbePhase(k, interval).count());
    EXPECT_EQ(ProbePhase(k, interval).count() % (10'000'000'000 / 256), 0);
  }
  EXPECT_GT(places.size(), 12u);
  EXPECT_EQ(ProbePhase(key, nanoseconds(0)), nanoseconds(0));
}

TEST(HealthProbeTest, WindowSizeAndThresholdClamped) {
  struct Case {
    int64_t in;
    int64_t size;       // the window size it becomes
    int64_t threshold;  // the threshold it becomes
    bool logged;
  };
  const int64_t big = (int64_t{1} << 32) + 6;
  const std::vector<Case> cases = {
      {10000, 10000, 10000, false},     {10001, 10000, 10000, true}, {big, 10000, 10000, true},
      {1000000000, 10000, 10000, true}, {-big, 6, -10000, true},  // a negative size becomes 6 after
                                                                  // the clamp
  };
  auto& logs = helmix::testing::LogCapture::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    logs.Drain();
    logs.Take();
    ds::HealthCheck hc;
    hc.HealthCheckWindowSize = c.in;
    hc.HealthCheckThreshold = c.in;
    ApplyDefaults(hc);
    EXPECT_EQ(hc.HealthCheckWindowSize, c.size);
    EXPECT_EQ(hc.HealthCheckThreshold, c.threshold);
    bool saw_error = false;
    logs.Drain();
    for (const auto& line : logs.Take()) {
      saw_error = saw_error ||
                  (line.rfind("ERROR ", 0) == 0 && line.find("using 10000") != std::string::npos) ||
                  line.find("using -10000") != std::string::npos;
    }
    EXPECT_EQ(saw_error, c.logged);
  }
  // The probe's window takes the clamped size.
  Rig rig;
  auto hc = Check(0, 0, kMs * 1000);
  hc->HealthCheckWindowSize = big;
  hc->HealthCheckThreshold = big;
  auto p = rig.Probe("http://127.0.0.1:1", nullptr, hc);
  EXPECT_EQ(p->Window()->Size(), 10000);
  EXPECT_EQ(p->Window()->Threshold(), 10000);
  EXPECT_EQ(p->Status().WindowSize, 10000);
}

TEST(HealthProbeTest, AttemptCapFromTheDescriptorLimit) {
  const std::vector<std::pair<uint64_t, std::size_t>> cases = {
      {0, 16}, {20, 16}, {1024, 512}, {1048576, 524288}};
  for (const auto& [limit, cap] : cases) {
    EXPECT_EQ(AttemptCapForLimit(limit), cap) << limit;
  }
  AttemptGate gate(2);
  int woken = 0;
  auto wake = [&] { ++woken; };
  EXPECT_TRUE(gate.Enter(wake));
  EXPECT_TRUE(gate.Enter(wake));
  EXPECT_FALSE(gate.Enter(wake));
  EXPECT_FALSE(gate.Enter(wake));
  EXPECT_EQ(gate.Waiting(), 2u);
  gate.Leave();  // the place passes to the first waiter
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(gate.InFlight(), 2u);
  gate.SetCap(3);  // a wider cap lets the next waiter in at once
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(gate.InFlight(), 3u);
  gate.SetCap(1);  // a narrower one lets places lapse as they are left
  gate.Leave();
  gate.Leave();
  EXPECT_EQ(gate.InFlight(), 1u);
  gate.Leave();
  EXPECT_EQ(gate.InFlight(), 0u);
}

// Probes stopped while they waited for a place hand it back from inside their wake; a long
// run of them passes the place along without nesting a call per waiter (which overflowed the
// stack when a deployment or the router's end stopped thousands of waiting probes at once).
TEST(HealthProbeTest, AttemptGatePassesAPlaceAlongManyWaitersThatGiveItBack) {
  AttemptGate gate(1);
  ASSERT_TRUE(gate.Enter([] {}));
  constexpr int kGone = 300000;
  int handedBack = 0;
  for (int i = 0; i < kGone; ++i) {
    EXPECT_FALSE(gate.Enter([&] {
      ++handedBack;
      gate.Leave();
    }));
  }
  bool taken = false;
  EXPECT_FALSE(gate.Enter([&] { taken = true; }));
  gate.Leave();
  EXPECT_EQ(handedBack, kGone);
  EXPECT_TRUE(taken);
  EXPECT_EQ(gate.InFlight(), 1u);
  EXPECT_EQ(gate.Waiting(), 0u);
  gate.Leave();
  EXPECT_EQ(gate.InFlight(), 0u);
}

// Probes over the cap wait for a place instead of opening a connection each.
TEST(HealthProbeTest, AttemptsInFlightStayUnderTheCap) {
  AttemptGate& gate = ProbeAttemptGate();
  std::size_t saved_cap = gate.Cap();
  gate.SetCap(2);
  uint64_t waits_before = ProbeStats().gateWaits.load();
  {
    Rig rig;
    FakeCacheNode node({.threads = 4});
    FakeAnswer slow;
    slow.delay = std::chrono::milliseconds(100);
    node.SetAnswer(slow);
    for (int i = 0; i < 6; ++i) {
      rig.Probe(node.BaseURL(), nullptr, Check(1, 1, 20 * kMs))->Start();
    }
    ASSERT_TRUE(node.WaitForRequests(12));
    EXPECT_LE(node.MaxInFlight(), 2u);
    EXPECT_GT(ProbeStats().gateWaits.load(), waits_before);
    for (auto& p : rig.probes) {
      p->Stop();
    }
    Drain(rig.io);
  }
  EXPECT_EQ(gate.InFlight(), 0u);
  gate.SetCap(saved_cap);
}

// A large health body is decoded away from the io thread, and an equal body is not decoded
// again: the domain set stays the one already built.
TEST(HealthProbeTest, LargeHealthBodiesDecodedOncePerChange) {
  std::string domains;
  for (int i = 0; i < 60000; ++i) {
    domains += (i > 0 ? ",\"" : "\"") + std::to_string(i) + ".node.example.com\"";
  }
  auto body = [&](const std::string& status) {
    return R"({"version":1,"status":")" + status + R"(","domains":[)" + domains + "]}";
  };
  Rig rig;
  FakeCacheNode node;
  FakeAnswer a;
  a.contentType = std::string(kHealthJSONType);
  a.body = body("healthy");
  ASSERT_GT(a.body.size(), std::size_t{1} << 20);
  node.SetAnswer(a);
  auto p = rig.Probe(node.BaseURL(), nullptr, Check(1, 1, 20 * kMs));
  uint64_t before = ProbeStats().healthDecodes.load();
  p->Start();
  ASSERT_TRUE(node.WaitForRequests(2));
  ASSERT_TRUE(rig.owner.WaitDirty(1));
  auto first = p->GetActiveDomains();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 60000u);
  EXPECT_TRUE(p->HealthyForDomain("59999.node.example.com"));
  EXPECT_FALSE(p->HealthyForDomain("60000.node.example.com"));
  ASSERT_TRUE(node.WaitForRequests(6));
  EXPECT_EQ(p->GetActiveDomains(), first);  // the very same set
  EXPECT_LE(ProbeStats().healthDecodes.load() - before, 2u);

  a.body = body("down");
  node.SetAnswer(a);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p->Healthy() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(node.WaitForRequests(node.Count() + 1));
  }
  EXPECT_FALSE(p->Healthy());
}

TEST(HealthProbeTest, JoinURLPath) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"http://n:8080", "/health", "http://n:8080/health"},
      {"http://n/base/", "health/", "http://n/base/health/"},
      {"http://n/a/b", "../c/./d", "http://n/a/c/d"},
      {"http://n", "/", "http://n/"},
      {"http://n/x?q=1", "/h", "http://n/x/h?q=1"},
  };
  for (const auto& [base, path, want] : cases) {
    EXPECT_EQ(*JoinURLPath(base, path), want) << base << " + " << path;
  }
  EXPECT_FALSE(JoinURLPath("no scheme", "/").ok());
}

TEST(HealthProbeTest, Intake) {
  const std::string json = std::string(kHealthJSONType);
  auto health = [](const std::string& status, const std::string& domains) {
    return R"({"version":1,"status":")" + status + R"(","mbps":0,"max_mbps":0,"score":0)" +
           domains + "}";
  };
  FakeAnswer html;
  html.body = "<html>fine</html>";
  FakeAnswer charset;
  charset.contentType = "Application/VND.Router.HealthCheck+JSON; charset=utf-8";
  charset.body = health("healthy", R"(,"domains":["a.example"])");
  FakeAnswer empty = charset;
  empty.body = health("healthy", R"(,"domains":[])");
  FakeAnswer v0;
  v0.contentType = "application/json";
  v0.body = R"({"version":0,"status":"healthy","domains":["a.example"]})";
  FakeAnswer not_json;
  not_json.contentType = json;
  not_json.body = "not json";
  FakeAnswer down;
  down.contentType = json;
  down.body = health("down", "");
  FakeAnswer unavailable;
  unavailable.status = 503;
  FakeAnswer gz = charset;
  gz.body = helmix::testing::Gzip(charset.body);
  gz.headers = {{"Content-Encoding", "gzip"}};
  FakeAnswer gz_over = gz;
  gz_over.body = helmix::testing::Gzip(std::string(kMaxBodyBytes + 1, ' '));
  FakeAnswer hang;
  hang.hang = true;

  struct Case {
    const char* name;
    std::optional<FakeAnswer> answer;  // none: connection refused
    bool running;
    std::string lastError;
    std::optional<std::vector<std::string>> active;  // none: every domain
  };
  const std::vector<Case> cases = {
      {"200 html", html, true, "", std::nullopt},
      {"media type with charset and domains", charset, true, "",
       std::vector<std::string>{"a.example"}},
      {"empty domains list", empty, true, "", std::vector<std::string>{}},
      {"application/json with version 0", v0, true, "", std::nullopt},
      {"media type with a non-JSON body", not_json, false, "health JSON could not be parsed",
       std::nullopt},
      {"status down", down, false, "", std::nullopt},
      {"503", unavailable, false, "Got status: 503, Expected: 200", std::nullopt},
      {"connection refused", std::nullopt, false, "", std::nullopt},
      {"gzip", gz, true, "", std::vector<std::string>{"a.example"}},
      {"gzip over the cap", gz_over, false,
       "Error: gzip read: decompressed body over 10485760 bytes, Status: 200", std::nullopt},
      {"hang", hang, false, "Error: timeout, Status: 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::optional<FakeCacheNode> node;
    std::string url;
    std::string want_error = c.lastError;
    if (c.answer) {
      node.emplace();
      node->SetAnswer(*c.answer);
      url = node->BaseURL();
    } else {
      FakeCacheNode gone;
      url = gone.BaseURL();
      want_error =
          "Error: dial tcp " + gone.HostPort() + ": connect: connection refused, Status: 0";
    }
    // A single-shaped probe (no domain) on a per-domain endpoint never re-shapes it.
    auto p = rig.Probe(url, nullptr, Check(1, 1, 20 * kMs, 300 * kMs));
    p->Start();
    if (node) {
      // The second request starts only after the first answer was taken in.
      ASSERT_TRUE(node->WaitForRequests(2));
    } else {
      ASSERT_TRUE(rig.owner.WaitDirty(1));
    }
    p->Stop();
    EXPECT_EQ(p->Healthy(), c.running);
    auto st = p->Status();
    EXPECT_EQ(st.LastError, want_error);
    EXPECT_EQ(st.State, c.running ? ds::NodeState::Running : ds::NodeState::Down);
    auto active = p->GetActiveDomains();
    if (c.active) {
      ASSERT_TRUE(active);
      EXPECT_EQ(active->Names(), *c.active);
      EXPECT_EQ(p->HealthyForDomain("a.example"), c.running && active->Contains("a.example"));
      EXPECT_FALSE(p->HealthyForDomain("b.example"));
    } else {
      EXPECT_FALSE(active);
      EXPECT_EQ(p->HealthyForDomain("b.example"), c.running);
    }
    bool dirty = c.running || !want_error.empty() || c.active.has_value();
    EXPECT_EQ(rig.owner.Dirty() > 0, dirty);
    EXPECT_EQ(rig.owner.Removals(), 0);
    if (node) {
      auto req = node->Requests()[0];
      EXPECT_EQ(req.Values("Accept"), std::vector<std::string>{json});
      EXPECT_EQ(req.Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
    }
  }
}

TEST(HealthProbeTest, UtilizationFromHealthJSONAndMaintenance) {
  // Declared before the rig: a re-sort queued by the last answer may run while it stops.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> sorted;
  Rig rig;
  FakeCacheNode node;
  FakeAnswer a;
  a.contentType = std::string(kHealthJSONType);
  a.body = R"({"version":1,"status":"healthy","mbps":12.5,"max_mbps":100,"score":0.5})";
  node.SetAnswer(a);
  auto p = rig.Probe(node.BaseURL(), nullptr, Check(1, 1, 20 * kMs));
  rig.ep->SetProbeSortFn([&](int64_t id) {
    std::lock_guard<std::mutex> l(mu);
    sorted.push_back(id);
    cv.notify_all();
  });
  p->Start();
  ASSERT_TRUE(node.WaitForRequests(3));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return !sorted.empty(); }));
  }
  EXPECT_EQ(rig.ep->GetUtilization(), 12.5);
  EXPECT_EQ(rig.ep->GetUtilizationScore(), 0.5);
  EXPECT_EQ(rig.ep->GetUtilizationLimit(), 100);
  EXPECT_EQ(rig.ep->State()->Config.MaxMbpsHard, 100);
  // Equal values on the following answers: no further re-sort.
  ASSERT_TRUE(node.WaitForRequests(5));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(sorted, std::vector<int64_t>{7});
  }

  auto& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  a.body = R"({"version":1,"status":"maintenance","max_mbps":0})";
  node.SetAnswer(a);
  ASSERT_TRUE(rig.owner.WaitRemovals(1));
  EXPECT_TRUE(logs.WaitFor("maintenance detected for 7-node, removing endpoint"));
  EXPECT_FALSE(p->Healthy());
  EXPECT_EQ(rig.ep->GetUtilizationLimit(), 0);
}

TEST(HealthProbeTest, ErrorTextsRaiseDirtyOnlyWhenTheyChange) {
  Rig rig;
  FakeCacheNode node;
  FakeAnswer a;
  a.status = 503;
  node.SetAnswer(a);
  auto p = rig.Probe(node.BaseURL(), nullptr, Check(1, 1, 20 * kMs));
  p->Start();
  ASSERT_TRUE(node.WaitForRequests(2));
  int after = rig.owner.Dirty();
  EXPECT_EQ(after, 1);  // the first 503 changed the error text
  ASSERT_TRUE(node.WaitForRequests(5));
  EXPECT_EQ(rig.owner.Dirty(), after);  // identical errors, unchanged window
  a.status = 404;
  node.SetAnswer(a);
  ASSERT_TRUE(rig.owner.WaitDirty(after + 1));
  EXPECT_EQ(p->Status().LastError, "Got status: 404, Expected: 200");
}

TEST(HealthProbeTest, OneAttemptAtATimeAndTicksDropped) {
  Rig rig;
  FakeCacheNode node;
  FakeAnswer slow;
  slow.delay = std::chrono::milliseconds(120);
  node.SetAnswer(slow);
  uint64_t dropped_before = ProbeStats().ticksDropped.load();
  auto p = rig.Probe(node.BaseURL(), nullptr, Check(2, 1, 20 * kMs));
  p->Start();
  ASSERT_TRUE(node.WaitForRequests(3));
  p->Stop();
  // Ticks kept coming every 20 ms while each answer took 120 ms: all but one were dropped,
  // and no request ever overlapped another.
  EXPECT_GT(ProbeStats().ticksDropped.load(), dropped_before);
  EXPECT_EQ(node.MaxInFlight(), 1u);
}

TEST(HealthProbeTest, StopReturnsWithARequestInFlightAndTakesNothingIn) {
  Rig rig;
  FakeCacheNode node;
  FakeAnswer hang;
  hang.hang = true;
  node.SetAnswer(hang);
  auto p = rig.Probe(node.BaseURL(), nullptr, Check(1, 1, 20 * kMs, 60000 * kMs));
  p->Start();
  EXPECT_TRUE(p->IsStarted());
  ASSERT_TRUE(node.WaitForRequests(1));
  int dirty = rig.owner.Dirty();
  p->Stop();
  Drain(rig.io);
  EXPECT_EQ(rig.owner.Dirty(), dirty);
  EXPECT_EQ(p->Status().LastError, "");
  EXPECT_TRUE(p->Status().Started->IsZero());
  EXPECT_FALSE(p->IsStarted());
  EXPECT_EQ(node.Count(), 1u);
  // Start without a new Init does not re-arm a stopped probe.
  p->Start();
  Drain(rig.io);
  EXPECT_EQ(node.Count(), 1u);
}

// Probes of one io context whose ticks fall on the same moments share one timer (an interval of
// 1 ms has a single place): each makes its own attempts, and a stopped one leaves the place
// while the others go on, whatever the order they leave in.
TEST(HealthProbeTest, ProbesSharingTheirTicksLeaveOneByOne) {
  Rig rig;
  IoPool one{1};
  std::vector<std::unique_ptr<FakeCacheNode>> nodes;
  std::vector<std::shared_ptr<HealthProbe>> probes;
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(std::make_unique<FakeCacheNode>());
    auto p = HealthProbe::Make(one, rig.workers);
    p->Init(nodes.back()->BaseURL(), nullptr, Check(1, 1, 1 * kMs), &rig.owner, rig.ep);
    p->Start();
    probes.push_back(p);
  }
  for (auto& n : nodes) {
    ASSERT_TRUE(n->WaitForRequests(3));
  }
  // The first leaves (the last takes its slot), then that last one.
  probes[0]->Stop();
  probes[2]->Stop();
  Drain(one);
  // Requests already on their way when the probes stopped have arrived by the time the probe
  // left running has made five more.
  ASSERT_TRUE(nodes[1]->WaitForRequests(nodes[1]->Count() + 5));
  const std::size_t first = nodes[0]->Count(), last = nodes[2]->Count();
  ASSERT_TRUE(nodes[1]->WaitForRequests(nodes[1]->Count() + 10));
  EXPECT_EQ(nodes[0]->Count(), first);
  EXPECT_EQ(nodes[2]->Count(), last);
  probes[1]->Stop();
  Drain(one);
}

TEST(HealthProbeTest, LoopsStartedInABatchBeginAtItsFlush) {
  Rig rig;
  FakeCacheNode batched;
  FakeCacheNode stoppedEarly;
  FakeCacheNode clock;
  auto a = rig.Probe(batched.BaseURL(), nullptr, Check(2, 1, 20 * kMs));
  auto b = rig.Probe(stoppedEarly.BaseURL(), nullptr, Check(2, 1, 20 * kMs));
  auto c = rig.Probe(clock.BaseURL(), nullptr, Check(2, 1, 20 * kMs));
  {
    ProbeStartBatch batch;
    a->Start();
    b->Start();
    EXPECT_TRUE(a->IsStarted());
    b->Stop();
    // A probe started outside the batch (another thread) runs at once; while it makes eight
    // attempts (160 ms and more, beyond any start jitter), the collected loops make none.
    std::thread([&] { c->Start(); }).join();
    ASSERT_TRUE(clock.WaitForRequests(8));
    EXPECT_EQ(batched.Count(), 0u);
    batch.Flush();
    ASSERT_TRUE(batched.WaitForRequests(1));
  }
  ASSERT_TRUE(batched.WaitForRequests(batched.Count() + 3));
  // The probe stopped before the flush never ran.
  EXPECT_EQ(stoppedEarly.Count(), 0u);
}

TEST(HealthProbeTest, IntervalZeroOrLessNeverProbes) {
  Rig rig;
  FakeCacheNode node;
  auto hc = Check(1, 1, -1);
  auto p = rig.Probe(node.BaseURL(), nullptr, hc);
  auto& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  p->Start();
  EXPECT_TRUE(logs.WaitFor("Health probe interval <= 0, not starting probe."));
  EXPECT_TRUE(p->IsStarted());
  Drain(rig.io);
  EXPECT_EQ(node.Count(), 0u);
}

TEST(HealthProbeTest, InitResizesAnInheritedWindow) {
  Rig rig;
  auto p = HealthProbe::Make(rig.io, rig.workers);
  auto w = std::make_shared<ProbeWindow>(6, 3, true);
  p->SetWindow(w);
  p->Init("http://127.0.0.1:1", nullptr, Check(3, 2, 1000 * kMs), &rig.owner, rig.ep);
  EXPECT_EQ(p->Window()->Size(), 3);
  EXPECT_TRUE(p->Healthy());
  auto s = p->Status();
  EXPECT_EQ(s.WindowSize, 3);
  EXPECT_EQ(s.Healthy, 3);
  EXPECT_EQ(s.URL, "http://127.0.0.1:1");
  EXPECT_TRUE(s.Started->IsZero());
}

}  // namespace
}  // namespace helmix::reqrouter
