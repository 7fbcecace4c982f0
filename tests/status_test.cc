// The router's heartbeats as Quorvex receives them over a real nats-server: full reports and
// deltas after real probes of fake cache nodes and after probe times set in the probes'
// windows, each report's health fingerprint recomputed here and its signature checked with
// OpenSSL against the public key of the router's token.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pkg/ds/codec.h"
#include "pkg/tokens/tokens.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/health/healthprobe.h"
#include "src/router/health/healthprobewindow.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/nats_server.h"
#include "tests/testing/router_rig.h"

namespace helmix::reqrouter {
namespace {

using testing::FakeAnswer;
using testing::FakeCacheNode;

// The health fingerprint of a sorted list, from its definition: SHA-256 of "<agent>:<domain>;"
// per entry, then the (here empty) plugin part.
std::string HealthSHA(const std::vector<ds::RoutingHealth>& sorted) {
  std::string s;
  for (const auto& h : sorted) {
    s += h.AgentName + ":" + std::to_string(h.DomainID) + ";";
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char c : md) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

bool Sorted(const std::vector<ds::RoutingHealth>& l) {
  return std::is_sorted(l.begin(), l.end(), [](const auto& a, const auto& b) {
    return a.AgentName != b.AgentName ? a.AgentName < b.AgentName : a.DomainID < b.DomainID;
  });
}

std::vector<std::string> Keys(const std::vector<ds::RoutingHealth>& l) {
  std::vector<std::string> out;
  out.reserve(l.size());
  for (const auto& h : l) {
    out.push_back(h.AgentName + "/" + h.DomainName);
  }
  return out;
}

// A heartbeat carries a report when its static tags are set: the router has the tag "t1", and
// heartbeats without a report leave the report's fields out.
bool Reports(const ds::Heartbeat& hb) { return !hb.StaticTags.empty(); }

class Heartbeats : public testing::RouterRig {
 protected:
  // Every heartbeat of this router's subject from index `from` on.
  std::vector<ds::Heartbeat> Since(std::size_t from) {
    std::vector<ds::Heartbeat> out;
    auto all = quorvex_->Heartbeats();
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].subject.find(busName_) != std::string::npos && i >= from) {
        out.push_back(all[i].hb);
      }
    }
    return out;
  }

  // What the heartbeats from `from` on carried, for a failure's message.
  std::string Seen(std::size_t from) {
    std::string out;
    for (const auto& hb : Since(from)) {
      out += "\n  SHA \"" + hb.SHA + "\"";
      if (Reports(hb)) {
        out += hb.HealthFull ? ", full report:" : ", delta:";
        for (const auto& k : Keys(hb.RoutingHealth)) {
          out += " " + k;
        }
      }
    }
    return out;
  }

  // The signature verified with OpenSSL: the public key of the router's token over the
  // canonical bytes of the heartbeat without its signature.
  bool Verified(const ds::Heartbeat& hb) {
    auto key = tokens::DecodeUID(token_);
    auto sig = tokens::DecodeToken(hb.Signature);
    if (!key.ok() || !sig.ok() || sig->id != 7 || sig->payload.size() != 64) {
      return false;
    }
    ds::Heartbeat plain = hb;
    plain.Signature.clear();
    std::string bytes = ds::ToBytes(plain);
    EVP_PKEY* pk =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->public_key.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        pk != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->payload.data()), 64,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return ok;
  }

  // Sets the next probe time of agent `id`'s only probe (its window holds one result).
  void SetProbeTime(int64_t id, int64_t ms) {
    auto eps = router_->EndpointsCopy();
    ASSERT_TRUE(eps.count(id));
    auto probes = eps.at(id)->DomainProbesCopy();
    ASSERT_EQ(probes.size(), 1u);
    probes.begin()->second->Window()->Record(true, std::chrono::milliseconds(ms));
  }

  std::vector<std::unique_ptr<FakeCacheNode>> nodes_;
};

