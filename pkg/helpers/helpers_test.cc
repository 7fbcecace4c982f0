#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "pkg/helpers/pools.h"
#include "pkg/helpers/result.h"
#include "pkg/helpers/rwlock.h"

namespace helmix {
namespace {

TEST(ErrorTest, RendersCauseChainWithSeparator) {
  Error base("connection refused");
  Error wrapped("cannot dial", base);
  Error comma("request failed", wrapped, ", ");
  EXPECT_EQ(comma.Text(), "request failed, cannot dial: connection refused");
  EXPECT_TRUE(comma.Is("connection refused"));
  EXPECT_FALSE(comma.Is("cannot"));
}

TEST(ResultTest, ValueOrError) {
  Result<int> good = 4;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
  EXPECT_EQ(bad.value_or(7), 7);
  Status s = Error("x");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(OkStatus().ok());
}

TEST(RWLockTest, WriterGetsInWhileReadersHoldOn) {
  RWLock lock;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        ReadGuard g(lock);
        reads.fetch_add(1);
      }
    });
  }
  while (reads.load() < 1000) {
    std::this_thread::yield();
  }
  for (int i = 0; i < 100; ++i) {
    WriteGuard g(lock);  // must not starve behind the readers
  }
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
}

TEST(PoolsTest, RunAndStop) {
  IoPool io(2);
  WorkerPool workers(2);
  std::promise<int> p1;
  boost::asio::post(io.Next(), [&] { p1.set_value(1); });
  EXPECT_EQ(p1.get_future().get(), 1);
  std::atomic<int> n{0};
  for (int i = 0; i < 100; ++i) {
    workers.Post([&] { n.fetch_add(1); });
  }
  workers.Stop();
  EXPECT_EQ(n.load(), 100);
  io.Stop();
  io.Stop();
}

}  // namespace
}  // namespace helmix
