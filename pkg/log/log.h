// The process-wide levelled logger. Log calls format their line on the caller's thread and queue
// it for that level's writer thread, so request paths never wait for output unless a queue is
// full; the ...Sync variants write at once (start-up, listener start, exit paths). The newest
// error and warning lines are kept in memory rings for the debug report (GetHistory).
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

template <typename... A>
void Emit(int level, bool suffix, bool sync, const Fmt& f, const A&... a) {
  std::string line;
  BeginLine(level, line);
  helmix::Appendf(line, f.fmt, a...);
  EndLine(level, suffix ? &f.loc : nullptr, sync, std::move(line));
}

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

}  // namespace helmix::log
