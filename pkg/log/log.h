// The process-wide levelled logger. Log calls format their line on the caller's thread and queue
// it for that level's writer thread, so request paths never wait for output unless a queue is
// full; the ...Sync variants write at once (start-up, listener start, exit paths). The newest
// error and warning lines are kept in memory rings for the debug report (GetHistory). Much of
// what is logged comes from peers, so what every argument prints is escaped (line breaks,
// terminal controls and bytes that are not UTF-8, as %q escapes them: a line stays one line,
// whatever a peer sends) while the format's own text is written as it is; text arguments are
// cut past kValueMax bytes, and call sites that peers can make fire at will go through a
// Limited.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/gotime.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::log {

// Levels: a larger number lets more through.
inline constexpr int kDebug = 1;
inline constexpr int kInfo = 0;
inline constexpr int kWarning = -1;
inline constexpr int kError = -2;
inline constexpr int kQuiet = -3;

// A constant format text with the place of the call that logs it.
struct Fmt {
  Fmt(const char* f, std::source_location l = std::source_location::current())  // NOLINT
      : fmt(f), loc(l) {}
  const char* fmt;
  std::source_location loc;
};

// Where a level writer sends its lines: each call carries one or more whole lines (level word,
// text and newline each), in order. Called from the writer threads and the ...Sync callers;
// each level's calls are serialised.
using Writer = std::function<void(std::string_view line)>;

// A writer that writes each call's lines to `fd` in one write call (errors are ignored).
Writer FdWriter(int fd);

// Sets the level, points the four level writers at `w` and starts the writer threads (once per
// process; a later call only re-points the writers and sets the level). Lines queued before the
// first call wait in their queues until then.
void InitNewLogger(Writer w, int level);

void SetLogLevel(int level);
int GetLogLevel();
// The level of a name ignoring case; any name other than debug, warning, error and quiet is 0.
int GetLogLevelID(std::string_view name);
// True for debug, info, warning, error and quiet, ignoring case.
bool ValidLevel(std::string_view name);
void SetLogTimestamp(bool on);
bool GetLogTimestamp();

// One history entry.
struct Msg {
  std::string Msg;
  helmix::Time Timestamp;  // UTC
};

// A copy of the history. A ring that was never made is absent (JSON null).
struct Saved {
  std::optional<std::vector<log::Msg>> Errors;
  std::optional<std::vector<log::Msg>> Warnings;
  std::optional<std::vector<log::Msg>> Infos;
  std::optional<std::vector<log::Msg>> Debugs;
  int64_t errorPtr = 0;
  int64_t warningPtr = 0;
  int64_t infoPtr = 0;
  int64_t debugPtr = 0;

  // {"errors":[{"Msg":...,"Timestamp":"...Z"}],"warnings":null,...}
  void AppendJSON(std::string& out) const;
  std::string ToJSON() const;
};

// Makes new rings of `capacity` entries for every level from error up to `history_level`, and
// keeps texts up to `max_length` bytes.
void SetHistoryBuffer(int capacity, int max_length, int history_level);
// The history, for the levels up to the history level without empty entries and newest first.
Saved GetHistory();

// A text argument of a log call (a string, a string view, an Error's text) longer than this is
// cut to it, on a whole UTF-8 sequence, and followed by "...(N bytes)" with its whole length: a
// bound for every line, so that no peer's text makes a line of megabytes. Identifiers that peers
// send (SHAs, UIDs, their messages) are cut shorter where they are logged (CutForError).
inline constexpr size_t kValueMax = 1024;

namespace internal {

inline std::atomic<int>& Level() {
  static std::atomic<int> level{kInfo};
  return level;
}

inline bool Admits(int level) { return Level().load(std::memory_order_relaxed) >= level; }

// Starts a line: the level word and, when timestamps are on, the time; the caller appends the
// message.
void BeginLine(int level, std::string& line);
// Adds the caller suffix (debug, warning, error), records the text in the history and queues
// the line (sync false) or writes it at once (sync true).
void EndLine(int level, const std::source_location* loc, bool sync, std::string line);

// For tests: how many callers wait for room in a level's queue, and whether the writer threads
// run.
int WaitingCallers(int level);
bool WritersStarted();

// The suffix parts: the base name of a path and the qualified name of a function.
std::string_view BaseName(std::string_view path);
std::string_view FunctionName(std::string_view pretty);

// A text argument as it is logged: a view of the argument, or of its cut copy.
class Capped {
 public:
  explicit Capped(std::string_view s) : view_(s) {
    if (s.size() > kValueMax) {
      cut_ = helmix::CutForError(s, kValueMax);
      view_ = cut_;
    }
  }
  explicit Capped(std::string&& s) : cut_(std::move(s)) {
    if (cut_.size() > kValueMax) {
      cut_ = helmix::CutForError(cut_, kValueMax);
    }
    view_ = cut_;
  }
  Capped(const Capped&) = delete;
  Capped& operator=(const Capped&) = delete;
  operator std::string_view() const { return view_; }  // NOLINT(google-explicit-constructor)

