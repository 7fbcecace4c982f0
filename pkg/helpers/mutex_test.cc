#include "pkg/helpers/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/helpers/check.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/thread_annotations.h"

namespace helmix {
namespace {

// Whether the lock can be taken right now (taken and released at once). The analysis cannot
// follow a try-lock whose result a test only inspects.
template <typename Lock>
bool Free(Lock& lock) NO_THREAD_SAFETY_ANALYSIS {
  if (!lock.try_lock()) {
    return false;
  }
  lock.unlock();
  return true;
}
bool FreeForReaders(RWLock& lock) NO_THREAD_SAFETY_ANALYSIS {
  if (!lock.try_lock_shared()) {
    return false;
  }
  lock.unlock_shared();
  return true;
}

// A small annotated type, the shape the project's guarded members take.
class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++n_;
    cv_.SignalAll();
  }
  void WaitFor(int n) EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (n_ < n) {
      cv_.Wait(mu_);
    }
  }
  int Get() EXCLUDES(mu_) {
    MutexLock l(mu_);
    return n_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, GuardsAndWaits) {
  Counter c;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&c] {
      for (int k = 0; k < 1000; ++k) {
        c.Add();
      }
    });
  }
  c.WaitFor(4000);
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(c.Get(), 4000);
}

TEST(MutexTest, UnlockInsideTheScope) {
  Mutex mu;
  {
    MutexLock l(mu);
    l.Unlock();
    EXPECT_TRUE(Free(mu));  // really released
    l.Lock();
    std::thread t([&mu] { EXPECT_FALSE(Free(mu)); });  // really held again
    t.join();
  }
  EXPECT_TRUE(Free(mu));  // the guard released it at its end
}

TEST(MutexTest, WaitUntilTimesOutAndSeesThePredicate) {
  Mutex mu;
  CondVar cv;
  MutexLock l(mu);
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  EXPECT_FALSE(cv.WaitUntil(mu, soon));
  EXPECT_FALSE(cv.WaitUntil(mu, soon, [] { return false; }));
  EXPECT_TRUE(cv.WaitUntil(mu, soon, [] { return true; }));
}

TEST(RWLockGuardTest, SharedAndExclusive) {
  RWLock lock;
  {
    ReadGuard a(lock);
    std::thread t([&lock] {
      EXPECT_TRUE(FreeForReaders(lock));  // readers share
      EXPECT_FALSE(Free(lock));           // a writer waits
    });
    t.join();
  }
  {
    WriteGuard w(lock);
    std::thread t([&lock] { EXPECT_FALSE(FreeForReaders(lock)); });
    t.join();
  }
  EXPECT_TRUE(Free(lock));
}

#if HELMIX_DCHECK_IS_ON
TEST(DCheckDeathTest, AbortsWithTheCondition) {
  int n = 1;
  HELMIX_DCHECK(n == 1);
  EXPECT_DEATH(HELMIX_DCHECK(n == 2), "check failed: n == 2");
  EXPECT_DEATH(HELMIX_DCHECK_MSG(n < 0, "n is negative"), "check failed: n < 0: n is negative");
}
#else
TEST(DCheckTest, ReleaseBuildsDoNotEvaluate) {
  int calls = 0;
  auto f = [&calls] {
    ++calls;
    return false;
  };
  HELMIX_DCHECK(f());
  HELMIX_DCHECK_MSG(f(), "never");
  EXPECT_EQ(calls, 0);
}
#endif

}  // namespace
}  // namespace helmix
