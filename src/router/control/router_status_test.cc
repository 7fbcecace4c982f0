// Status collection, heartbeats and node state of the router: the fingerprints and deltas as a
// table of collections, heartbeats over a real nats-server checked with OpenSSL, and the UID
// lock with its files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/args/args.h"
#include "pkg/cnats/cnats.h"
#include "pkg/cnats/gzip.h"
#include "pkg/cnats/options.h"
#include "pkg/cnats/subject.h"
#include "pkg/ds/codec.h"
#include "pkg/file/file.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/tokens/tokens.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/health/healthprobewindow.h"
#include "src/router/listen/tlscontainer.h"
#include "tests/testing/nats_server.h"

namespace helmix::reqrouter {

class RouterTestPeer {
 public:
  explicit RouterTestPeer(Router& r) : r_(r) {}
  void Collect(std::vector<std::string> tags, std::vector<ds::PluginGRPCHealth> g,
               std::vector<ds::RoutingHealth> h) {
    MutexLock l(r_.hbMutex);
    r_.collectStatusFrom(std::move(tags), std::move(g), std::move(h));
  }
  routerStatusSnapshot Fields() {
    MutexLock l(r_.hbMutex);
    return r_.statusFields;
  }
  void SetDirty(uint32_t v) { r_.statusDirty.store(v); }
  void SetFirst(uint32_t v) { r_.firstStatusUpdate.store(v); }
  void SetBaseDir(std::string d) { r_.baseDir = std::move(d); }
  void SetNats(std::shared_ptr<cnats::NatsHelper> nc, cnats::SubjectGenerator g) {
    MutexLock l(r_.ncMu);
    r_.nc = std::move(nc);
    MutexLock s(r_.subMu);
    r_.sgen = std::move(g);
  }
  void SetState(ds::NodeState s) { r_.SetState(s); }
  // Holds hbMutex as a heartbeat in progress does.
  std::unique_lock<Mutex> HoldHeartbeat() { return std::unique_lock<Mutex>(r_.hbMutex); }
  // A heartbeat's collection, without the rest of the heartbeat.
  void CollectNow() {
    MutexLock l(r_.hbMutex);
    r_.collectStatus();
  }
  // Runs `f` while a deployment holds the configuration.
  template <typename F>
  void WhileConfigHeld(F f) {
    WriteGuard g(r_.confMutex);
    f();
  }
  void SetEndpoints(std::map<int64_t, std::shared_ptr<Endpoint>> eps) {
    WriteGuard g(r_.confMutex);
    r_.endpoints = std::move(eps);
  }

 private:
  Router& r_;
};

namespace {

using ds::NodeState;
using namespace std::chrono_literals;

ds::RoutingHealth Entry(std::string agent, int64_t domain, int64_t healthy = 1,
                        std::chrono::milliseconds probe = std::chrono::milliseconds(10),
                        double score = 0) {
  ds::RoutingHealth h;
  h.AgentID = static_cast<int64_t>(agent.size());
  h.AgentName = std::move(agent);
  h.DomainID = domain;
  h.DomainName = Sprintf("d%d.example.com", domain);
  h.Healthy = healthy;
  h.Threshold = 2;
  h.WindowSize = 3;
  h.State = healthy != 0 ? NodeState::Running : NodeState::Down;
  h.Method = "GET";
  h.URL = "http://node/health";
  h.ExpectedStatus = 200;
  h.AvgProbeTime = std::chrono::nanoseconds(probe).count();
  h.Score = score;
  return h;
}

// 64 hexadecimal digits that differ for every `i` and do not compress.
std::string Noise(int i) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  std::string in = std::to_string(i);
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), md);
  std::string out;
  for (unsigned char c : md) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

