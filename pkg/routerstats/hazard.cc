#include "pkg/routerstats/hazard.h"

#include <thread>

namespace helmix::routerstats {
namespace {

// Process-wide list of slots; it only grows (pushed at the head), and slots are reused.
struct Registry {
  std::atomic<HazardSlot*> head{nullptr};
  std::atomic<uint32_t> count{0};

  HazardSlot* Acquire() {
    for (HazardSlot* s = head.load(std::memory_order_acquire); s != nullptr; s = s->next) {
      bool expected = false;
      if (!s->owned.load(std::memory_order_relaxed) &&
          s->owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return s;
      }
    }
    auto* s = new HazardSlot;
    s->owned.store(true, std::memory_order_relaxed);
    s->index = count.fetch_add(1, std::memory_order_relaxed);
    HazardSlot* old = head.load(std::memory_order_relaxed);
    do {
      s->next = old;
    } while (
        !head.compare_exchange_weak(old, s, std::memory_order_release, std::memory_order_relaxed));
    return s;
  }
};

Registry& GetRegistry() {
  // Never destroyed: threads may still give their slots back while the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

// Trivially constructed, so reading it on the hot path needs no TLS initialisation call.
thread_local HazardSlot* t_slot = nullptr;

struct SlotReturner {
  ~SlotReturner() {
    if (t_slot != nullptr) {
      t_slot->ptr.store(nullptr, std::memory_order_release);
      t_slot->owned.store(false, std::memory_order_release);
      t_slot = nullptr;
    }
  }
};

HazardSlot& AcquireSlow() {
  thread_local SlotReturner returner;
  (void)returner;
  t_slot = GetRegistry().Acquire();
  return *t_slot;
}

}  // namespace

HazardSlot& ThisThreadSlot() {
  if (t_slot != nullptr) [[likely]] {
    return *t_slot;
  }
  return AcquireSlow();
}

void WaitUntilUnprotected(const void* p) {
  for (HazardSlot* s = GetRegistry().head.load(std::memory_order_acquire); s != nullptr;
       s = s->next) {
    while (s->ptr.load(std::memory_order_seq_cst) == p) {
      std::this_thread::yield();
    }
  }
}

}  // namespace helmix::routerstats
