/*
 * Implements a bounded line buffer drained by its own writer thread. Write appends whole lines to
 * pending_ under mu_, up to capacity_, and counts the rest in dropped_. WriterLoop swaps pending_
 * out and writes it with the lock released, and Flush waits on the byte totals. ReporterLoop
 * passes new drop counts to the callback. Setting stop_ in the destructor ends both loops, the
 * writer only once pending_ is empty.
 */
#include "pkg/log/linesink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace helmix::log {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // write errors are ignored, as for every output line
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

uint64_t CountLines(std::string_view s) {
  auto n = static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n'));
  // "a\nb" counts as two lines.
  return n + (!s.empty() && s.back() != '\n' ? 1 : 0);
}

}  // namespace

LineSink::LineSink(int fd, std::size_t capacity, std::function<void(uint64_t)> on_dropped,
                   std::chrono::milliseconds interval)
    : fd_(fd), capacity_(capacity), onDropped_(std::move(on_dropped)), interval_(interval) {
  writer_ = std::thread([this] { WriterLoop(); });
  reporter_ = std::thread([this] { ReporterLoop(); });
}

LineSink::~LineSink() {
  {
    MutexLock l(mu_);
    stop_ = true;
  }
  ready_.SignalAll();
  written_.SignalAll();
  stopped_.SignalAll();
  writer_.join();
  reporter_.join();
}

void LineSink::Write(std::string_view lines) {
  if (lines.empty()) {
    return;
  }
  std::string_view dropped;
  {
    MutexLock l(mu_);
    std::size_t room = capacity_ > pending_.size() ? capacity_ - pending_.size() : 0;
    std::string_view take = lines;
    if (take.size() > room) {
      // The whole lines that fit.
      std::size_t nl = room == 0 ? std::string_view::npos : lines.rfind('\n', room - 1);
      take = nl == std::string_view::npos ? std::string_view() : lines.substr(0, nl + 1);
      dropped = lines.substr(take.size());
    }
    if (!take.empty()) {
      bool was_empty = pending_.empty();
      pending_.append(take);
      queuedBytes_ += take.size();
      // The writer waits only while pending_ is empty, so only that transition needs a wake-up.
      if (was_empty) {
        ready_.Signal();
      }
    }
  }
  if (!dropped.empty()) {
    dropped_.fetch_add(CountLines(dropped), std::memory_order_relaxed);
  }
}

void LineSink::Flush() {
  MutexLock l(mu_);
  uint64_t target = queuedBytes_;
  // Byte totals only grow, so a later batch that also carries newer lines still meets the target.
  while (writtenBytes_ < target && !stop_) {
    written_.Wait(mu_);
  }
}

void LineSink::WriterLoop() {
  std::string batch;
  MutexLock l(mu_);
  for (;;) {
    while (pending_.empty() && !stop_) {
      ready_.Wait(mu_);
    }
    if (pending_.empty()) {
      return;  // stopped, and everything is written
    }
    batch.swap(pending_);
    l.Unlock();
    WriteAll(fd_, batch);
    std::size_t n = batch.size();
    batch.clear();
    if (batch.capacity() > capacity_) {
      batch.shrink_to_fit();
    }
    l.Lock();
    // n counts the whole batch even when WriteAll gave up, so Flush never waits on bytes that will
    // not go out.
    writtenBytes_ += n;
    written_.SignalAll();
  }
}

void LineSink::ReporterLoop() {
  uint64_t reported = 0;
  MutexLock l(mu_);
  while (!stop_) {
    auto next = std::chrono::steady_clock::now() + interval_;
    while (!stop_ && std::chrono::steady_clock::now() < next) {
      stopped_.WaitUntil(mu_, next);
    }
    // After stop this check still runs once, so drops since the last report are handed on before
    // the destructor returns. Counts of 5 then 12 give calls with 5 and then 7.
    uint64_t now = dropped_.load(std::memory_order_relaxed);
    if (now != reported && onDropped_) {
      // The callback runs without mu_, so it may call Write.
      l.Unlock();
      onDropped_(now - reported);
      l.Lock();
    }
    reported = now;
  }
}

}  // namespace helmix::log
