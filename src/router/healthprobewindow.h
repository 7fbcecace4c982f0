// The sliding record of one health probe's latest results: a ring of slots, each holding
// whether an attempt found the node healthy and how long it took. The number of healthy slots
// against a threshold decides Running or Down. Every HealthProbe owns one; the probe-set
// builder clones and resizes windows so that replacement probes inherit their history.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace helmix::reqrouter {

// The node states a window decides (the values of the shared NodeState).
inline constexpr int kStateRunning = 1;
inline constexpr int kStateDown = 3;

class ProbeWindow {
 public:
  struct RecordResult {
    int oldState;
    int newState;
    bool changed;
  };

  // size is at least 1; every slot starts healthy when startHealthy is set.
  ProbeWindow(int size, int threshold, bool startHealthy);
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  RecordResult Record(bool healthy, int64_t durationUs);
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

 private:
  ProbeWindow() = default;
  void DecideLocked();

  mutable std::mutex mu_;
  std::vector<bool> results_;   // guarded by mu_
  std::vector<int64_t> times_;  // guarded by mu_
  int head_ = 0;                // guarded by mu_
  int healthy_ = 0;             // guarded by mu_
  int threshold_ = 0;           // guarded by mu_
  int state_ = kStateDown;      // guarded by mu_
};

}  // namespace helmix::reqrouter
