#include "src/router/engine/history.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "src/router/endpoint/endpoint.h"
#include "tests/testing/fake_endpoint_owner.h"
#include "tests/testing/log_capture.h"

namespace helmix::reqrouter {
namespace {

[[maybe_unused]] ::testing::Environment* const kLoggerEnv =
    ::testing::AddGlobalTestEnvironment(new helmix::testing::LoggerEnvironment);

using namespace std::chrono_literals;

std::shared_ptr<Endpoint> Ep(const std::string& name) {
  auto ep = Endpoint::Make();
  ep->InitShortLived(name, ds::AgentConfig{});
  return ep;
}

std::shared_ptr<History> Started(std::chrono::nanoseconds ttl, int64_t max_entries,
                                 std::chrono::nanoseconds reap = 1h) {
  auto h = History::Make();
  h->Init(ttl, reap, max_entries);
  return h;
}

TEST(History, ExistsAfterAddAndExpiry) {
  auto h = Started(1h, 0);
  auto a = Ep("a");
  auto b = Ep("b");
  EXPECT_TRUE(h->Exists("192.0.2.1", "DNS").Endpoints.empty());
  auto before = History::Clock::now();
  h->Add("192.0.2.1", "DNS", {b, a});
  auto f = h->Exists("192.0.2.1", "DNS");
  ASSERT_EQ(f.Endpoints, (History::EndpointList{b, a}));  // answer order kept
  EXPECT_GE(f.LastUsed, before);
  EXPECT_LE(f.LastUsed, History::Clock::now());
  // The key is the address followed by the request type.
  EXPECT_TRUE(h->Exists("192.0.2.1", "HTTP").Endpoints.empty());
  EXPECT_TRUE(h->Exists("192.0.2.1D", "NS").Endpoints.size() == 2);
  // An empty decision is not recorded.
  h->Add("192.0.2.2", "DNS", {});
  EXPECT_EQ(h->Size(), 1u);
  // Past the TTL: the reaper removes it.
  h->Reap(History::Clock::now() + 2h);
  EXPECT_EQ(h->Size(), 0u);
}

TEST(History, ZeroTTLIsStaleAtOnce) {
  auto h = Started(0ns, 0);
  h->Add("192.0.2.1", "DNS", {Ep("a")});
  EXPECT_TRUE(h->Exists("192.0.2.1", "DNS").Endpoints.empty());
  h->Reap(History::Clock::now());
  EXPECT_EQ(h->Size(), 0u);
  // A negative TTL too.
  auto n = Started(-5s, 0);
  n->Add("192.0.2.1", "DNS", {Ep("a")});
  EXPECT_TRUE(n->Exists("192.0.2.1", "DNS").Endpoints.empty());
}

TEST(History, RefreshKeepsOrReplacesTheList) {
  auto h = Started(1h, 0);
  auto a = Ep("a");
  auto b = Ep("b");
  h->Add("c", "DNS", {a, b});
  auto first = h->Exists("c", "DNS");
  // Same objects, other order: equal names, the stored list stays.
  h->Add("c", "DNS", {b, a});
  auto second = h->Exists("c", "DNS");
  EXPECT_EQ(second.Endpoints, (History::EndpointList{a, b}));
  EXPECT_GE(second.LastUsed, first.LastUsed);
  // Other names: replaced.
  auto c = Ep("c");
  h->Add("c", "DNS", {c});
  EXPECT_EQ(h->Exists("c", "DNS").Endpoints, History::EndpointList{c});
  // The same name on a new object (an endpoint recreated): replaced as well.
  auto c2 = Ep("c");
  h->Add("c", "DNS", {c2});
  EXPECT_EQ(h->Exists("c", "DNS").Endpoints, History::EndpointList{c2});
  EXPECT_EQ(h->Size(), 1u);
}

TEST(History, EvictsOldestFirst) {
  struct Row {
    const char* name;
    std::vector<std::string> adds;  // keys in order; a repeated key refreshes
    int64_t max;
    std::vector<std::string> left;
  };
  std::vector<Row> rows = {
      {"A B C under 2", {"A", "B", "C"}, 2, {"B", "C"}},
      {"refresh moves A back", {"A", "B", "A", "C"}, 2, {"A", "C"}},
      {"no bound at 0", {"A", "B", "C", "D"}, 0, {"A", "B", "C", "D"}},
      {"no bound below 0", {"A", "B", "C"}, -1, {"A", "B", "C"}},
      {"bound 1", {"A", "B", "C"}, 1, {"C"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto h = Started(1h, r.max);
    auto ep = Ep("x");
    for (const auto& k : r.adds) {
      h->Add(k, "DNS", {ep});
    }
    std::vector<std::string> left;
    for (const char* k : {"A", "B", "C", "D"}) {
      if (!h->Exists(k, "DNS").Endpoints.empty()) {
        left.push_back(k);
      }
    }
    EXPECT_EQ(left, r.left);
  }
}

TEST(History, LoweredBoundShrinksOnePerAddition) {
  auto h = Started(1h, 0);
  auto ep = Ep("x");
  for (const char* k : {"A", "B", "C", "D"}) {
    h->Add(k, "DNS", {ep});
  }
  h->Update(1h, 1h, 2);
  EXPECT_EQ(h->Size(), 4u);
  h->Add("E", "DNS", {ep});
  EXPECT_EQ(h->Size(), 4u);  // B, C, D, E
  EXPECT_TRUE(h->Exists("A", "DNS").Endpoints.empty());
}

TEST(History, UpdateAndStop) {
  auto h = Started(0ns, 0);
  auto ep = Ep("x");
  h->Update(1h, 1h, 0);  // entries become valid for an hour
  h->Add("A", "DNS", {ep});
  EXPECT_FALSE(h->Exists("A", "DNS").Endpoints.empty());
  EXPECT_FALSE(h->Stopped());
  h->Stop();
  EXPECT_TRUE(h->Stopped());
  EXPECT_EQ(h->Size(), 0u);
  h->Stop();  // harmless
  h->Update(1h, 1h, 0);
  h->Add("A", "DNS", {ep});
  EXPECT_EQ(h->Size(), 0u);
  EXPECT_TRUE(h->Exists("A", "DNS").Endpoints.empty());
  // A stopped history is not started again.
  h->Init(1h, 1h, 0);
  h->Add("A", "DNS", {ep});
  EXPECT_EQ(h->Size(), 0u);
}

TEST(History, ReaperRunsOnTheIoPool) {
  auto h = Started(0ns, 0, 1ms);
  h->Add("A", "DNS", {Ep("x")});
  // The reaper's tick is the awaited event; nothing else removes the entry.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (h->Size() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(h->Size(), 0u);
}

// A large expiry is removed in batches that release the lock between them: look-ups made while
// it runs get in between and see the cache part-way emptied (one pass under the lock would let
// them see only all or nothing), on the timer's io thread as well as through Reap.
TEST(History, LargeExpiryLetsLookupsInBetweenBatches) {
  constexpr std::size_t kEntries = 200000;
  auto ep = Ep("x");
  for (bool on_timer : {false, true}) {
    auto h = Started(1h, 0);
    for (std::size_t i = 0; i < kEntries; ++i) {
      h->Add(std::to_string(i), "DNS", {ep});
    }
    ASSERT_EQ(h->Size(), kEntries);
    std::thread reaper;
    if (on_timer) {
      h->Update(0ns, 1ms, 0);  // the next tick finds every entry expired
    } else {
      reaper = std::thread([&] { h->Reap(History::Clock::now() + 2h); });
    }
    bool between = false;
    auto until = std::chrono::steady_clock::now() + 60s;
    for (std::size_t n; (n = h->Size()) != 0 && std::chrono::steady_clock::now() < until;) {
      between = between || n < kEntries;
      h->Exists("7", "DNS");
    }
    if (reaper.joinable()) {
      reaper.join();
    }
    EXPECT_EQ(h->Size(), 0u);
    EXPECT_TRUE(between) << "on the timer: " << on_timer;
  }
}

TEST(History, NonPositiveReapIntervalIsCorrected) {
  auto& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  auto h = History::Make();
  h->Init(1h, 0ns, 0);
  auto line = logs.WaitFor("history reap interval 0s is not positive, using 30s");
  EXPECT_TRUE(line.has_value());
  h->Add("A", "DNS", {Ep("x")});
  EXPECT_EQ(h->Size(), 1u);
}

// Request threads adding and looking up, the reaper ticking, deployments updating and two
// retirements stopping it at once.
TEST(History, ConcurrentStress) {
  auto h = Started(5ms, 500, 1ms);
  std::vector<std::shared_ptr<Endpoint>> eps;
  for (int i = 0; i < 8; ++i) {
    eps.push_back(Ep("n" + std::to_string(i)));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 20000; ++i) {
        std::string key = "198.51.100." + std::to_string(rng() % 2000);
        if (rng() % 3 == 0) {
          h->Add(key, "DNS", {eps[rng() % eps.size()], eps[rng() % eps.size()]});
        } else {
          auto f = h->Exists(key, "DNS");
          for (const auto& e : f.Endpoints) {
            ASSERT_NE(e, nullptr);
          }
        }
      }
    });
  }
  threads.emplace_back([&] {
    int i = 0;
    while (!stop.load()) {
      h->Update(std::chrono::milliseconds(1 + i % 5), std::chrono::milliseconds(1 + i % 3), 500);
      ++i;
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 6; ++t) {
    threads[t].join();
  }
  EXPECT_LE(h->Size(), 500u);
  std::thread s1([&] { h->Stop(); });
  std::thread s2([&] { h->Stop(); });
  s1.join();
  s2.join();
  stop.store(true);
  threads.back().join();
  EXPECT_TRUE(h->Stopped());
  EXPECT_EQ(h->Size(), 0u);
}

}  // namespace
}  // namespace helmix::reqrouter
