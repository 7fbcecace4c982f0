/*
 * Tests for ACMEStore, each on a fresh store and driven only through Deploy, Undeploy, Values,
 * Pending and the static helpers. They cover name matching across case and trailing dots,
 * duplicate values, and a zone staying pending while any domain still names it. They also check
 * the per-domain byte bound, which drops the oldest values first, and concurrent deploys and
 * undeploys.
 */
#include "src/router/frontend/acme.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace helmix::reqrouter {
namespace {

ds::ACMEChallengeSolution Sol(std::string domain, std::string value) {
  ds::ACMEChallengeSolution s;
  s.Name = "n";
  s.Domain = std::move(domain);
  s.Solution = std::move(value);
  return s;
}

using Values = std::vector<std::string>;

TEST(ACMEStoreTest, DeployUndeployAndNameForms) {
  ACMEStore st;
  EXPECT_FALSE(st.Values("_acme-challenge.example.com.").has_value());
  st.Deploy(Sol("_acme-challenge.Example.COM", "v1"));
  st.Deploy(Sol("_acme-challenge.example.com.", "v2"));
  st.Deploy(Sol("_acme-challenge.example.com", "v1"));  // duplicates stay
  // With and without the trailing dot, in any case.
  for (const char* q : {"_acme-challenge.example.com", "_acme-challenge.example.com.",
                        "_ACME-challenge.EXAMPLE.com."}) {
    ASSERT_TRUE(st.Values(q).has_value()) << q;
    EXPECT_EQ(*st.Values(q), (Values{"v1", "v2", "v1"})) << q;
  }
  EXPECT_TRUE(st.Pending("example.com."));
  EXPECT_TRUE(st.Pending("Example.com"));
  EXPECT_FALSE(st.Pending("www.example.com."));

  // Undeploy removes every equal value, so both "v1" copies go and only "v2" is left.
  st.Undeploy(Sol("_acme-challenge.example.com.", "v1"));  // both copies go
  EXPECT_EQ(*st.Values("_acme-challenge.example.com."), (Values{"v2"}));
  st.Undeploy(Sol("_acme-challenge.example.com", "unknown"));
  st.Undeploy(Sol("_acme-challenge.other.com", "v2"));  // no list: left alone
  EXPECT_TRUE(st.Pending("example.com"));
  st.Undeploy(Sol("_acme-challenge.EXAMPLE.com", "v2"));
  EXPECT_FALSE(st.Values("_acme-challenge.example.com").has_value());
  EXPECT_FALSE(st.Pending("example.com"));
}

TEST(ACMEStoreTest, ZoneStaysWhileAnotherDomainNamesIt) {
  ACMEStore st;
  // Only the first "_acme-challenge." is removed: both name the zone a.example.
  st.Deploy(Sol("_acme-challenge.a.example", "x"));
  st.Deploy(Sol("a._acme-challenge.example", "y"));
  // Key drops the trailing dot and ZoneOf removes the first "_acme-challenge.", so both domains
  // count toward the same zone and it stays pending until both are undeployed.
  EXPECT_EQ(ACMEStore::ZoneOf(ACMEStore::Key("a._acme-challenge.example.")), "a.example");
  st.Undeploy(Sol("_acme-challenge.a.example", "x"));
  EXPECT_TRUE(st.Pending("a.example"));
  st.Undeploy(Sol("a._acme-challenge.example", "y"));
  EXPECT_FALSE(st.Pending("a.example"));
}

// A value of 43 characters, as ACME DNS-01 values are, numbered.
std::string Value43(std::size_t i) {
  // The number is padded with 'x' to 43 bytes, so every value is distinct and has the same wire
  // size.
  std::string v = std::to_string(i);
  return v + std::string(43 - v.size(), 'x');
}

TEST(ACMEStoreTest, BoundedByOneAnswerDroppingTheOldest) {
  ACMEStore st;
  // 56 is the 12-byte fixed part (name 2, type 2, class 2, TTL 4, length 2) plus 1 length byte
  // plus 43. 269 is 12 plus 2 length bytes plus 255.
  EXPECT_EQ(ACMEStore::WireSize(std::string(43, 'x')), 56u);
  EXPECT_EQ(ACMEStore::WireSize(std::string(255, 'x')), 269u);  // two character strings
  // 61440 / 56 gives 1097 values. Deploying 1100 drops the 3 oldest, so the list runs from
  // Value43(3) to Value43(1099).
  const std::size_t fit = ACMEStore::kMaxValueBytes / 56;
  for (std::size_t i = 0; i < fit + 3; i++) {
    st.Deploy(Sol("_acme-challenge.big.example", Value43(i)));
  }
  auto v = st.Values("_acme-challenge.big.example");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), fit);
  EXPECT_EQ(v->front(), Value43(3));
  EXPECT_EQ(v->back(), Value43(fit + 2));
  // One value larger than an answer is not taken; what was stored stays.
  st.Deploy(Sol("_acme-challenge.big.example", std::string(70000, 'y')));
  EXPECT_EQ(st.Values("_acme-challenge.big.example")->size(), fit);
  // An oversized value on a domain with nothing stored creates neither a list nor a pending zone.
  st.Deploy(Sol("_acme-challenge.huge.example", std::string(70000, 'y')));
  EXPECT_FALSE(st.Values("_acme-challenge.huge.example").has_value());
  EXPECT_FALSE(st.Pending("huge.example"));
}

TEST(ACMEStoreTest, ConcurrentDeployAndUndeployLoseNothing) {
  ACMEStore st;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&st, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Values are unique per thread and index, so each Undeploy removes only its own value. The
        // 250 even-indexed values of each of 4 threads remain.
        st.Deploy(Sol("_acme-challenge.race.example", std::to_string(t) + "-" + std::to_string(i)));
        if (i % 2 == 1) {
          st.Undeploy(
              Sol("_acme-challenge.race.example", std::to_string(t) + "-" + std::to_string(i)));
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  auto v = st.Values("_acme-challenge.race.example.");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 4u * kPerThread / 2);
}

}  // namespace
}  // namespace helmix::reqrouter
