#include "pkg/rcu/rcu.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace helmix::rcu {
namespace {

// One slot per thread that ever read; slots are reused by later threads and never freed.
struct alignas(64) Slot {
  std::atomic<uint64_t> epoch{0};  // 0: outside every section
  std::atomic<bool> inUse{false};
  Slot* next = nullptr;
};

struct Retired {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
};

struct Domain {
  std::atomic<uint64_t> epoch{1};
  std::atomic<Slot*> slots{nullptr};
  std::mutex mu;
  std::vector<Retired> retired;   // guarded by mu
  std::condition_variable wake;   // the reclaimer: something was retired, or stop
  std::condition_variable freed;  // a batch of frees ended
  int freeing = 0;                // batches taken out and not yet freed; guarded by mu
  bool stopping = false;          // guarded by mu
};

Domain& Global() {
  // Lives for the whole process: threads may read during static destruction.
  static Domain* d = new Domain();
  return *d;
}

Slot* AcquireSlot() {
  Domain& d = Global();
  for (Slot* s = d.slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool expected = false;
    if (!s->inUse.load(std::memory_order_relaxed) &&
        s->inUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return s;
    }
  }
  auto* s = new Slot();
  s->inUse.store(true, std::memory_order_relaxed);
  Slot* head = d.slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!d.slots.compare_exchange_weak(head, s, std::memory_order_release,
                                          std::memory_order_relaxed));
  return s;
}

struct Local {
  Slot* slot = nullptr;
  int depth = 0;
  ~Local() {
    if (slot != nullptr) {
      slot->epoch.store(0, std::memory_order_release);
      slot->inUse.store(false, std::memory_order_release);
    }
  }
};

thread_local Local tl;
// True on a thread while it frees a batch: a destructor that reclaims in turn does not wait for
// the batch it runs in.
thread_local bool tlFreeing = false;

// Takes out every retired object older than the oldest active section. Caller holds d.mu; the
// objects are freed after it is released (FreeBatch), since a destructor may take locks of its
// own, publish in turn or wait.
std::vector<Retired> ExpiredLocked(Domain& d) {
  uint64_t oldest = UINT64_MAX;
  for (Slot* s = d.slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    uint64_t e = s->epoch.load(std::memory_order_seq_cst);
    if (e != 0 && e < oldest) {
      oldest = e;
    }
  }
  std::vector<Retired> expired;
  std::size_t kept = 0;
  for (auto& r : d.retired) {
    // A reader whose section began at epoch e may hold anything retired at epoch >= e.
    if (r.epoch < oldest) {
      expired.push_back(r);
    } else {
      d.retired[kept++] = r;
    }
  }
  d.retired.resize(kept);
  return expired;
}

// Frees a batch that ExpiredLocked took out (counted in d.freeing), with d.mu released, and
// says so to Synchronize; `l` holds d.mu before and after.
void FreeBatch(Domain& d, std::unique_lock<std::mutex>& l, std::vector<Retired> expired) {
  if (expired.empty()) {
    return;
  }
  ++d.freeing;
  l.unlock();
  const bool outer = !tlFreeing;
  tlFreeing = true;
  for (const Retired& r : expired) {
    r.deleter(r.p);
  }
  expired.clear();
  tlFreeing = !outer;
  l.lock();
  if (--d.freeing == 0) {
    d.freed.notify_all();
  }
}

// The one thread that frees retired objects. A retiring thread may hold any lock of its own (an
// endpoint publishes its state under its configuration lock, a probe under its task lock), and
// the last reference a retired object holds may run a destructor that takes another such lock
// (a domain view holding the last reference to a probe): freed inline, that would order the two
// locks against each other. Here no caller's lock is held. The thread also frees what readers
// held back once they leave, without waiting for a further retirement. Readers announce only an
// epoch (two stores, no wake-up), so while some are inside sections older than what is retired
// it looks again after a pause that doubles from 1 ms up to 64 ms. Woken by a retirement, and
// after each batch, it first lets retirements gather for 10 ms: a deployment retires many
// of views in a row, and a thread that took each one as it came would contend with it for the
// lock and the allocator (a first deployment at fleet size took half as long again).
class Reclaimer {
 public:
  static void Start() { static Reclaimer r; }

 private:
  Reclaimer() : thread_([] { Run(Global()); }) {}
  // At exit, before the statics made earlier go: what is retired from then on stays retired.
  ~Reclaimer() {
    Domain& d = Global();
    {
      std::lock_guard<std::mutex> g(d.mu);
      d.stopping = true;
    }
    d.wake.notify_all();
    thread_.join();
  }

  static void Run(Domain& d) {
    constexpr std::chrono::milliseconds kFirstPause{1}, kLongestPause{64}, kGather{10};
    std::chrono::milliseconds pause = kFirstPause;
    std::unique_lock<std::mutex> l(d.mu);
    auto gather = [&] { d.wake.wait_for(l, kGather, [&] { return d.stopping; }); };
    while (!d.stopping) {
      if (d.retired.empty()) {
        pause = kFirstPause;
        d.wake.wait(l);
        gather();
        continue;
      }
      std::vector<Retired> expired = ExpiredLocked(d);
      if (!expired.empty()) {
        pause = kFirstPause;
        FreeBatch(d, l, std::move(expired));
        gather();
        continue;
      }
      d.wake.wait_for(l, pause);
      pause = std::min(pause * 2, kLongestPause);
    }
  }

  std::thread thread_;
};

}  // namespace

ReadSection::ReadSection() {
  Local& l = tl;
  if (l.depth++ == 0) {
    if (l.slot == nullptr) {
      l.slot = AcquireSlot();
    }
    l.slot->epoch.store(Global().epoch.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
  }
}

ReadSection::~ReadSection() {
  Local& l = tl;
  if (--l.depth == 0) {
    l.slot->epoch.store(0, std::memory_order_release);
  }
}

void Retire(void* p, void (*deleter)(void*)) {
  Reclaimer::Start();
  Domain& d = Global();
  // The object was unpublished before this increment; a section that starts later reads a
  // newer epoch and cannot see it.
  uint64_t e = d.epoch.fetch_add(1, std::memory_order_seq_cst);
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(d.mu);
    was_empty = d.retired.empty();
    d.retired.push_back(Retired{p, deleter, e});
  }
  if (was_empty) {
    d.wake.notify_one();
  }
}

void Reclaim() {
  Domain& d = Global();
  std::unique_lock<std::mutex> l(d.mu);
  // Until nothing expired is left and no batch is being freed: what the reclaimer took out
  // before is freed before this returns, and so is what the destructors retire as they run.
  for (;;) {
    std::vector<Retired> expired = ExpiredLocked(d);
    if (!expired.empty()) {
      FreeBatch(d, l, std::move(expired));
    } else if (d.freeing > 0 && !tlFreeing) {
      d.freed.wait(l);
    } else {
      return;
    }
  }
}

void Synchronize() {
  Domain& d = Global();
  // Every section that began before this increment announced an epoch at most `e`.
  uint64_t e = d.epoch.fetch_add(1, std::memory_order_seq_cst);
  for (Slot* s = d.slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    for (;;) {
      uint64_t se = s->epoch.load(std::memory_order_seq_cst);
      if (se == 0 || se > e) {
        break;
      }
      std::this_thread::yield();
    }
  }
  Reclaim();
}

std::size_t Pending() {
  Domain& d = Global();
  std::lock_guard<std::mutex> g(d.mu);
  return d.retired.size();
}

}  // namespace helmix::rcu