// The value of a family's series for one report kind in Prometheus text; -1 when missing.
int64_t Counter(const std::string& text, const std::string& family, const std::string& report) {
  std::size_t at = 0;
  const std::string label = ",report=\"" + report + "\"} ";
  while ((at = text.find(family + "{", at)) != std::string::npos) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (auto l = line.find(label); l != std::string::npos) {
      return std::stoll(line.substr(l + label.size()));
    }
    at = end;
  }
  return -1;
}

// The health fingerprint recomputed here from its definition.
std::string ExpectedSHA(const std::vector<ds::RoutingHealth>& sorted,
                        const std::vector<ds::PluginGRPCHealth>& grpc) {
  std::string s;
  for (const auto& h : sorted) {
    s += h.AgentName + ":" + std::to_string(h.DomainID) + ";";
  }
  for (const auto& g : grpc) {
    s += std::to_string(g.PluginGRPCID) + "," + (g.Connected ? "true" : "false") + "," +
         g.LastConnError + "," + g.LastReqError + ";";
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::vector<std::string> Keys(const std::vector<ds::RoutingHealth>& l) {
  std::vector<std::string> out;
  out.reserve(l.size());
  for (const auto& h : l) {
    out.push_back(h.AgentName + ":" + std::to_string(h.DomainID));
  }
  return out;
}

TEST(StatusTest, FullReportThenDeltas) {
  Router r(nullptr);
  RouterTestPeer p(r);
  ds::PluginGRPCHealth g;
  g.PluginGRPCID = 4;
  g.Connected = true;
  std::vector<ds::PluginGRPCHealth> grpc = {g};
  std::vector<ds::RoutingHealth> base = {Entry("b", 2), Entry("a", 7), Entry("b", 1)};

  p.SetFirst(1);
  p.Collect({"t1"}, grpc, base);
  routerStatusSnapshot f = p.Fields();
  EXPECT_TRUE(f.HealthFull);
  EXPECT_EQ(Keys(f.RoutingHealth), (std::vector<std::string>{"a:7", "b:1", "b:2"}));
  EXPECT_EQ(f.HealthSHA, ExpectedSHA({Entry("a", 7), Entry("b", 1), Entry("b", 2)}, grpc));
  EXPECT_EQ(r.FirstStatusUpdate(), 0u);
  EXPECT_EQ(r.StatusDirty(), 1u);
  p.SetDirty(0);

  struct Step {
    const char* what;
    std::vector<std::string> tags;
    std::vector<ds::RoutingHealth> health;
    bool stored;                    // a new report was stored (dirty raised)
    std::vector<std::string> keys;  // its entries
  };
  const Step steps[] = {
      {"nothing changed", {"t1"}, base, false, {}},
      {"one node down", {"t1"}, {Entry("b", 2), Entry("a", 7, 0), Entry("b", 1)}, true, {"a:7"}},
      {"probe 10 -> 19 ms is not reported",
       {"t1"},
       {Entry("b", 2), Entry("a", 7, 0), Entry("b", 1, 1, 19ms)},
       false,
       {}},
      {"then 21 ms, measured against 10 ms",
       {"t1"},
       {Entry("b", 2), Entry("a", 7, 0), Entry("b", 1, 1, 21ms)},
       true,
       {"b:1"}},
      {"4 ms against 21 ms",
       {"t1"},
       {Entry("b", 2), Entry("a", 7, 0), Entry("b", 1, 1, 4ms)},
       true,
       {"b:1"}},
      {"score change",
       {"t1"},
       {Entry("b", 2, 1, 10ms, 0.5), Entry("a", 7, 0), Entry("b", 1, 1, 4ms)},
       true,
       {"b:2"}},
      {"static tags alone: a delta without entries",
       {"t1", "t2"},
       {Entry("b", 2, 1, 10ms, 0.5), Entry("a", 7, 0), Entry("b", 1, 1, 4ms)},
       true,
       {}},
      {"a missing pair only: skipped",
       {"t1", "t2"},
       {Entry("b", 2, 1, 10ms, 0.5), Entry("a", 7, 0)},
       false,
       {}},
  };
  for (const Step& s : steps) {
    std::string before = p.Fields().HealthSHA;
    p.Collect(s.tags, grpc, s.health);
    routerStatusSnapshot now = p.Fields();
    EXPECT_EQ(r.StatusDirty() != 0, s.stored) << s.what;
    std::vector<ds::RoutingHealth> sorted = s.health;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.AgentName != b.AgentName ? a.AgentName < b.AgentName : a.DomainID < b.DomainID;
    });
    EXPECT_EQ(now.HealthSHA, ExpectedSHA(sorted, grpc)) << s.what;
    if (s.stored) {
      EXPECT_FALSE(now.HealthFull) << s.what;
      EXPECT_EQ(Keys(now.RoutingHealth), s.keys) << s.what;
      EXPECT_EQ(now.StaticTags, s.tags) << s.what;
    }
    if (std::string_view(s.what).starts_with("a missing pair")) {
      EXPECT_NE(now.HealthSHA, before);
    }
    p.SetDirty(0);
  }

  // An entry reported before its probe had a time reports the first time it has, once.
  p.SetFirst(1);
  p.Collect({}, {}, {Entry("z", 1, 1, 0ms)});
  p.SetDirty(0);
  p.Collect({}, {}, {Entry("z", 1, 1, 3ms)});
  EXPECT_EQ(r.StatusDirty(), 1u);
  EXPECT_EQ(Keys(p.Fields().RoutingHealth), std::vector<std::string>{"z:1"});
  EXPECT_EQ(p.Fields().RoutingHealth.at(0).AvgProbeTime.ns, 3'000'000);
  p.SetDirty(0);
  p.Collect({}, {}, {Entry("z", 1, 1, 4ms)});
  EXPECT_EQ(r.StatusDirty(), 0u);

  // A score that is not a number is reported as 0, never as NaN in JSON.
  p.SetFirst(1);
  p.Collect({}, {}, {Entry("n", 1, 1, 10ms, std::nan(""))});
  EXPECT_EQ(p.Fields().RoutingHealth.at(0).Score, 0);
}

