// Thread pools shared by the router's activities. IoPool hosts the tasks whose number grows
// with the fleet or the traffic (probes, timers, connect loops, reapers): N io_contexts, one
// thread each, handed out round robin, so a task pinned to one context needs no strand.
// WorkerPool runs work that blocks (plugin calls, waiting for other tasks, file writes), which
// never runs on an io thread.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace helmix {

class IoPool {
 public:
  // threads == 0 means one per CPU the process may use (UsableCPUs).
  explicit IoPool(std::size_t threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The next context, round robin. Valid until the pool is destroyed.
  boost::asio::io_context& Next();
  std::size_t Size() const { return contexts_.size(); }
  // Stops every context and joins the threads. Idempotent.
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
  std::once_flag stopped_;
};

class WorkerPool {
 public:
  // threads == 0 means one per CPU the process may use (UsableCPUs).
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> fn);
  boost::asio::thread_pool::executor_type Executor() { return pool_.get_executor(); }
  std::size_t Size() const { return size_; }
  // Waits for the queued work to finish and joins. Idempotent.
  void Stop();

 private:
  std::size_t size_;
  boost::asio::thread_pool pool_;
  std::once_flag stopped_;
};

// Process-wide pools, made on first use (function-local statics) and sized to the CPUs the
// process may use.
IoPool& SharedIoPool();
WorkerPool& SharedWorkerPool();

}  // namespace helmix
