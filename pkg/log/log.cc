#include "pkg/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/helpers/patterns.h"
#include "pkg/helpers/rwlock.h"

namespace helmix::log {
namespace {

constexpr int kLevels = 4;
constexpr std::array<std::string_view, kLevels> kWords = {"DEBUG ", "INFO ", "WARNING ", "ERROR "};
constexpr std::array<size_t, kLevels> kQueueSizes = {512, 128, 128, 128};

// Index of a level's writer, queue and ring: debug 0, info 1, warning 2, error 3.
int IndexOf(int level) { return kDebug - level; }

class LevelWriter {
 public:
  void Set(Writer w) {
    std::lock_guard g(mu_);
    w_ = std::move(w);
  }
  void Write(std::string_view line) {
    std::lock_guard g(mu_);
    if (w_) {
      w_(line);
    }
  }

 private:
  std::mutex mu_;
  Writer w_;  // guarded by mu_
};

class Queue {
 public:
  explicit Queue(size_t cap) : cap_(cap) {}

  // Waits while the queue is full. Returns false (keeping `line`) once the queue is closed: the
  // caller then writes the line itself.
  bool Push(std::string& line) {
    std::unique_lock lk(mu_);
    if (q_.size() >= cap_ && !closed_) {
      waiting_++;
      notFull_.wait(lk, [&] { return q_.size() < cap_ || closed_; });
      waiting_--;
    }
    if (closed_) {
      return false;
    }
    q_.push_back(std::move(line));
    if (q_.size() == 1) {
      notEmpty_.notify_one();  // the writer sleeps only on an empty queue
    }
    return true;
  }

  // Takes every queued line; false when the queue is closed and empty.
  bool PopAll(std::deque<std::string>& out) {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) {
      return false;
    }
    out.swap(q_);
    if (waiting_ > 0) {
      notFull_.notify_all();
    }
    return true;
  }

