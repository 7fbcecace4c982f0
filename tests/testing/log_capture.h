// The process logger pointed at memory for tests: every line is kept, and a test can wait for a
// line to appear (bus handlers log from the client's threads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helmix::testing {

class LogCapture {
 public:
  // Points the logger at the capture (at debug level) and gives the process-wide capture.
  static LogCapture& Get();

  // The lines logged since the last Take, and forgets them.
  std::vector<std::string> Take();
  // Waits until every line logged before this call, at any level, has reached the capture.
  void Drain();
  // Whether a line containing `text` was logged since the last Take.
  bool Has(std::string_view text);
  // Waits for a line containing `text` (since the last Take) and gives it.
  std::optional<std::string> WaitFor(std::string_view text,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  LogCapture() = default;
  void Add(std::string_view chunk);

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace helmix::testing