class HeartbeatTest : public ::testing::Test {
 protected:
  virtual testing::NatsServer::Options ServerOptions() { return {}; }
  void SetUp() override {
    char tmpl[] = "/tmp/router_status_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto srv = testing::NatsServer::Start(ServerOptions());
    ASSERT_TRUE(srv.ok()) << srv.error().Text();
    server_ = std::move(*srv);
    auto tok = tokens::NewUID(77, tokens::TokenType::Private);
    ASSERT_TRUE(tok.ok());
    auto dec = tokens::DecodeUID(*tok);
    ASSERT_TRUE(dec.ok());
    signer_ = *dec;
    auto opts = cnats::ClientOpts(std::chrono::seconds(5), std::chrono::milliseconds(100),
                                  std::chrono::seconds(2), "", "", "", "", "status-test", false, 3);
    ASSERT_TRUE(opts.ok()) << opts.error().Text();
    auto nc = cnats::Connect(server_->URL(), *opts);
    ASSERT_TRUE(nc.ok()) << nc.error().Text();
    nc_ = *nc;
    auto g = cnats::New("router", "77-r1");
    ASSERT_TRUE(g.ok());
    gen_ = *g;
    router_ = std::make_unique<Router>(nullptr);
    RouterTestPeer p(*router_);
    p.SetBaseDir(dir_);
    p.SetNats(nc_, gen_);
    p.SetState(NodeState::Running);
    router_->SetPrivateKeyAndID(
        std::string(reinterpret_cast<const char*>(signer_.private_key.data()), 64), 77);
    router_->SetQuorvexVerified(true);
    router_->setNeedConfigSync(false);
    auto sub = nc_->Subscribe(gen_.RouterHeartbeatUpdate(), [this](const cnats::Msg& m) {
      std::lock_guard l(mu_);
      got_.push_back(std::string(m.Data));
      cv_.notify_all();
    });
    ASSERT_TRUE(sub.ok());
    sub_ = *sub;
  }
  void TearDown() override {
    router_.reset();
    nc_->Close();
    std::string cmd = "rm -rf " + dir_;
    (void)!std::system(cmd.c_str());
  }

