#include "pkg/rcu/rcu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace helmix::rcu {
namespace {

// Counts its live instances; a read of a freed one sees `alive` false (or ASan reports it).
struct Tracked {
  explicit Tracked(int v, std::atomic<int>& live) : value(v), live_(live) { live_.fetch_add(1); }
  ~Tracked() {
    alive.store(false);
    live_.fetch_sub(1);
  }
  int value;
  std::atomic<bool> alive{true};
  std::atomic<int>& live_;
};

// A one-shot latch for handing control between two threads.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(RcuTest, ReplacedObjectLivesUntilTheReaderLeaves) {
  std::atomic<int> live{0};
  Published<Tracked> pub(std::make_unique<Tracked>(1, live));
  Latch loaded, replaced, left;
  std::thread reader([&] {
    ReadSection s;
    const Tracked* t = pub.Load();
    loaded.Open();
    replaced.Wait();
    // Still the object loaded, though it is no longer published.
    EXPECT_TRUE(t->alive.load());
    EXPECT_EQ(t->value, 1);
    {
      ReadSection nested;  // sections nest; the outer one still protects
    }
    EXPECT_TRUE(t->alive.load());
  });
  loaded.Wait();
  pub.Store(std::make_unique<Tracked>(2, live));
  EXPECT_EQ(live.load(), 2);  // the first cannot be freed yet
  replaced.Open();
  reader.join();
  Synchronize();
  EXPECT_EQ(live.load(), 1);
  {
    ReadSection s;
    EXPECT_EQ(pub.Load()->value, 2);
  }
}

TEST(RcuTest, WithoutReadersRetiredObjectsAreFreedAtOnce) {
  std::atomic<int> live{0};
  Published<Tracked> pub;
  {
    ReadSection s;
    EXPECT_EQ(pub.Load(), nullptr);
  }
  for (int i = 0; i < 5; ++i) {
    pub.Store(std::make_unique<Tracked>(i, live));
  }
  Reclaim();
  EXPECT_EQ(live.load(), 1);
  EXPECT_EQ(Pending(), 0u);
}

TEST(RcuTest, SynchronizeWaitsForSectionsThatBeganBefore) {
  std::atomic<int> live{0};
  Published<Tracked> pub(std::make_unique<Tracked>(1, live));
  Latch inside, release;
  std::atomic<bool> synced{false};
  std::thread reader([&] {
    ReadSection s;
    const Tracked* t = pub.Load();
    inside.Open();
    release.Wait();
    EXPECT_FALSE(synced.load());
    EXPECT_TRUE(t->alive.load());
  });
  inside.Wait();
  pub.Store(std::make_unique<Tracked>(2, live));
  std::thread syncer([&] {
    Synchronize();
    synced.store(true);
  });
  release.Open();
  reader.join();
  syncer.join();
  EXPECT_TRUE(synced.load());
  EXPECT_EQ(live.load(), 1);
}

TEST(RcuTest, EndedReaderThreadsDoNotHoldBackReclamation) {
  // Threads one after the other read through sections and end; the slots they gave back
  // announce nothing, so every replaced object is freed.
  std::atomic<int> live{0};
  Published<Tracked> pub(std::make_unique<Tracked>(0, live));
  for (int i = 1; i <= 50; ++i) {
    std::thread([&] {
      ReadSection s;
      EXPECT_TRUE(pub.Load()->alive.load());
    }).join();
    pub.Store(std::make_unique<Tracked>(i, live));
  }
  Synchronize();
  EXPECT_EQ(live.load(), 1);
}

// Retired objects are freed outside the domain's lock: a destructor may publish in turn (a
// snapshot holding the last reference to an owner that publishes as it goes), and one that
// takes a lock of its own does not order that lock against every retiring thread.
TEST(RcuTest, DestructorsOfRetiredObjectsMayPublish) {
  std::atomic<int> live{0};
  Published<Tracked> inner(std::make_unique<Tracked>(0, live));
  struct Publisher {
    Published<Tracked>& target;
    std::atomic<int>& live;
    ~Publisher() { target.Store(std::make_unique<Tracked>(2, live)); }
  };
  Published<Publisher> outer(std::unique_ptr<Publisher>(new Publisher{inner, live}));
  outer.Store(nullptr);  // retires the publisher; without readers it is freed at once
  Synchronize();
  EXPECT_EQ(live.load(), 1);
  ReadSection s;
  EXPECT_EQ(inner.Load()->value, 2);
}

// A retiring thread may hold locks of its own, and a retired object's destructor may take
// another (a domain view holding the last reference to a probe): nothing retired is ever freed
// on the retiring thread, and what readers held back is freed once they leave, with no further
// retirement or reclaim to trigger it.
TEST(RcuTest, RetiredObjectsAreFreedOffTheRetiringThreadWithoutAFurtherCall) {
  struct Noted {
    Latch& freed;
    std::thread::id& where;
    ~Noted() {
      where = std::this_thread::get_id();
      freed.Open();
    }
  };
  for (bool held_back : {false, true}) {
    SCOPED_TRACE(held_back ? "held back by a reader" : "no reader");
    Latch loaded, release, freed;
    std::thread::id where;
    Published<Noted> pub(std::unique_ptr<Noted>(new Noted{freed, where}));
    std::thread reader;
    if (held_back) {
      reader = std::thread([&] {
        ReadSection s;
        EXPECT_NE(pub.Load(), nullptr);
        loaded.Open();
        release.Wait();
      });
      loaded.Wait();
    }
    std::mutex caller_lock;
    {
      std::lock_guard<std::mutex> g(caller_lock);
      pub.Store(nullptr);
    }
    release.Open();
    if (reader.joinable()) {
      reader.join();
    }
    freed.Wait();  // nothing here calls Retire, Reclaim or Synchronize again
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_NE(where, std::thread::id());
  }
}

// Readers on several threads never see a freed object while a writer replaces it.
TEST(RcuTest, ConcurrentReadersAndWriter) {
  std::atomic<int> live{0};
  Published<Tracked> pub(std::make_unique<Tracked>(0, live));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        ReadSection s;
        const Tracked* t = pub.Load();
        if (!t->alive.load() || t->value < 0) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 1; i <= 20000; ++i) {
    pub.Store(std::make_unique<Tracked>(i, live));
  }
  stop.store(true);
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(bad.load(), 0);
  Synchronize();
  EXPECT_EQ(live.load(), 1);
}

}  // namespace
}  // namespace helmix::rcu
