// The reader-writer lock of a rule's endpoint lists. Every selection holds it shared, from
// many request threads at once, while sorts and endpoint removals take it exclusively now and
// then. Readers count themselves in a slot picked by their thread, each slot on a cache line of
// its own, so concurrent selections on one rule do not fight over one lock word as they would
// with a pthread rwlock. Writer-preferring: once a writer waits, new readers step back until it
// is done. Never take it shared twice on one thread, and release it on the thread that took it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "pkg/helpers/check.h"

namespace helmix::reqrouter {

class ShardedRWLock {
 public:
  ShardedRWLock() = default;
  ShardedRWLock(const ShardedRWLock&) = delete;
  ShardedRWLock& operator=(const ShardedRWLock&) = delete;

  void lock_shared() {
    Slot& s = slots_[SlotIndex()];
    for (;;) {
      s.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) {
        return;
      }
      s.readers.fetch_sub(1, std::memory_order_seq_cst);
      writer_.wait(true, std::memory_order_acquire);
    }
  }
  void unlock_shared() {
    [[maybe_unused]] const int64_t before =
        slots_[SlotIndex()].readers.fetch_sub(1, std::memory_order_release);
    HELMIX_DCHECK_MSG(before > 0, "shared release of an endpoint lock not held shared");
  }

  void lock();
  void unlock();

 private:
  static constexpr int kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<int64_t> readers{0};
  };
  static int SlotIndex() {
    static std::atomic<int> next{0};
    thread_local int index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return index;
  }

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<bool> writer_{false};
  std::mutex writersMu_;
};

}  // namespace helmix::reqrouter