  // Sends one heartbeat and waits for it on the bus.
  ds::Heartbeat Beat() {
    std::size_t n;
    {
      std::lock_guard l(mu_);
      n = got_.size();
    }
    router_->SendHeartbeat();
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(10), [&] { return got_.size() > n; }));
    ds::Heartbeat hb;
    if (got_.size() > n) {
      // As Quorvex reads it: a body that starts with 1f 8b is inflated first.
      lastGzipped_ = cnats::IsGzip(got_[n]);
      std::string body = lastGzipped_ ? cnats::gunzipData(got_[n]).value() : got_[n];
      EXPECT_TRUE(ds::FromJSON(body, hb).ok()) << body.substr(0, 200);
    }
    return hb;
  }

  // Agent 7, the router's only endpoint, with a probe per domain of `rs` that is not due for
  // an hour: the test records the probes' results.
  std::shared_ptr<Endpoint> ProbedEndpoint(ds::RoutingSet rs) {
    auto ep = Endpoint::Make();
    ds::AgentConfig cfg;
    cfg.BaseURL = "http://127.0.0.1:9";
    ep->Start("7-node", 7, cfg, {}, {}, false, router_.get());
    rs.Agents = {7};
    rs.Rule.HealthCheck.HealthCheckInterval = ds::Duration{3600'000'000'000};
    ep->InitProbes({rs});
    RouterTestPeer(*router_).SetEndpoints({{7, ep}});
    return ep;
  }

  // The signature text verified with OpenSSL from the public key over the canonical bytes.
  bool Verified(const ds::Heartbeat& hb) {
    auto t = tokens::DecodeToken(hb.Signature);
    if (!t.ok() || t->id != 77 || t->payload.size() != 64) {
      return false;
    }
    ds::Heartbeat unsigned_hb = hb;
    unsigned_hb.Signature.clear();
    std::string bytes = ds::ToBytes(unsigned_hb);
    EVP_PKEY* key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer_.public_key.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(t->payload.data()), 64,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
  }

  std::string dir_;
  std::unique_ptr<testing::NatsServer> server_;
  tokens::DecodedUID signer_;
  std::shared_ptr<cnats::NatsWrapper> nc_;
  cnats::SubjectGenerator gen_;
  cnats::SubscriptionPtr sub_;
  std::unique_ptr<Router> router_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
  bool lastGzipped_ = false;  // the last heartbeat Beat gave came gzip-compressed
};

TEST_F(HeartbeatTest, SignedFullFirstThenFingerprintOnly) {
  router_->RequestFullStatus("", "", "");
  ds::Heartbeat first = Beat();
  EXPECT_TRUE(Verified(first));
  EXPECT_TRUE(first.HealthFull);
  EXPECT_EQ(first.Version, "7.6.0");
  EXPECT_EQ(first.State, NodeState::Running);
  EXPECT_EQ(first.HealthSHA, ExpectedSHA({}, {}));

  ds::Heartbeat second = Beat();
  EXPECT_TRUE(Verified(second));
  EXPECT_FALSE(second.HealthFull);
  EXPECT_EQ(second.HealthSHA, first.HealthSHA);

  // The override file's digest travels as ConfigSHA, except while a sync is pending.
  std::ofstream(dir_ + "/override.json") << "[]";
  EXPECT_FALSE(Beat().ConfigSHA.empty());
  router_->setNeedConfigSync(true);
  EXPECT_TRUE(Beat().ConfigSHA.empty());
}

