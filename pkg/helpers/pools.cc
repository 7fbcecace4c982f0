#include "pkg/helpers/pools.h"

#include <boost/asio/post.hpp>

#include "pkg/helpers/cpus.h"

namespace helmix {
namespace {

std::size_t Threads(std::size_t n) {
  if (n != 0) {
    return n;
  }
  return UsableCPUs();
}

}  // namespace

IoPool::IoPool(std::size_t threads) {
  std::size_t n = Threads(threads);
  contexts_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
}

IoPool::~IoPool() { Stop(); }

boost::asio::io_context& IoPool::Next() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return *contexts_[i % contexts_.size()];
}

void IoPool::Stop() {
  std::call_once(stopped_, [this] {
    for (auto& g : guards_) {
      g.reset();
    }
    for (auto& c : contexts_) {
      c->stop();
    }
    for (auto& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
  });
}

WorkerPool::WorkerPool(std::size_t threads) : size_(Threads(threads)), pool_(size_) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> fn) { boost::asio::post(pool_, std::move(fn)); }

void WorkerPool::Stop() {
  std::call_once(stopped_, [this] { pool_.join(); });
}

IoPool& SharedIoPool() {
  static IoPool pool;
  return pool;
}

WorkerPool& SharedWorkerPool() {
  static WorkerPool pool;
  return pool;
}

}  // namespace helmix