  void Close() {
    std::lock_guard g(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  int Waiting() {
    std::lock_guard g(mu_);
    return waiting_;
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::string> q_;  // guarded by mu_
  int waiting_ = 0;            // guarded by mu_
  bool closed_ = false;        // guarded by mu_
};

struct Ring {
  bool made = false;
  std::vector<log::Msg> entries;
  int64_t pos = 0;
};

struct History {
  RWLock mu;
  std::atomic<int> level{0};        // written under mu; read alone for the first test
  int capacity = 0;                 // guarded by mu
  int maxLength = 0;                // guarded by mu
  std::array<Ring, kLevels> rings;  // guarded by mu
};

using Steady = std::chrono::steady_clock;
constexpr Steady::duration kLimitWindow = std::chrono::seconds(1);

// Writes the counts of limited sites whose second ended with lines left out, when no later call
// of the site did so first. One thread, started at the first line left out.
class Reporter {
 public:
  void Due(Steady::time_point when, internal::LimitState* st) {
    std::lock_guard g(mu_);
    if (stopped_) {
      return;
    }
    due_.emplace_back(when, st);
    if (!thread_.joinable()) {
      thread_ = std::jthread([this] { Loop(); });
    }
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard g(mu_);
      stopped_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Steady::time_point, internal::LimitState*>> due_;  // guarded by mu_
  bool stopped_ = false;                                                   // guarded by mu_
  std::jthread thread_;
};

struct State {
  State()
      : queues{Queue(kQueueSizes[0]), Queue(kQueueSizes[1]), Queue(kQueueSizes[2]),
               Queue(kQueueSizes[3])} {
    for (LevelWriter& w : writers) {
      w.Set(FdWriter(STDOUT_FILENO));
    }
  }
  std::array<LevelWriter, kLevels> writers;
  std::array<Queue, kLevels> queues;
  History history;
  std::atomic<bool> timestamps{true};
  std::mutex initMu;
  std::vector<std::jthread> threads;  // guarded by initMu
  std::atomic<bool> started{false};
  Reporter reporter;
};

// Never destroyed: threads of other objects may log while the process exits.
State& LogState() {
  static State* s = new State();
  return *s;
}

void WriterLoop(int idx) {
  State& s = LogState();
  std::deque<std::string> batch;
  std::string chunk;
  // Lines taken together go out together: whole lines, in order, up to 64 KiB per write.
  while (s.queues[idx].PopAll(batch)) {
    for (const std::string& line : batch) {
      if (!chunk.empty() && chunk.size() + line.size() > 64 * 1024) {
        s.writers[idx].Write(chunk);
        chunk.clear();
      }
      chunk += line;
    }
    s.writers[idx].Write(chunk);
    chunk.clear();
    batch.clear();
  }
}

// At exit the queues are closed, the writers write what is left and end.
void DrainAtExit() {
  State& s = LogState();
  s.reporter.Stop();
  std::lock_guard g(s.initMu);
  for (Queue& q : s.queues) {
    q.Close();
  }
  for (std::jthread& t : s.threads) {
    t.join();
  }
  s.threads.clear();
}

void Record(int level, std::string_view text) {
  History& h = LogState().history;
  if (h.level.load(std::memory_order_relaxed) < level) {
    return;
  }
  WriteGuard g(h.mu);
  Ring& ring = h.rings[static_cast<size_t>(IndexOf(level))];
  if (!ring.made || ring.entries.empty()) {
    return;
  }
  size_t keep = std::min(text.size(), static_cast<size_t>(std::max(h.maxLength, 0)));
  if (ring.pos < 0 || ring.pos >= static_cast<int64_t>(ring.entries.size())) {
    ring.pos = 0;
  }
  log::Msg& m = ring.entries[static_cast<size_t>(ring.pos)];
  m.Msg.assign(text.data(), keep);
  m.Timestamp = helmix::Time::Now();
  ring.pos++;
  if (ring.pos >= h.capacity) {
    ring.pos = 0;
  }
}

void AppendList(std::string& out, const std::optional<std::vector<log::Msg>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list->size(); i++) {
    if (i > 0) {
      out += ',';
    }
    const log::Msg& m = (*list)[i];
    out += "{\"Msg\":";
    helmix::AppendJSONString(out, m.Msg);
    out += ",\"Timestamp\":";
    helmix::AppendJSONString(out, helmix::FormatRFC3339Nano(m.Timestamp));
    out += '}';
  }
  out += ']';
}

}  // namespace

namespace internal {

struct LimitState {
  explicit LimitState(int n) : perSecond(n) {}
  const int perSecond;
  std::mutex mu;
  Steady::time_point windowStart;  // guarded by mu; the first pass of the current second
  bool started = false;            // guarded by mu
  int passed = 0;                  // guarded by mu: lines written in the current second
  uint64_t leftOut = 0;            // guarded by mu: lines left out, not yet reported
  bool due = false;                // guarded by mu: the reporter holds the site
  int level = kError;              // guarded by mu: of the lines left out
  Fmt fmt{""};                     // guarded by mu
};

namespace {

// Writes "<n> more lines like <format> were left out (at most <k> a second)".
void WriteLeftOut(int level, const Fmt& f, uint64_t n, int per_second) {
  if (n == 0 || !Admits(level)) {
    return;
  }
  std::string line;
  BeginLine(level, line);
  helmix::Appendf(line, "%d more lines like %q were left out (at most %d a second)", n, f.fmt,
                  per_second);
  EndLine(level, level == kInfo ? nullptr : &f.loc, false, std::move(line));
}

}  // namespace

bool LimitPass(LimitState& st, int level, const Fmt& f) {
  uint64_t report = 0;
  int report_level = kError;
  Fmt report_fmt{""};
  bool pass = false;
  {
    std::lock_guard g(st.mu);
    const Steady::time_point now = Steady::now();
    if (!st.started || now - st.windowStart >= kLimitWindow) {
      report = std::exchange(st.leftOut, 0);
      report_level = st.level;
      report_fmt = st.fmt;
      st.started = true;
      st.windowStart = now;
      st.passed = 0;
    }
    if (st.passed < st.perSecond) {
      st.passed++;
      pass = true;
    } else {
      st.leftOut++;
      st.level = level;
      st.fmt = f;
      if (!st.due) {
        st.due = true;
        LogState().reporter.Due(st.windowStart + kLimitWindow, &st);
      }
    }
  }
  WriteLeftOut(report_level, report_fmt, report, st.perSecond);
  return pass;
}

}  // namespace internal

namespace {

void Reporter::Loop() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = std::min_element(due_.begin(), due_.end(),
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    if (Steady::now() < first->first) {
      cv_.wait_until(lk, first->first);
      continue;
    }
    internal::LimitState* st = first->second;
    due_.erase(first);
    lk.unlock();
    uint64_t n = 0;
    int level = kError;
    Fmt fmt{""};
    {
      std::lock_guard g(st->mu);
      const Steady::time_point end = st->windowStart + kLimitWindow;
      if (st->leftOut > 0 && Steady::now() < end) {
        // A later call opened a new second (and wrote the earlier count): due at its end.
        lk.lock();
        due_.emplace_back(end, st);
        continue;
      }
      n = std::exchange(st->leftOut, 0);
      level = st->level;
      fmt = st->fmt;
      st->due = false;
    }
    internal::WriteLeftOut(level, fmt, n, st->perSecond);
    lk.lock();
  }
}

}  // namespace

// Never freed: a limited site is a function-local static, which threads may still use while the
// process exits.
Limited::Limited(int per_second) : state_(new internal::LimitState(per_second)) {}

Writer FdWriter(int fd) {
  return [fd](std::string_view line) {
    const char* p = line.data();
    size_t n = line.size();
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  };
}

void InitNewLogger(Writer w, int level) {  // NOLINT(performance-unnecessary-value-param)
  State& s = LogState();
  SetLogLevel(level);
  for (LevelWriter& lw : s.writers) {
    lw.Set(w);
  }
  std::lock_guard g(s.initMu);
  if (s.started.exchange(true)) {
    return;
  }
  for (int i = 0; i < kLevels; i++) {
    s.threads.emplace_back(WriterLoop, i);
  }
  std::atexit(DrainAtExit);
}

void SetLogLevel(int level) { internal::Level().store(level, std::memory_order_relaxed); }

int GetLogLevel() { return internal::Level().load(std::memory_order_relaxed); }

int GetLogLevelID(std::string_view name) {
  std::string n = ToLowerASCII(name);
  if (n == "debug") {
    return kDebug;
  }
  if (n == "warning") {
    return kWarning;
  }
  if (n == "error") {
    return kError;
  }
  if (n == "quiet") {
    return kQuiet;
  }
  return kInfo;
}

bool ValidLevel(std::string_view name) {
  std::string n = ToLowerASCII(name);
  return n == "debug" || n == "info" || n == "warning" || n == "error" || n == "quiet";
}

void SetLogTimestamp(bool on) { LogState().timestamps.store(on, std::memory_order_relaxed); }

bool GetLogTimestamp() { return LogState().timestamps.load(std::memory_order_relaxed); }

void SetHistoryBuffer(int capacity, int max_length, int history_level) {
  History& h = LogState().history;
  WriteGuard g(h.mu);
  h.capacity = capacity;
  h.maxLength = max_length;
  h.level.store(history_level, std::memory_order_relaxed);
  for (int level = kError; level <= std::min(history_level, kDebug); level++) {
    Ring& ring = h.rings[static_cast<size_t>(IndexOf(level))];
    ring.made = true;
    ring.entries.assign(static_cast<size_t>(std::max(capacity, 0)), log::Msg{});
  }
}

Saved GetHistory() {
  History& h = LogState().history;
  ReadGuard g(h.mu);
  Saved out;
  std::optional<std::vector<log::Msg>>* lists[kLevels] = {&out.Debugs, &out.Infos, &out.Warnings,
                                                          &out.Errors};
  int64_t* ptrs[kLevels] = {&out.debugPtr, &out.infoPtr, &out.warningPtr, &out.errorPtr};
  int history_level = h.level.load(std::memory_order_relaxed);
  for (int level = kError; level <= kDebug; level++) {
    size_t idx = static_cast<size_t>(IndexOf(level));
    const Ring& ring = h.rings[idx];
    *ptrs[idx] = ring.pos;
    if (level > history_level) {
      if (ring.made) {
        *lists[idx] = ring.entries;
      }
      continue;
    }
    std::vector<log::Msg> kept;
    for (const log::Msg& m : ring.entries) {
      if (!m.Msg.empty()) {
        kept.push_back(m);
      }
    }
    std::sort(kept.begin(), kept.end(),
              [](const log::Msg& a, const log::Msg& b) { return b.Timestamp.Before(a.Timestamp); });
    *lists[idx] = std::move(kept);
  }
  return out;
}

void Saved::AppendJSON(std::string& out) const {
  out += "{\"errors\":";
  AppendList(out, Errors);
  out += ",\"warnings\":";
  AppendList(out, Warnings);
  out += ",\"infos\":";
  AppendList(out, Infos);
  out += ",\"debugs\":";
  AppendList(out, Debugs);
  out += '}';
}

std::string Saved::ToJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

namespace internal {

void BeginLine(int level, std::string& line) {
  line.reserve(192);
  line += kWords[static_cast<size_t>(IndexOf(level))];
  if (GetLogTimestamp()) {
    line += '[';
    line += helmix::FormatLogStamp(helmix::Time::Now());
    line += "] ";
  }
}

void EndLine(int level, const std::source_location* loc, bool sync, std::string line) {
  State& s = LogState();
  size_t idx = static_cast<size_t>(IndexOf(level));
  if (loc != nullptr && loc->file_name() != nullptr && loc->file_name()[0] != '\0') {
    line += " [";
    line += BaseName(loc->file_name());
    line += " => ";
    // A call site's function text is a constant: the last one cut is kept per thread.
    thread_local const char* last_pretty = nullptr;
    thread_local std::string_view last_name;
    if (loc->function_name() != last_pretty) {
      last_pretty = loc->function_name();
      last_name = FunctionName(last_pretty);
    }
    line += last_name;
    line += ':';
    line += std::to_string(loc->line());
    line += ']';
  }
  Record(level, std::string_view(line).substr(kWords[idx].size()));
  line += '\n';
  if (sync || !s.queues[idx].Push(line)) {
    s.writers[idx].Write(line);
  }
}

int WaitingCallers(int level) {
  return LogState().queues[static_cast<size_t>(IndexOf(level))].Waiting();
}

bool WritersStarted() { return LogState().started.load(); }

std::string_view BaseName(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path == "/") {
    return "/";
  }
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FunctionName(std::string_view pretty) {
  // "void helmix::ns::Type::Method(int) const [with T = int]" -> "helmix::ns::Type::Method"
  // (g++; clang writes "[T = int]" and "(anonymous namespace)" where g++ writes "{anonymous}").
  int depth = 0;
  size_t paren = std::string_view::npos;
  for (size_t i = 0; i < pretty.size(); i++) {
    char c = pretty[i];
    if (c == '<' || c == '[' || c == '{') {
      depth++;
    } else if ((c == '>' || c == ']' || c == '}') && depth > 0) {
      depth--;
    } else if (c == '(' && depth == 0) {
      // clang's name of an anonymous namespace is part of the qualified name.
      constexpr std::string_view kAnonymous = "(anonymous namespace)";
      if (pretty.substr(i).starts_with(kAnonymous)) {
        i += kAnonymous.size() - 1;
        continue;
      }
      // "operator()" keeps its own parentheses.
      if (i >= 8 && pretty.substr(i - 8, 8) == "operator" && pretty.substr(i, 2) == "()") {
        i++;
        continue;
      }
      paren = i;
      break;
    }
  }
  std::string_view head = pretty.substr(0, paren);
  depth = 0;
  size_t start = 0;
  for (size_t i = head.size(); i-- > 0;) {
    char c = head[i];
    if (c == '>' || c == ']' || c == '}' || c == ')') {
      depth++;
    } else if ((c == '<' || c == '[' || c == '{' || c == '(') && depth > 0) {
      depth--;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return BaseName(head.substr(start));
}

}  // namespace internal

}  // namespace helmix::log
