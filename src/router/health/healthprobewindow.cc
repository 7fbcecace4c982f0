/*
 * Keeps a ring of probe results in one zeroed buffer: size_ microsecond times, then a bitmap of
 * healthy flags, with a running count of set bits and a running sum of times so reads need no
 * scan. Record writes the slot at head_, advances head_, and recomputes Running or Down from the
 * count against the threshold. It then tells the observer after the lock is released. Resize and
 * Clone build separate windows from a locked source, and SetState overwrites every flag to match a
 * forced state.
 */
#include "src/router/health/healthprobewindow.h"

#include <algorithm>
#include <limits>

namespace helmix::reqrouter {

namespace {

// Bitmap words needed for size flags, rounded up: 32 gives 1, 33 gives 2, 70 gives 3.
int BitWords(int size) { return (size + 31) / 32; }

// Times are stored as 32-bit microseconds: negatives become 0, and anything above 4294967295 (for
// example 1 << 40) is cut to 4294967295.
uint32_t ClampMicros(std::chrono::microseconds d) {
  int64_t us = d.count();
  if (us <= 0) {
    return 0;
  }
  return static_cast<uint32_t>(std::min<int64_t>(us, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

ProbeWindow::ProbeWindow(int size, int threshold)
    : size_(std::max(size, 1)),
      slots_(new uint32_t[static_cast<std::size_t>(size_ + BitWords(size_))]()),
      threshold_(threshold) {}

ProbeWindow::ProbeWindow(int size, int threshold, bool start_healthy)
    : ProbeWindow(size, threshold) {
  MutexLock l(mu_);
  FillLocked(start_healthy);
  state_ = start_healthy ? kStateRunning : kStateDown;
}

void ProbeWindow::DecideLocked() { state_ = healthy_ < threshold_ ? kStateDown : kStateRunning; }

void ProbeWindow::SetSlotLocked(int i, bool healthy, uint32_t us) {
  // Slot 37 lives in bitmap word size_ + 1 under mask bit 5. The count moves by the new flag minus
  // the old flag, so true over true or false over false leaves it alone. The sum drops the old
  // time before adding the new one.
  uint32_t& word = slots_[static_cast<std::size_t>(size_) + static_cast<std::size_t>(i / 32)];
  uint32_t mask = 1U << (i % 32);
  healthy_ += static_cast<int>(healthy) - static_cast<int>((word & mask) != 0);
  word = healthy ? word | mask : word & ~mask;
  sumUs_ = sumUs_ - slots_[static_cast<std::size_t>(i)] + us;
  slots_[static_cast<std::size_t>(i)] = us;
}

void ProbeWindow::FillLocked(bool healthy) {
  for (int w = 0; w < BitWords(size_); ++w) {
    slots_[static_cast<std::size_t>(size_) + static_cast<std::size_t>(w)] = 0;
  }
  if (healthy) {
    for (int i = 0; i < size_; ++i) {
      slots_[static_cast<std::size_t>(size_) + static_cast<std::size_t>(i / 32)] |= 1U << (i % 32);
    }
  }
  healthy_ = healthy ? size_ : 0;
}

ProbeWindow::RecordResult ProbeWindow::Record(bool healthy, std::chrono::microseconds duration) {
  RecordResult r{};
  {
    MutexLock l(mu_);
    int before = healthy_;
    SetSlotLocked(head_, healthy, ClampMicros(duration));
    head_ = head_ + 1 == size_ ? 0 : head_ + 1;
    int old = state_;
    DecideLocked();
    // changed is set when either the state or the healthy count moved, so a flag written over an
    // equal one with no state change reports false.
    r = RecordResult{old, state_, old != state_ || before != healthy_};
  }
  // Every result moves the average time, which the reports compare.
  Notify();
  return r;
}

void ProbeWindow::SetObserver(std::weak_ptr<WindowObserver> o) {
  MutexLock l(mu_);
  observer_ = std::move(o);
}

void ProbeWindow::Notify() {
  std::shared_ptr<WindowObserver> o;
  {
    MutexLock l(mu_);
    o = observer_.lock();
  }
  if (o) {
    o->WindowChanged();
  }
}

std::shared_ptr<ProbeWindow> ProbeWindow::Resize(const std::shared_ptr<ProbeWindow>& self, int size,
                                                 int threshold) {
  size = std::max(size, 1);
  MutexLock l(self->mu_);
  int old_size = self->size_;
  if (size == old_size && threshold == self->threshold_) {
    return self;
  }
  std::shared_ptr<ProbeWindow> w(new ProbeWindow(size, threshold));
  MutexLock wl(w->mu_);
  int n = std::min(old_size, size);
  for (int i = 0; i < n; ++i) {
    // Walks the newest n slots oldest first: with old_size 6, head_ 0 and n 3, i = 0..2 reads old
    // slots 3, 4 and 5 into new slots 0, 1 and 2. head_ then becomes n % size, so a new window
    // that is full points back at slot 0.
    int from = (i + self->head_ + old_size - n) % old_size;
    w->SetSlotLocked(i, self->BitLocked(from), self->TimeLocked(from));
  }
  w->head_ = n % size;
  w->DecideLocked();
  return w;
}

std::shared_ptr<ProbeWindow> ProbeWindow::Clone() const {
  MutexLock l(mu_);
  std::shared_ptr<ProbeWindow> w(new ProbeWindow(size_, threshold_));
  MutexLock wl(w->mu_);
  std::copy(slots_.get(), slots_.get() + size_ + BitWords(size_), w->slots_.get());
  w->head_ = head_;
  w->healthy_ = healthy_;
  w->state_ = state_;
  w->sumUs_ = sumUs_;
  return w;
}

bool ProbeWindow::Healthy() const {
  MutexLock l(mu_);
  return state_ == kStateRunning;
}

int ProbeWindow::HealthyCount() const {
  MutexLock l(mu_);
  return healthy_;
}

int ProbeWindow::State() const {
  MutexLock l(mu_);
  return state_;
}

void ProbeWindow::SetState(int state) {
  {
    MutexLock l(mu_);
    state_ = state;
    // Every flag is overwritten to match the forced state, while the stored times are kept.
    FillLocked(state == kStateRunning);
  }
  Notify();
}

std::vector<bool> ProbeWindow::Snapshot() const {
  MutexLock l(mu_);
  std::vector<bool> out(static_cast<std::size_t>(size_));
  for (int i = 0; i < size_; ++i) {
    out[static_cast<std::size_t>(i)] = BitLocked(i);
  }
  return out;
}

int64_t ProbeWindow::AvgTimeUs() const {
  MutexLock l(mu_);
  // Divides by every slot, including ones never written: times 100 and 200 in a 4-slot window give
  // 300 / 4 = 75.
  return static_cast<int64_t>(sumUs_ / static_cast<uint64_t>(size_));
}

int ProbeWindow::Size() const { return size_; }

int ProbeWindow::Threshold() const {
  MutexLock l(mu_);
  return threshold_;
}

int ProbeWindow::Head() const {
  MutexLock l(mu_);
  return head_;
}

std::vector<int64_t> ProbeWindow::Times() const {
  MutexLock l(mu_);
  return std::vector<int64_t>(slots_.get(), slots_.get() + size_);
}

}  // namespace helmix::reqrouter