TEST_F(Heartbeats, ReportsAsQuorvexSeesThem) {
  // Agent 2 is probed for real every 300 ms (answers take 100 ms); agents 1 and 3 are probed
  // once an hour, their windows are set by the test.
  for (int i = 0; i < 3; ++i) {
    nodes_.push_back(std::make_unique<FakeCacheNode>());
    FakeAnswer ok;
    ok.delay = std::chrono::milliseconds(100);
    nodes_.back()->SetAnswer(ok);
  }
  StartVerified({"-tags", "t1", "-status-rate", "0s"});
  ds::RoutingConfig c = testing::RigConfig(
      "hb1", {1, 2, 3}, {{71, {"live.example.com"}, {2}}, {72, {"set.example.com"}, {1, 3}}},
      [&](int64_t id) { return nodes_[id - 1]->BaseURL() + "/"; });
  for (auto& rs : c.RoutingSets) {
    ds::HealthCheck& hc = rs.Rule.HealthCheck;
    hc.HealthCheckPath = "/health";
    hc.HealthCheckWindowSize = 1;
    hc.HealthCheckThreshold = 1;
    hc.HealthCheckStartHealthy = true;
    hc.HealthCheckInterval = ds::Duration{rs.CCLGroupID == 71 ? 300'000'000 : 3600'000'000'000};
  }
  const std::size_t before = quorvex_->Heartbeats().size();
  Push(c);

  // The tags are not an option Quorvex may override: the operator changes them and the
  // router reloads its configuration, as it does after every accepted override.
  auto tags_only = [&] {
    args::Global().SetValForFlag("tags", args::Value::String("t1,t2"), "override", "router", 0);
    ASSERT_TRUE(router_->ReloadConfiguration().ok());
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    bool reported;                  // a report follows within a few heartbeats
    bool full;                      // it is a full report
    std::vector<std::string> keys;  // the entries of a delta
    std::size_t tags = 1;           // the static tags it carries
  };
  const std::vector<std::string> all = {"101-node1/set.example.com", "102-node2/live.example.com",
                                        "103-node3/set.example.com"};
  const Step steps[] = {
      {"the first report after the deployment is full", [] {}, true, true, all},
      {"a status request gives a full report (probe times now 10 ms)",
       [&] {
         SetProbeTime(1, 10);
         SetProbeTime(3, 10);
         // Agent 2's first probe time is in the full report (a time that appears after a
         // report without one is reported by itself).
         ASSERT_TRUE(WaitFor([&] {
           auto probes = router_->EndpointsCopy().at(2)->DomainProbesCopy();
           return !probes.empty() && probes.begin()->second->Status().AvgProbeTime.ns > 0;
         }));
         ASSERT_TRUE(quorvex_->RequestFullStatus(busName_).ok());
       },
       true, true, all},
      {"10 -> 19 ms is not reported", [&] { SetProbeTime(1, 19); }, false, false, {}},
      {"then 21 ms, against 10 ms, is", [&] { SetProbeTime(1, 21); }, true, false, {all[0]}},
      {"10 -> 4 ms is reported", [&] { SetProbeTime(3, 4); }, true, false, {all[2]}},
      {"one node down: exactly its entry",
       [&] {
         FakeAnswer down;
         down.status = 503;
         down.delay = std::chrono::milliseconds(100);
         nodes_[1]->SetAnswer(down);
       },
       true,
       false,
       {all[1]}},
      {"static tags alone: a delta without entries", tags_only, true, false, {}, 2},
      {"a UID change gives a full report",
       [&] { ASSERT_TRUE(quorvex_->SetUID(busName_, "uid-2").ok()); }, true, true, all, 2},
  };
  // The entries of a delta that belong to step `s`. Agent 2 is probed for real, and on a busy
  // machine one of its probes may take twice as long as the last one reported: its entry
  // belongs only to the step about it, and there only as down.
  auto step_keys = [&](const ds::Heartbeat& hb, const Step& s) {
    const bool about_2 = std::find(s.keys.begin(), s.keys.end(), all[1]) != s.keys.end();
    std::vector<std::string> out;
    for (const auto& h : hb.RoutingHealth) {
      std::string k = h.AgentName + "/" + h.DomainName;
      if (k != all[1] || (about_2 && h.Healthy == 0)) {
        out.push_back(std::move(k));
      }
    }
    return out;
  };

  // The first step's report may already be on its way: look from the deployment on.
  std::size_t from = before;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (&s != &steps[0]) {
      from = quorvex_->Heartbeats().size();
    }
    s.act();
    if (!s.reported) {
      // Three heartbeats later every collection saw the change; none of them reported it.
      ASSERT_TRUE(WaitFor([&] { return Since(from).size() >= 3; }));
      for (const auto& hb : Since(from)) {
        EXPECT_FALSE(Reports(hb) && (hb.HealthFull || !step_keys(hb, s).empty())) << Seen(from);
      }
      continue;
    }
    ds::Heartbeat got;
    ASSERT_TRUE(WaitFor([&] {
      for (const auto& hb : Since(from)) {
        // A report of a step is the first one whose content belongs to the step: earlier
        // heartbeats of the same window may still carry the previous step's report.
        if (Reports(hb) && hb.SHA == "hb1" && hb.HealthFull == s.full &&
            hb.StaticTags.size() == s.tags && (s.full || step_keys(hb, s) == s.keys)) {
          got = hb;
          return true;
        }
      }
      return false;
    })) << Seen(from);
    EXPECT_TRUE(Verified(got));
    EXPECT_EQ(s.full ? Keys(got.RoutingHealth) : step_keys(got, s), s.keys);
    EXPECT_TRUE(Sorted(got.RoutingHealth));
    // The fingerprint covers the full list, which is always the three entries.
    std::vector<ds::RoutingHealth> full;
    for (const auto& k : all) {
      ds::RoutingHealth h;
      h.AgentName = k.substr(0, k.find('/'));
      h.DomainID =
          static_cast<int64_t>(std::hash<std::string>{}(k.substr(k.find('/') + 1)) % 100000) + 1;
      full.push_back(h);
    }
    std::sort(full.begin(), full.end(), [](const auto& a, const auto& b) {
      return a.AgentName != b.AgentName ? a.AgentName < b.AgentName : a.DomainID < b.DomainID;
    });
    EXPECT_EQ(got.HealthSHA, HealthSHA(full));
    const std::string step = s.what;
    if (step.starts_with("then 21")) {
      EXPECT_EQ(got.RoutingHealth[0].AvgProbeTime.ns, 21'000'000);
    }
    if (step.starts_with("one node down")) {
      EXPECT_EQ(got.RoutingHealth[0].State, ds::NodeState::Down);
      EXPECT_EQ(got.RoutingHealth[0].Healthy, 0);
    }
    if (step.starts_with("static tags")) {
      EXPECT_EQ(std::vector<std::string>(got.StaticTags.begin(), got.StaticTags.end()),
                (std::vector<std::string>{"t1", "t2"}));
    }
    if (step.starts_with("a UID change")) {
      EXPECT_EQ(got.State, ds::NodeState::Locked);
      EXPECT_EQ(got.UID, testing::kRigUID);
    }
  }
}

