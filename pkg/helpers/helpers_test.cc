/*
 * Checks the shared helpers: how Error renders its cause chain, carries codes and compares, how
 * Result and Status hold a value or an error, that a writer gets an RWLock while readers keep
 * retaking it, and that the pools run posted work and stop.
 */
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
  // The third argument replaces the ": " between this message and its cause at this link only; the
  // inner link keeps its own ": ".
  Error comma("request failed", wrapped, ", ");
  EXPECT_EQ(comma.Text(), "request failed, cannot dial: connection refused");
  EXPECT_TRUE(comma.Is("connection refused"));
  // A prefix of a link's message does not match.
  EXPECT_FALSE(comma.Is("cannot"));
}

TEST(ErrorTest, CodeIsKeptThroughWrapping) {
  Error plain("no code");
  EXPECT_EQ(plain.code(), ErrorCode::kUnknown);

  Error base(ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  Error wrapped("cannot dial", base);
  Error comma("request failed", wrapped, ", ");
  // Wrapping keeps the given text as the whole text, yet code() and Is() still see base's code.
  Error whole = Error::Wrapping("dial: context deadline exceeded", base);
  for (const Error& e : {wrapped, comma, whole}) {
    SCOPED_TRACE(e.Text());
    EXPECT_EQ(e.code(), ErrorCode::kDeadlineExceeded);
    EXPECT_TRUE(e.Is(ErrorCode::kDeadlineExceeded));
    EXPECT_FALSE(e.Is(ErrorCode::kNotFound));
  }
  // Texts are untouched by codes, and codes take no part in comparison.
  EXPECT_EQ(comma.Text(), "request failed, cannot dial: context deadline exceeded");
  // base carries a code and the plain Error none, yet they compare equal.
  EXPECT_EQ(base, Error("context deadline exceeded"));

  // An explicit code on the wrapper wins for code(); Is() still sees the cause's.
  Error outer(ErrorCode::kUnavailable, "plugin down", base);
  EXPECT_EQ(outer.code(), ErrorCode::kUnavailable);
  EXPECT_TRUE(outer.Is(ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(outer.Text(), "plugin down: context deadline exceeded");

  Error relabelled = Error("missing").WithCode(ErrorCode::kNotFound);
  EXPECT_EQ(relabelled.code(), ErrorCode::kNotFound);
  EXPECT_EQ(relabelled.Text(), "missing");
  // WithCode returns a relabelled copy: the text stays, and the next line shows the original keeps
  // its code.
  EXPECT_EQ(wrapped.WithCode(ErrorCode::kAborted).Text(), wrapped.Text());
  EXPECT_EQ(wrapped.code(), ErrorCode::kDeadlineExceeded);  // the copy was relabelled

  Result<int> r = Error(ErrorCode::kResourceExhausted, "too big");
  EXPECT_EQ(r.error().code(), ErrorCode::kResourceExhausted);
}

TEST(ErrorTest, CodeNames) {
  EXPECT_EQ(ErrorCodeName(ErrorCode::kDeadlineExceeded), "DEADLINE_EXCEEDED");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kUnknown), "UNKNOWN");
  EXPECT_EQ(ErrorCodeName(ErrorCode::kUnauthenticated), "UNAUTHENTICATED");
  // A value outside the enumerators is named UNKNOWN.
  EXPECT_EQ(ErrorCodeName(static_cast<ErrorCode>(200)), "UNKNOWN");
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
  // Waits until the readers surely run, so the writer below meets a lock that readers keep taking
  // back.
  while (reads.load() < 1000) {
    std::this_thread::yield();
  }
  // Each WriteGuard must be granted while four threads loop on ReadGuards; a lock that always let
  // a new reader in would hang here.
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
  // Stop returns only after all 100 posted tasks ran, as the count right after shows.
  workers.Stop();
  EXPECT_EQ(n.load(), 100);
  io.Stop();
  // A second Stop must be harmless.
  io.Stop();
}

}  // namespace
}  // namespace helmix