 private:
  std::string cut_;
  std::string_view view_;
};

// The argument as it is formatted: texts bounded, everything else as it is.
template <typename T>
decltype(auto) Bounded(const T& a) {
  if constexpr (std::is_same_v<T, helmix::Error>) {
    return Capped(a.Text());
  } else if constexpr (helmix::textfmt_internal::kIsStringLike<T> && !std::is_pointer_v<T> &&
                       !std::is_array_v<T>) {
    return Capped(std::string_view(a));
  } else {
    return (a);
  }
}

template <typename... A>
void Emit(int level, bool suffix, bool sync, const Fmt& f, const A&... a) {
  std::string line;
  BeginLine(level, line);
  helmix::AppendfEscaped(line, f.fmt, Bounded(a)...);
  EndLine(level, suffix ? &f.loc : nullptr, sync, std::move(line));
}

struct LimitState;
// True when the limited site may write its line now; otherwise the line is counted.
bool LimitPass(LimitState& st, int level, const Fmt& f);

}  // namespace internal

template <typename... A>
void Debug(Fmt f, const A&... a) {
  if (internal::Admits(kDebug)) {
    internal::Emit(kDebug, true, false, f, a...);
  }
}
template <typename... A>
void Info(Fmt f, const A&... a) {
  if (internal::Admits(kInfo)) {
    internal::Emit(kInfo, false, false, f, a...);
  }
}
template <typename... A>
void Warning(Fmt f, const A&... a) {
  if (internal::Admits(kWarning)) {
    internal::Emit(kWarning, true, false, f, a...);
  }
}
template <typename... A>
void Error(Fmt f, const A&... a) {
  if (internal::Admits(kError)) {
    internal::Emit(kError, true, false, f, a...);
  }
}
template <typename... A>
void DebugSync(Fmt f, const A&... a) {
  if (internal::Admits(kDebug)) {
    internal::Emit(kDebug, true, true, f, a...);
  }
}
template <typename... A>
void InfoSync(Fmt f, const A&... a) {
  if (internal::Admits(kInfo)) {
    internal::Emit(kInfo, false, true, f, a...);
  }
}
template <typename... A>
void WarningSync(Fmt f, const A&... a) {
  if (internal::Admits(kWarning)) {
    internal::Emit(kWarning, true, true, f, a...);
  }
}
template <typename... A>
void ErrorSync(Fmt f, const A&... a) {
  if (internal::Admits(kError)) {
    internal::Emit(kError, true, true, f, a...);
  }
}

// A log call site whose lines a peer can cause at will (failed TLS handshakes, bus messages it
// cannot answer): at most `per_second` lines pass in a second, counted from the first; the rest
// are left out and counted, and once the second is over the count follows as a line of its own
// at the same level and with the same caller suffix:
//   ERROR 2997 more lines like "HTTPS server: %s: %v" were left out (at most 10 a second) [...]
// The lines that pass are written as any other. One per call site, as a function-local static
// (its state is never freed, so that threads still logging at exit find it):
//   static log::Limited limit;
//   limit.Error("HTTPS server: %s: %v", peer, err);
class Limited {
 public:
  static constexpr int kPerSecond = 10;
  explicit Limited(int per_second = kPerSecond);

  template <typename... A>
  void Debug(Fmt f, const A&... a) {
    Write(kDebug, true, f, a...);
  }
  template <typename... A>
  void Info(Fmt f, const A&... a) {
    Write(kInfo, false, f, a...);
  }
  template <typename... A>
  void Warning(Fmt f, const A&... a) {
    Write(kWarning, true, f, a...);
  }
  template <typename... A>
  void Error(Fmt f, const A&... a) {
    Write(kError, true, f, a...);
  }

 private:
  template <typename... A>
  void Write(int level, bool suffix, const Fmt& f, const A&... a) {
    if (internal::Admits(level) && internal::LimitPass(*state_, level, f)) {
      internal::Emit(level, suffix, false, f, a...);
    }
  }
  internal::LimitState* state_;  // also held by the reporter thread that writes the counts
};

}  // namespace helmix::log
