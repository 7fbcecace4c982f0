// The sliding record of one health probe's latest results: a ring of slots, each holding
// whether an attempt found the node healthy and how long it took. The number of healthy slots
// against a threshold decides Running or Down. Every HealthProbe owns one; the probe-set
// builder clones and resizes windows so that replacement probes inherit their history.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/helpers/mutex.h"
#include "pkg/helpers/thread_annotations.h"

namespace helmix::reqrouter {

// The node states a window decides (the values of the shared NodeState).
inline constexpr int kStateRunning = 1;
inline constexpr int kStateDown = 3;

// Told of every change of a window's results or state (its probe, which marks its health
// entries changed for the next status collection). Called without the window's lock.
class WindowObserver {
 public:
  virtual ~WindowObserver() = default;
  virtual void WindowChanged() = 0;
};

class ProbeWindow {
 public:
  struct RecordResult {
    int oldState;
    int newState;
    bool changed;
  };

  // size is at least 1; every slot starts healthy when startHealthy is set.
  ProbeWindow(int size, int threshold, bool start_healthy);
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  // Times are kept in whole microseconds up to about 71 minutes (longer ones are cut there).
  RecordResult Record(bool healthy, std::chrono::microseconds duration);
  // `self` when size and threshold are unchanged, else a new window holding the newest
  // results; `self` is left as it was.
  static std::shared_ptr<ProbeWindow> Resize(const std::shared_ptr<ProbeWindow>& self, int size,
                                             int threshold);
  std::shared_ptr<ProbeWindow> Clone() const;

  bool Healthy() const;
  int HealthyCount() const;
  int State() const;
  void SetState(int state);
  std::vector<bool> Snapshot() const;
  int64_t AvgTimeUs() const;
  int Size() const;
  int Threshold() const;
  int Head() const;
  std::vector<int64_t> Times() const;
  // The one observer told of changes from now on (none: nobody is told).
  void SetObserver(std::weak_ptr<WindowObserver> o);

 private:
  void Notify() EXCLUDES(mu_);
  ProbeWindow(int size, int threshold);
  void DecideLocked() REQUIRES(mu_);
  // Slot i of the ring: its result bit and its time.
  bool BitLocked(int i) const REQUIRES(mu_) { return (slots_[size_ + i / 32] >> (i % 32)) & 1U; }
  void SetSlotLocked(int i, bool healthy, uint32_t us) REQUIRES(mu_);
  uint32_t TimeLocked(int i) const REQUIRES(mu_) { return slots_[i]; }
  void FillLocked(bool healthy) REQUIRES(mu_);

  mutable Mutex mu_;
  const int size_;
  // One allocation per window: size_ time slots (microseconds), then the result bits in
  // 32-bit words. The slots are read and written with mu_ held.
  const std::unique_ptr<uint32_t[]> slots_;
  int head_ GUARDED_BY(mu_) = 0;
  int healthy_ GUARDED_BY(mu_) = 0;  // set bits, kept as slots change
  int threshold_ GUARDED_BY(mu_) = 0;
  int state_ GUARDED_BY(mu_) = kStateDown;
  uint64_t sumUs_ GUARDED_BY(mu_) = 0;  // of the time slots, kept as slots change
  std::weak_ptr<WindowObserver> observer_ GUARDED_BY(mu_);
};

}  // namespace helmix::reqrouter
