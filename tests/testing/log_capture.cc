/*
 * Get installs a logger, once per process, whose writer feeds Add, which splits each chunk into
 * lines kept in lines_ under mu_ and wakes waiters on cv_. Take empties the buffer, Has and
 * WaitFor search it, and Drain logs a unique marker at each level and waits for all four.
 */
#include "tests/testing/log_capture.h"

#include <atomic>

#include "pkg/log/log.h"

namespace helmix::testing {

LogCapture& LogCapture::Get() {
  // Never deleted, so the logger's writer can keep using it until the process exits; the static
  // initializer runs once even with concurrent callers.
  static LogCapture* const capture = [] {
    auto* c = new LogCapture();
    log::InitNewLogger([c](std::string_view line) { c->Add(line); }, log::kDebug);
    return c;
  }();
  return *capture;
}

void LogCapture::Add(std::string_view chunk) {
  // A writer call may carry several whole lines.
  std::lock_guard<std::mutex> lock(mu_);
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    // A line keeps its trailing newline, and a tail without one becomes a line of its own: "a\nb"
    // gives "a\n" and "b".
    const size_t n = nl == std::string_view::npos ? chunk.size() : nl + 1;
    lines_.emplace_back(chunk.substr(0, n));
    chunk.remove_prefix(n);
  }
  cv_.notify_all();
}

std::vector<std::string> LogCapture::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  // lines_ is left empty, so Has and WaitFor then see only later lines.
  out.swap(lines_);
  return out;
}

void LogCapture::Drain() {
  // Each level has its own queue: one marker per level, each waited for.
  static std::atomic<uint64_t> seq{0};
  // The counter gives each call distinct markers, so an earlier Drain's markers cannot satisfy
  // this one.
  const std::string mark = "log-capture-drain-" + std::to_string(seq.fetch_add(1));
  log::Debug("%s-d", mark);
  log::Info("%s-i", mark);
  log::Warning("%s-w", mark);
  log::Error("%s-e", mark);
  // The markers stay in lines_, so a following Take returns them too.
  for (const char* suffix : {"-d", "-i", "-w", "-e"}) {
    WaitFor(mark + suffix);
  }
}

bool LogCapture::Has(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& l : lines_) {
    if (l.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> LogCapture::WaitFor(std::string_view text,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace helmix::testing