// On a bus whose maximum payload is far below the plain JSON of a full report: the reports go
// gzip-compressed and reach Quorvex whole.
class SmallPayloadHeartbeats : public Heartbeats {
 protected:
  static void SetUpTestSuite() {
    testing::LogCapture::Get();
    testing::NatsServer::Options o;
    o.config = "max_payload: 8192\n";
    auto s = testing::NatsServer::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    nats_ = s.value().release();
  }
};

TEST_F(SmallPayloadHeartbeats, QuorvexReceivesTheHealthEntriesGzipped) {
  StartVerified({"-tags", "t1"});
  std::vector<int64_t> agents;
  for (int64_t id = 1; id <= 8; ++id) {
    agents.push_back(id);
  }
  std::vector<std::string> domains;
  domains.reserve(16);
  for (int d = 0; d < 16; ++d) {
    domains.push_back("video" + std::to_string(d) + ".customer.example.com");
  }
  ds::RoutingConfig c = testing::RigConfig("small1", agents, {{81, domains, agents}});
  c.RoutingSets[0].Rule.HealthCheck.HealthCheckInterval = ds::Duration{3600'000'000'000};
  ASSERT_GT(ds::ToJSON(c)->size(), 8192u);
  Push(c, /*gzip=*/true);
  auto full = quorvex_->WaitForHeartbeat([&](const testing::FakeQuorvex::Heartbeat& h) {
    return h.subject.find(busName_) != std::string::npos && h.hb.SHA == "small1" &&
           h.hb.HealthFull && Reports(h.hb);
  });
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->gzipped);
  EXPECT_TRUE(Verified(full->hb));
  EXPECT_EQ(full->hb.RoutingHealth.size(), 8u * 16u);
  EXPECT_TRUE(Sorted(full->hb.RoutingHealth));
  EXPECT_GT(ds::ToJSON(full->hb)->size(), 8192u);
  // The heartbeats after it are small enough to go plain.
  const std::size_t at = quorvex_->Heartbeats().size();
  ASSERT_TRUE(WaitFor([&] { return Since(at).size() >= 2; }));
  for (const auto& h : quorvex_->Heartbeats()) {
    if (h.hb.SHA == "small1" && !Reports(h.hb)) {
      EXPECT_FALSE(h.gzipped);
    }
  }
}

}  // namespace
}  // namespace helmix::reqrouter