TEST_F(HeartbeatTest, UIDLockAndUnlock) {
  router_->SetUIDNats("", "", "uid-1");
  std::string path = dir_ + "/router.uid";
  Result<std::string> on_disk = file::ReadAll(path, 1024);
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(*on_disk, "uid-1");  // the exact bytes, no line end
  EXPECT_EQ(router_->FirstStatusUpdate(), 1u);
  EXPECT_TRUE(router_->ValidUID("uid-1"));
  EXPECT_FALSE(router_->ValidUID(""));

  // Another UID locks and keeps the first in memory and on disk.
  router_->SetUIDNats("", "", "uid-2");
  EXPECT_EQ(router_->GetState(), NodeState::Locked);
  EXPECT_EQ(router_->GetUID(), "uid-1");
  EXPECT_EQ(*file::ReadAll(path, 1024), "uid-1");
  EXPECT_EQ(Beat().State, NodeState::Locked);

  // Deleting router.uid unlocks at the next heartbeat, in the same heartbeat.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ds::Heartbeat hb = Beat();
  EXPECT_EQ(hb.State, NodeState::Running);
  EXPECT_EQ(hb.UID, "");
  router_->SetUIDNats("", "", "uid-3");
  EXPECT_EQ(*file::ReadAll(path, 1024), "uid-3");
}

TEST_F(HeartbeatTest, LockBeforeAnyUIDLastsAndReplies) {
  router_->Lock("", "", "maintenance");
  EXPECT_EQ(router_->GetState(), NodeState::Locked);
  // No UID file existed when the lock began: a heartbeat does not undo it.
  EXPECT_EQ(Beat().State, NodeState::Locked);
  EXPECT_EQ(router_->GetState(), NodeState::Locked);
}

TEST_F(HeartbeatTest, FailedPublishAsksForAFullReport) {
  router_->RequestFullStatus("", "", "");
  ds::Heartbeat hb = Beat();
  EXPECT_TRUE(hb.HealthFull);
  // A report that could not be sent is made again, whole.
  RouterTestPeer(*router_).SetDirty(1);
  nc_->Close();
  router_->SendHeartbeat();
  EXPECT_EQ(router_->FirstStatusUpdate(), 1u);
}

class SmallPayloadTest : public HeartbeatTest {
 protected:
  testing::NatsServer::Options ServerOptions() override {
    testing::NatsServer::Options o;
    o.config = "max_payload: 4096\n";
    return o;
  }
};

TEST_F(SmallPayloadTest, AReportBeyondTheMaximumPayloadLeavesTheHeartbeat) {
  std::vector<ds::RoutingHealth> many;
  many.reserve(200);
  for (int i = 0; i < 200; ++i) {
    many.push_back(Entry("node" + std::to_string(i), 1));
    many.back().LastError = Noise(i);  // so that gzip does not make it fit either
  }
  RouterTestPeer p(*router_);
  p.SetFirst(1);
  p.Collect({}, {}, many);
  // The heartbeat still goes out, signed, with the fingerprint of the whole list but without
  // the list; the next collection makes a full report again.
  ds::Heartbeat hb = Beat();
  EXPECT_TRUE(Verified(hb));
  EXPECT_FALSE(hb.HealthFull);
  EXPECT_TRUE(hb.RoutingHealth.empty());
  EXPECT_EQ(hb.HealthSHA, p.Fields().HealthSHA);
  EXPECT_EQ(router_->FirstStatusUpdate(), 1u);
  // A report that fits goes out whole.
  p.Collect({}, {}, {Entry("a", 1)});
  hb = Beat();
  EXPECT_TRUE(hb.HealthFull);
  EXPECT_EQ(hb.RoutingHealth.size(), 1u);
}

