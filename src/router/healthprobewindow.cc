/*
 * Keeps a probe window as two parallel vectors, a result and an int64 time per slot, under a
 * std::mutex, caching only the healthy count. Record overwrites the slot at head_ and advances it.
 * Resize and Clone build new windows from a locked source. AvgTimeUs sums the times on each call.
 */
#include "src/router/healthprobewindow.h"

#include <algorithm>

namespace helmix::reqrouter {

ProbeWindow::ProbeWindow(int size, int threshold, bool startHealthy) {
  // A size below 1 becomes 1, so Record has a slot to index.
  size = std::max(size, 1);
  results_.assign(static_cast<std::size_t>(size), startHealthy);
  times_.assign(static_cast<std::size_t>(size), 0);
  threshold_ = threshold;
  healthy_ = startHealthy ? size : 0;
  state_ = startHealthy ? kStateRunning : kStateDown;
}

void ProbeWindow::DecideLocked() { state_ = healthy_ < threshold_ ? kStateDown : kStateRunning; }

ProbeWindow::RecordResult ProbeWindow::Record(bool healthy, int64_t durationUs) {
  std::lock_guard<std::mutex> l(mu_);
  int before = healthy_;
  std::size_t h = static_cast<std::size_t>(head_);
  // The old flag leaves the count before the new one is added, so true over true leaves healthy_
  // unchanged and changed depends only on a count or state move.
  if (results_[h]) {
    --healthy_;
  }
  results_[h] = healthy;
  // The time is stored as given, with no clamping.
  times_[h] = durationUs;
  if (healthy) {
    ++healthy_;
  }
  head_ = static_cast<int>((h + 1) % results_.size());
  int old = state_;
  DecideLocked();
  return RecordResult{old, state_, old != state_ || before != healthy_};
}

std::shared_ptr<ProbeWindow> ProbeWindow::Resize(const std::shared_ptr<ProbeWindow>& self, int size,
                                                 int threshold) {
  size = std::max(size, 1);
  std::lock_guard<std::mutex> l(self->mu_);
  int oldSize = static_cast<int>(self->results_.size());
  if (size == oldSize && threshold == self->threshold_) {
    return self;
  }
  std::shared_ptr<ProbeWindow> w(new ProbeWindow());
  w->results_.assign(static_cast<std::size_t>(size), false);
  w->times_.assign(static_cast<std::size_t>(size), 0);
  w->threshold_ = threshold;
  int n = std::min(oldSize, size);
  for (int i = 0; i < n; ++i) {
    // Picks the newest n old slots oldest first: with old size 6, head_ 0 and n 3, it reads slots
    // 3, 4 and 5. The healthy count is rebuilt from the copied flags.
    std::size_t from = static_cast<std::size_t>((i + self->head_ + oldSize - n) % oldSize);
    w->results_[static_cast<std::size_t>(i)] = self->results_[from];
    w->times_[static_cast<std::size_t>(i)] = self->times_[from];
    if (self->results_[from]) {
      ++w->healthy_;
    }
  }
  w->head_ = n % size;
  w->DecideLocked();
  return w;
}

std::shared_ptr<ProbeWindow> ProbeWindow::Clone() const {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<ProbeWindow> w(new ProbeWindow());
  w->results_ = results_;
  w->times_ = times_;
  w->head_ = head_;
  w->healthy_ = healthy_;
  w->threshold_ = threshold_;
  w->state_ = state_;
  return w;
}

bool ProbeWindow::Healthy() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_ == kStateRunning;
}

int ProbeWindow::HealthyCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return healthy_;
}

int ProbeWindow::State() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

void ProbeWindow::SetState(int state) {
  std::lock_guard<std::mutex> l(mu_);
  state_ = state;
  bool up = state == kStateRunning;
  // Every result is overwritten to match the forced state; the times are left as they were.
  std::fill(results_.begin(), results_.end(), up);
  healthy_ = up ? static_cast<int>(results_.size()) : 0;
}

std::vector<bool> ProbeWindow::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return results_;
}

int64_t ProbeWindow::AvgTimeUs() const {
  std::lock_guard<std::mutex> l(mu_);
  // An empty window averages 0 rather than dividing by zero; otherwise unwritten slots count as 0
  // in the mean.
  if (times_.empty()) {
    return 0;
  }
  int64_t sum = 0;
  for (int64_t t : times_) {
    sum += t;
  }
  return sum / static_cast<int64_t>(times_.size());
}

int ProbeWindow::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(results_.size());
}

int ProbeWindow::Threshold() const {
  std::lock_guard<std::mutex> l(mu_);
  return threshold_;
}

int ProbeWindow::Head() const {
  std::lock_guard<std::mutex> l(mu_);
  return head_;
}

std::vector<int64_t> ProbeWindow::Times() const {
  std::lock_guard<std::mutex> l(mu_);
  return times_;
}

}  // namespace helmix::reqrouter
