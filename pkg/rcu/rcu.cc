#include "pkg/rcu/rcu.h"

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
  std::vector<Retired> retired;  // guarded by mu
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

// Takes out every retired object older than the oldest active section. Caller holds d.mu; the
// objects are freed after it is released (FreeAll), since a destructor may take locks of its
// own, publish in turn or wait, and a thread holding such a lock may be retiring meanwhile.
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

void FreeAll(const std::vector<Retired>& expired) {
  for (const Retired& r : expired) {
    r.deleter(r.p);
  }
}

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
  Domain& d = Global();
  // The object was unpublished before this increment; a section that starts later reads a
  // newer epoch and cannot see it.
  uint64_t e = d.epoch.fetch_add(1, std::memory_order_seq_cst);
  std::vector<Retired> expired;
  {
    std::lock_guard<std::mutex> g(d.mu);
    d.retired.push_back(Retired{p, deleter, e});
    expired = ExpiredLocked(d);
  }
  FreeAll(expired);
}

void Reclaim() {
  Domain& d = Global();
  std::vector<Retired> expired;
  {
    std::lock_guard<std::mutex> g(d.mu);
    expired = ExpiredLocked(d);
  }
  FreeAll(expired);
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