TEST_F(SmallPayloadTest, AReportTooLargeAsJSONGoesGzipped) {
  std::vector<ds::RoutingHealth> some;
  some.reserve(60);
  for (int i = 0; i < 60; ++i) {
    some.push_back(Entry("node" + std::to_string(i), 1));
  }
  ASSERT_GT(ds::ToJSON(some)->size(), 4096u);
  RouterTestPeer p(*router_);
  p.SetFirst(1);
  p.Collect({}, {}, some);
  ds::Heartbeat hb = Beat();
  EXPECT_TRUE(lastGzipped_);
  EXPECT_TRUE(Verified(hb));
  EXPECT_TRUE(hb.HealthFull);
  EXPECT_EQ(hb.RoutingHealth.size(), 60u);
  EXPECT_EQ(router_->FirstStatusUpdate(), 0u);
  EXPECT_EQ(Counter(router_->UpkeepMetrics(), "router_reports_gzipped", "heartbeat"), 1);
  // A heartbeat that fits goes plain.
  EXPECT_FALSE(Beat().HealthFull);
  EXPECT_FALSE(lastGzipped_);
}

TEST_F(SmallPayloadTest, AReportThatDoesNotFitIsNotBuiltAgainUntilAskedFor) {
  std::vector<ds::RoutingHealth> many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(Entry("node" + std::to_string(i), 1));
    many.back().LastError = Noise(i);
  }
  RouterTestPeer p(*router_);
  p.SetFirst(1);
  p.Collect({}, {}, many);
  EXPECT_TRUE(Beat().RoutingHealth.empty());
  EXPECT_EQ(Counter(router_->UpkeepMetrics(), "router_reports_too_large", "heartbeat"), 1);
  // The router's own lists are empty here: a full report built now would fit and go out. None
  // is built while health changes, within the back-off.
  for (int beat = 0; beat < 3; ++beat) {
    p.SetDirty(1);
    ds::Heartbeat hb = Beat();
    EXPECT_FALSE(hb.HealthFull) << beat;
    EXPECT_EQ(router_->FirstStatusUpdate(), 1u);
  }
  EXPECT_EQ(Counter(router_->UpkeepMetrics(), "router_reports_too_large", "heartbeat"), 1);
  // Asking for a full report is a change of content: it is built at once, and fits.
  router_->RequestFullStatus("", "", "");
  ds::Heartbeat hb = Beat();
  EXPECT_TRUE(hb.HealthFull);
  EXPECT_TRUE(hb.RoutingHealth.empty());
  EXPECT_EQ(router_->FirstStatusUpdate(), 0u);
}

// While a full report that does not fit is held back, what changes still reaches Quorvex: the
// collections make deltas against the report that did not fit.
TEST_F(SmallPayloadTest, ChangesReachQuorvexWhileAFullReportIsHeldBack) {
  ds::RoutingSet rs;
  for (int d = 0; d < 600; ++d) {
    ds::Domain dom;
    dom.ID = 1000 + d;
    dom.FQDN = Noise(d).substr(0, 20) + ".example.com";
    rs.Domains.push_back(dom);
  }
  auto ep = ProbedEndpoint(rs);
  router_->RequestFullStatus("", "", "");
  ds::Heartbeat hb = Beat();
  EXPECT_FALSE(hb.HealthFull);
  EXPECT_TRUE(hb.RoutingHealth.empty());
  EXPECT_EQ(Counter(router_->UpkeepMetrics(), "router_reports_too_large", "heartbeat"), 1);
  // One probe takes in a success: the next heartbeat carries exactly its entry.
  auto probes = ep->DomainProbesCopy();
  const std::string one = rs.Domains[17].FQDN;
  probes.at(one)->Window()->Record(true, std::chrono::milliseconds(5));
  hb = Beat();
  EXPECT_TRUE(Verified(hb));
  EXPECT_FALSE(hb.HealthFull);
  ASSERT_EQ(hb.RoutingHealth.size(), 1u);
  EXPECT_EQ(hb.RoutingHealth[0].DomainName, one);
  EXPECT_EQ(router_->FirstStatusUpdate(), 1u);
  EXPECT_EQ(Counter(router_->UpkeepMetrics(), "router_reports_too_large", "heartbeat"), 1);
  ep->Stop();
}

