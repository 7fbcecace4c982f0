// Lines for an output that must never hold up the threads that produce them (the request log on
// standard output, written from the listener loops). Write copies whole lines into a bounded
// buffer that a writer thread of the sink's own drains with blocking writes; when the output
// stops taking them (a log shipper under back-pressure, a stopped reader), the buffer fills and
// further lines are dropped and counted, and a reporter thread hands the count of new drops to a
// callback at most once per interval.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/helpers/mutex.h"
#include "pkg/helpers/thread_annotations.h"

namespace helmix::log {

class LineSink {
 public:
  // `fd` is written by descriptor number at each write, so a dup2 over it redirects the sink.
  // `on_dropped` (may be empty) gets the number of lines dropped since its last call, from the
  // reporter thread, at most once per `interval`.
  LineSink(int fd, std::size_t capacity, std::function<void(uint64_t dropped)> on_dropped,
           std::chrono::milliseconds interval = std::chrono::seconds(1));
  // Writes what is queued (waiting for the output to take it) and ends both threads.
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  // Queues `lines` (whole lines, each ending in a newline) without waiting for the output. The
  // lines that do not fit into the buffer are dropped and counted; lines of one caller keep
  // their order, and a write never cuts a line.
  void Write(std::string_view lines);
  // Waits until everything queued before the call has been written.
  void Flush();
  // Lines dropped since the sink was made.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void WriterLoop();
  void ReporterLoop();

  const int fd_;
  const std::size_t capacity_;
  const std::function<void(uint64_t)> onDropped_;
  const std::chrono::milliseconds interval_;
  std::atomic<uint64_t> dropped_{0};

  Mutex mu_;
  CondVar ready_;    // lines queued, or stop
  CondVar written_;  // a batch was written, or stop
  CondVar stopped_;  // stop (the reporter's wait)
  std::string pending_ GUARDED_BY(mu_);
  uint64_t queuedBytes_ GUARDED_BY(mu_) = 0;   // accepted since the start
  uint64_t writtenBytes_ GUARDED_BY(mu_) = 0;  // handed to the output since the start
  bool stop_ GUARDED_BY(mu_) = false;

  std::thread writer_;
  std::thread reporter_;
};

}  // namespace helmix::log
