// A log writer for tests that keeps every written line; it lives for the whole process since
// the level writers keep pointing at it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/log/log.h"

namespace helmix::log::testing {

class Capture {
 public:
  static Capture& Get() {
    static Capture* c = new Capture();
    return *c;
  }
  Writer writer() {
    return [this](std::string_view lines) {
      std::lock_guard g(mu_);
      while (!lines.empty()) {
        size_t nl = lines.find('\n');
        size_t n = nl == std::string_view::npos ? lines.size() : nl + 1;
        lines_.emplace_back(lines.substr(0, n));
        lines.remove_prefix(n);
      }
      cv_.notify_all();
    };
  }
  // Waits until at least n lines are kept and returns them.
  std::vector<std::string> Await(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Take() {
    std::lock_guard g(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace helmix::log::testing