// A full report asked for while a collection reads (a deployment that ends meanwhile) is made
// by that collection or by the next one: the collection does not lower an ask it did not see.
TEST_F(HeartbeatTest, AFullReportAskedDuringACollectionIsNotLost) {
  ds::RoutingSet rs;
  ds::Domain dom;
  dom.ID = 1000;
  dom.FQDN = "one.example.com";
  rs.Domains.push_back(dom);
  auto ep = ProbedEndpoint(rs);
  RouterTestPeer p(*router_);
  router_->RequestFullStatus("", "", "");
  EXPECT_TRUE(Beat().HealthFull);
  ASSERT_EQ(router_->FirstStatusUpdate(), 0u);
  // The next collection has a change to report, so it is stored.
  ep->DomainProbesCopy().at(dom.FQDN)->Window()->Record(true, std::chrono::milliseconds(5));
  std::thread collection;
  p.WhileConfigHeld([&] {
    // The collection decides between full and delta, then waits for the configuration.
    collection = std::thread([&] { p.CollectNow(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    router_->AskFullStatus();
  });
  collection.join();
  EXPECT_TRUE(p.Fields().HealthFull || router_->FirstStatusUpdate() != 0)
      << "the ask was lowered by a delta that never saw it";
  EXPECT_TRUE(Beat().HealthFull);
  EXPECT_EQ(router_->FirstStatusUpdate(), 0u);
  ep->Stop();
}

// A deployment's closing heartbeat runs once the deployment lock is released: while it waits
// (here for a heartbeat in progress), the next deployment goes ahead.
TEST(DeploymentTest, TheClosingHeartbeatHoldsNoDeploymentLock) {
  char tmpl[] = "/tmp/router_status_test.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_TRUE(
      args::Global()
          .ParseFlags("router", {"-base-dir", dir, "-router-name", "t", "-load-from-disk=false",
                                 "-nats-server", "nats://127.0.0.1:1"})
          .ok());
  Router r(std::make_shared<TLSContainer>());
  r.KeepLoggerForTests();
  ASSERT_TRUE(r.Setup().ok());
  RouterTestPeer p(r);
  auto wait_for = [](auto f) {
    for (int i = 0; i < 2000 && !f(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
  };
  std::unique_lock<Mutex> beat = p.HoldHeartbeat();
  ds::RoutingConfig a;
  a.SHA = "a";
  std::thread first([&] { r.DoDeployment(a, true); });
  EXPECT_TRUE(wait_for([&] { return r.RuleReloads() == 1; }));
  ds::RoutingConfig b;
  b.SHA = "b";
  std::thread second([&] { r.DoDeployment(b, true); });
  EXPECT_TRUE(wait_for([&] { return r.DeployedSHA() == "b" && r.RuleReloads() == 2; }));
  beat.unlock();
  first.join();
  second.join();
  std::string cmd = "rm -rf " + dir;
  (void)!std::system(cmd.c_str());
}

TEST_F(HeartbeatTest, ManifestAndUIDFiles) {
  ds::RoutingConfig c;
  c.SHA = "abc";
  router_->SaveManifests(c);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/routing_manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A UID file with a line end keeps it; it is not rewritten when unchanged.
  std::ofstream(dir_ + "/router.uid") << "uid-x\n";
  Router fresh(nullptr);
  RouterTestPeer p(fresh);
  p.SetBaseDir(dir_);
  ::stat((dir_ + "/router.uid").c_str(), &st);
  ino_t inode = st.st_ino;
  fresh.SetUID(*file::ReadAll(dir_ + "/router.uid", 1024));
  EXPECT_EQ(fresh.GetUID(), "uid-x\n");
  ::stat((dir_ + "/router.uid").c_str(), &st);
  EXPECT_EQ(st.st_ino, inode);
}

}  // namespace
}  // namespace helmix::reqrouter
