// Per-thread hazard slots: how the request counters read the counter maps that a deployment
// replaces, with no lock and no allocation on the reading side. A reader announces the
// pointer it is about to use in its thread's slot; a writer that has unpublished a pointer
// waits until no slot announces it any more and only then frees it.
//
// Everything else read on request paths (endpoint snapshots, probe health, the live routing
// table) uses the epoch scheme of pkg/rcu. The counters keep hazard slots for two reasons:
// the slot also gives each thread a small stable index, which spreads the totals over shards
// without a second thread-local; and a replaced counter map is freed as soon as the few
// readers announcing that very map have finished one increment, whereas an epoch waits for
// every read section of the process (including long ones such as a selection over a large
// rule) before the maps, a cell array per domain and endpoint, could go.
#pragma once

#include <atomic>
#include <cstdint>

namespace helmix::routerstats {

// One thread's slot, on a cache line of its own. Slots are never freed: a thread that ends
// gives its slot back and a later thread takes it over.
struct alignas(64) HazardSlot {
  std::atomic<const void*> ptr{nullptr};
  std::atomic<bool> owned{false};
  HazardSlot* next = nullptr;
  uint32_t index = 0;  // position in the registry, stable for the slot's life
};

// The calling thread's slot, taken on first use and given back when the thread ends.
HazardSlot& ThisThreadSlot();

// Announces in `slot` the current value of `src` and returns it; the value stays valid until
// the slot is cleared with Release, even if a writer replaces it in `src` meanwhile.
template <typename T>
inline const T* Protect(HazardSlot& slot, const std::atomic<const T*>& src) {
  const T* p = src.load(std::memory_order_acquire);
  for (;;) {
    slot.ptr.store(p, std::memory_order_seq_cst);
    const T* q = src.load(std::memory_order_seq_cst);
    if (q == p) {
      return p;
    }
    p = q;
  }
}

inline void Release(HazardSlot& slot) { slot.ptr.store(nullptr, std::memory_order_release); }

// Returns once no thread announces `p`. The caller has already removed `p` from every place
// a reader could load it from, so no reader can announce it anew.
void WaitUntilUnprotected(const void* p);

}  // namespace helmix::routerstats
