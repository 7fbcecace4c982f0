/*
 * Exercises the logger in log.h and log.cc: line format and caller suffix per level, timestamps,
 * order of queued lines, the history rings and their JSON, cutting and escaping of arguments,
 * limited call sites, level names, the suffix helpers, and a full queue before the writers start.
 * Most tests use the ...Sync calls, which write on the calling thread, so Take sees their lines at
 * once; tests of queued lines use Await. Writer threads start once per process and never stop, so
 * LogQueueTest can only run in a process where no LogTest has run yet, and skips otherwise.
 */
#include "pkg/log/log.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "pkg/log/capture_test.h"

namespace helmix::log {
namespace {

using testing::Capture;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the first call in the process starts the writer threads; each later SetUp just
    // re-points the four writers at the capture and sets the level.
    InitNewLogger(Capture::Get().writer(), kWarning);
    SetLogTimestamp(false);
    // Reassigns the error and warning rings with 100 empty entries, so each test starts with empty
    // history; the info and debug rings are never made here and show as null.
    SetHistoryBuffer(100, 300, kWarning);
    // Drops whatever earlier tests left in the capture.
    Capture::Get().Take();
  }
  // The level is not restored: each SetUp sets it again.
  void TearDown() override { SetLogTimestamp(true); }
};

// The compiler's own name of the anonymous namespace.
#if defined(__clang__)
constexpr const char* kFunc =
    "helmix::log::(anonymous namespace)::LogTest_LineFormat_Test::TestBody";
#else
// FunctionName keeps the anonymous namespace inside the qualified name, so the suffix carries the
// compiler's own spelling.
constexpr const char* kFunc = "helmix::log::{anonymous}::LogTest_LineFormat_Test::TestBody";
#endif

TEST_F(LogTest, LineFormat) {
  struct Case {
    int level;
    std::vector<std::string> want;  // the lines of DebugSync, InfoSync, WarningSync, ErrorSync
  };
  // The line number is added per call below, once the line of each call is known.
  const std::string suffix = " [log_test.cc => " + std::string(kFunc) + ":";
  // At kQuiet (-3) Admits fails for every level. Info calls pass no suffix, so the INFO lines
  // already end in a newline.
  const Case cases[] = {
      {kQuiet, {}},
      {kError, {"ERROR e 4" + suffix}},
      {kWarning, {"WARNING w 3" + suffix, "ERROR e 4" + suffix}},
      {kInfo, {"INFO i 2\n", "WARNING w 3" + suffix, "ERROR e 4" + suffix}},
      {kDebug, {"DEBUG d 1" + suffix, "INFO i 2\n", "WARNING w 3" + suffix, "ERROR e 4" + suffix}},
  };
  for (const Case& c : cases) {
    SetLogLevel(c.level);
    EXPECT_EQ(GetLogLevel(), c.level);
    const int line = __LINE__ + 1;
    DebugSync("d %d", 1);
    InfoSync("i %v", 2);
    WarningSync("w %d", 3);
    ErrorSync("e %d", 4);
    std::vector<std::string> got = Capture::Get().Take();
    ASSERT_EQ(got.size(), c.want.size()) << "level " << c.level;
    for (size_t i = 0; i < got.size(); i++) {
      std::string want = c.want[i];
      // Only lines that carry a suffix end in ':'; the INFO line is complete as it stands.
      if (want.back() == ':') {
        // The suffix ends with the line of the call: d at line, i at +1, w at +2, e at +3.
        int off = want.rfind("DEBUG", 0) == 0 ? 0 : want.rfind("WARNING", 0) == 0 ? 2 : 3;
        want += std::to_string(line + off) + "]\n";
      }
      EXPECT_EQ(got[i], want);
    }
  }
}

TEST_F(LogTest, TimestampIsUTCWithMicroseconds) {
  // The fixture turned timestamps off.
  SetLogTimestamp(true);
  SetLogLevel(kInfo);
  EXPECT_TRUE(GetLogTimestamp());
  InfoSync("hello %s", "there");
  std::vector<std::string> got = Capture::Get().Take();
  ASSERT_EQ(got.size(), 1u);
  int y, mo, d, h, mi, s, us;
  ASSERT_TRUE(RE2::FullMatch(
      got[0], R"(INFO \[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6})\] hello there\n)", &y,
      &mo, &d, &h, &mi, &s, &us))
      << got[0];
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so a stamp in local time would be off by a zone offset, far
  // more than the 300 seconds allowed for slow runs.
  EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - time(nullptr))), 300L);
}

TEST_F(LogTest, QueuedLinesKeepTheirOrder) {
  // 300 lines are more than the warning queue's 128, so callers wait in Push while the writer
  // drains; order must survive both the queue and the writer's 64 KiB chunks.
  for (int i = 0; i < 300; i++) {
    Warning("line %d", i);
  }
  std::vector<std::string> got = Capture::Get().Await(300);
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; i++) {
    EXPECT_EQ(got[static_cast<size_t>(i)].rfind("WARNING line " + std::to_string(i) + " [", 0), 0u);
  }
}

TEST_F(LogTest, HistoryKeepsTheNewestAndNullForRingsNeverMade) {
  // Made rings give [] even when empty; rings never made give null.
  EXPECT_EQ(GetHistory().ToJSON(), R"({"errors":[],"warnings":[],"infos":null,"debugs":null})");
  // The level lets info and debug lines through, but Record drops them because the history level
  // is warning.
  SetLogLevel(kDebug);
  InfoSync("not kept");
  DebugSync("not kept");
  // 101 errors into 100 slots: the 101st write lands on the slot of the first, so e0 is the only
  // one lost.
  for (int i = 0; i <= 100; i++) {
    ErrorSync("e%d", i);
  }
  Saved saved = GetHistory();
  ASSERT_TRUE(saved.Errors.has_value());
  ASSERT_EQ(saved.Errors->size(), 100u);
  EXPECT_FALSE(saved.Infos.has_value());
  EXPECT_FALSE(saved.Debugs.has_value());
  ASSERT_TRUE(saved.Warnings.has_value());
  EXPECT_TRUE(saved.Warnings->empty());
  // GetHistory sorts newest first.
  EXPECT_EQ(saved.Errors->front().Msg.rfind("e100 [", 0), 0u);
  for (size_t i = 0; i < saved.Errors->size(); i++) {
    EXPECT_NE((*saved.Errors)[i].Msg.rfind("e0 [", 0), 0u);
    if (i > 0) {
      // Not Before rather than a strict order, because lines written close together can share a
      // timestamp.
      EXPECT_FALSE((*saved.Errors)[i - 1].Timestamp.Before((*saved.Errors)[i].Timestamp));
    }
  }
  std::string json = saved.ToJSON();
  EXPECT_TRUE(RE2::PartialMatch(
      json,
      R"(^\{"errors":\[\{"Msg":"e100 \[log_test.cc =\\u003e [^"]+","Timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z"\},)"))
      << json.substr(0, 200);
  EXPECT_NE(json.find(R"(],"warnings":[],"infos":null,"debugs":null})"), std::string::npos);
}

TEST_F(LogTest, HistoryCutsTextsButLinesStayWhole) {
  SetLogTimestamp(true);
  std::string big(1000, 'x');
  WarningSync("%s", big);
  std::vector<std::string> got = Capture::Get().Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(big), std::string::npos);
  Saved saved = GetHistory();
  ASSERT_EQ(saved.Warnings->size(), 1u);
  // Record stores the line after the level word and before the newline, cut to the 300-byte
  // maxLength: the timestamp, then the start of big.
  EXPECT_EQ(saved.Warnings->front().Msg, got[0].substr(8, 300));  // after "WARNING "

  // A cut inside a two-byte character still gives valid JSON.
  SetLogTimestamp(false);
  std::string accents;
  for (int i = 0; i < 200; i++) {
    accents += "\xc3\xa9";
  }
  WarningSync("%s", accents.substr(0, 199));  // "x" then 299 bytes: the cut splits a character
  ErrorSync("x%s", accents);
  saved = GetHistory();
  // One entry because SetUp emptied the rings; the WarningSync line above goes to the warnings
  // ring.
  ASSERT_EQ(saved.Errors->size(), 1u);
  EXPECT_EQ(saved.Errors->front().Msg.size(), 300u);
  std::string json = saved.ToJSON();
  EXPECT_NE(json.find("\xc3\xa9\\ufffd\",\"Timestamp\""), std::string::npos) << json;
}

// Text arguments past kValueMax bytes are cut with their length; the message's own text and
// shorter arguments are left as they are.
TEST_F(LogTest, LongTextArgumentsAreCutWithTheirLength) {
  // 7 << 20 is 7340032 bytes, the length the cut reports.
  const std::string big(7 << 20, 'a');
  const std::string head(kValueMax, 'a');
  const std::string cut = head + "...(7340032 bytes)";
  const helmix::Error err(big);
  const std::string_view view(big);
  // A string, an Error (through its Text) and a view are each cut; an argument of exactly
  // kValueMax bytes is not, since only longer ones are.
  WarningSync("deployed SHA: %s (had: %v) %q", big, err, std::string(kValueMax, 'b'));
  ErrorSync("view %s, %d", view, 7);
  std::vector<std::string> got = Capture::Get().Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("WARNING deployed SHA: " + cut + " (had: " + cut + ") \"" +
                             std::string(kValueMax, 'b') + "\" [",
                         0),
            0u)
      << got[0].substr(0, 100);
  EXPECT_EQ(got[1].rfind("ERROR view " + cut + ", 7 [", 0), 0u);
  // A cut never splits a character.
  std::string accents = "x";
  for (size_t i = 0; i < kValueMax; i++) {
    accents += "\xc3\xa9";
  }
  // "x" and 2048 bytes is 2049 bytes; a cut at 1024 would end inside a pair, so it backs up to "x"
  // and 1022 bytes, kValueMax - 1 in all.
  ErrorSync("%s", accents);
  got = Capture::Get().Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("ERROR " + accents.substr(0, kValueMax - 1) + "...(" +
                             std::to_string(accents.size()) + " bytes) [",
                         0),
            0u);
}

// Whatever an argument brings (a peer's body, subject, reply or header), a log line stays one
// line: what each argument prints is escaped as %q escapes it, without quotes, and the
// format's own text is written as it is.
TEST_F(LogTest, ArgumentsFromOutsideStayOnTheirLine) {
  SetLogTimestamp(true);
  const struct {
    const char* what;
    std::string text;
    std::string want;  // as the argument shows in the line
  } cases[] = {
      {"forged line", "x\nERROR [2026-12-18 00:00:00.000000] FORGED LINE",
       "x\\nERROR [2026-12-18 00:00:00.000000] FORGED LINE"},
      {"carriage return", "ok\r\nINFO forged", "ok\\r\\nINFO forged"},
      {"ESC sequences", "\x1b[31mred\x1b[0m \x1b]0;title\x07",
       "\\x1b[31mred\\x1b[0m \\x1b]0;title\\a"},
      {"raw bytes",
       std::string("a\xff\xfe\x00"
                   "b",
                   5),
       "a\\xff\\xfe\\x00b"},
      {"DEL, tab, vertical tab", "\x7f\t\v", "\\x7f\\t\\v"},
      {"C1 controls",
       "\xc2\x9b"
       "31m\xc2\x85next",
       "\\u009b31m\\u0085next"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},
      {"printable text as it is", "M\xc3\xbcnchen \xe2\x9c\x93 \"quoted\" C:\\dir 100%",
       "M\xc3\xbcnchen \xe2\x9c\x93 \"quoted\" C:\\dir 100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const helmix::Error err("setuid: " + c.text);
    const std::vector<std::string> list = {c.text};
    // Escaping applies to what each argument prints, whatever the verb: %s of a string, %v of an
    // Error and %v of a vector, whose element shows between brackets.
    ErrorSync("setuid %s, err %v, list %v", c.text, err, list);
    // Compared with helmix::Quote below, which shows the text is quoted and escaped once.
    WarningSync("node answered %q", c.text);  // %q's own form, not escaped twice
    std::vector<std::string> got = Capture::Get().Take();
    ASSERT_EQ(got.size(), 2u);
    for (const std::string& line : got) {
      // The newline EndLine appends must be the only one in the line.
      EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
    EXPECT_NE(got[0].find("] setuid " + c.want + ", err setuid: " + c.want + ", list [" + c.want +
                          "] [log_test.cc => "),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find("] node answered " + helmix::Quote(c.text) + " [log_test.cc => "),
              std::string::npos)
        << got[1];
    // The history keeps the escaped text as well.
    Saved h = GetHistory();
    ASSERT_TRUE(h.Errors.has_value());
    ASSERT_FALSE(h.Errors->empty());
    // Record runs on the formatted line, so the ring holds the escaped text; the front entry is
    // the newest error.
    EXPECT_NE(h.Errors->front().Msg.find("setuid " + c.want + ", err"), std::string::npos);
  }
  // The format's own line break (the system's texts that end in one) stays.
  ErrorSync("listening on maintenance %s\n", "host:1\n");
  std::vector<std::string> got = Capture::Get().Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("] listening on maintenance host:1\\n\n"), std::string::npos) << got[0];
}

// A limited call site lets a few lines a second through and reports how many it left out, once
// that second is over, at the same level and with the same caller suffix. Every call is
// accounted for: written, or counted in a report.
TEST_F(LogTest, LimitedSitesCountWhatTheyLeaveOut) {
  // Static, as the header asks: the reporter thread keeps a pointer to the state after the loop
  // ends.
  static Limited limit;
  constexpr int kCalls = 3000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; i++) {
    // Ten a window pass; the rest are counted, and the count is written either by the next call
    // that opens a new window or by the reporter thread once the window ends.
    limit.Error("handshake %d failed: %s", i, "bad record");
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  int written = 0;
  uint64_t left_out = 0;
  std::vector<std::string> reports;
  // The reporter's count can come up to a second after the last call, so lines are collected until
  // written and reported lines add up to kCalls.
  while (written + static_cast<int>(left_out) < kCalls) {
    std::vector<std::string> got = Capture::Get().Await(1);
    for (const std::string& line : Capture::Get().Take()) {
      uint64_t n = 0;
      if (RE2::PartialMatch(line, R"(^ERROR handshake \d+ failed: bad record \[log_test.cc => )")) {
        written++;
      } else if (RE2::PartialMatch(line,
                                   R"(^ERROR (\d+) more lines like "handshake %d failed: %s" )"
                                   R"(were left out \(at most 10 a second\) \[log_test.cc => )",
                                   &n)) {
        left_out += n;
        reports.push_back(line);
      } else {
        ADD_FAILURE() << line;
      }
    }
  }
  EXPECT_EQ(written + static_cast<int>(left_out), kCalls);
  // Five in each second the calls took, counting the one they started in and the one after.
  EXPECT_LE(written, Limited::kPerSecond * static_cast<int>(seconds + 2));
  EXPECT_FALSE(reports.empty());
  // The history holds what was written, not the lines left out.
  EXPECT_LE(GetHistory().Errors->size(), static_cast<size_t>(written) + reports.size());
}

TEST(LogNamesTest, Levels) {
  // Any unknown name, including the empty one, maps to 0 (info) but is not valid.
  const std::tuple<const char*, int, bool> cases[] = {
      {"debug", 1, true}, {"WARNING", -1, true}, {"Error", -2, true}, {"quiet", -3, true},
      {"info", 0, true},  {"verbose", 0, false}, {"", 0, false},
  };
  for (const auto& [name, id, valid] : cases) {
    EXPECT_EQ(GetLogLevelID(name), id) << name;
    EXPECT_EQ(ValidLevel(name), valid) << name;
  }
}

TEST(LogNamesTest, SuffixParts) {
  // Trailing slashes are dropped, an empty path gives "." and a path of slashes only gives "/".
  const std::pair<const char*, const char*> bases[] = {
      {"/src/pkg/log/log.cc", "log.cc"},
      {"log.cc", "log.cc"},
      {"a/b/", "b"},
      {"", "."},
      {"///", "/"},
  };
  for (const auto& [in, want] : bases) {
    EXPECT_EQ(internal::BaseName(in), want) << in;
  }
  // The first '(' outside brackets ends the name, so lambda and local class parts after "Run()"
  // go; the return type goes at the last space outside brackets, so "X<A, B>" keeps its space;
  // "operator()" keeps its parentheses.
  const std::pair<const char*, const char*> funcs[] = {
      {"void helmix::reqrouter::Router::Setup(int)", "helmix::reqrouter::Router::Setup"},
      {"int main()", "main"},
      {"helmix::reqrouter::Router::Run()::<lambda()>", "helmix::reqrouter::Router::Run"},
      {"void helmix::{anonymous}::probe(const std::string&) [with T = int]",
       "helmix::{anonymous}::probe"},
      {"void helmix::(anonymous namespace)::probe(const std::string &) [T = int]",
       "helmix::(anonymous namespace)::probe"},
      {"auto helmix::Router::Run()::(anonymous class)::operator()() const", "helmix::Router::Run"},
      {"std::vector<int> helmix::X<A, B>::Get() const", "helmix::X<A, B>::Get"},
      {"bool helmix::Less::operator()(int, int) const", "helmix::Less::operator()"},
  };
  for (const auto& [in, want] : funcs) {
    EXPECT_EQ(internal::FunctionName(in), want) << in;
  }
}

// Before the writers start, a full queue holds its caller until InitNewLogger.
TEST(LogQueueTest, FullQueueWaitsForTheWriters) {
  // Any LogTest started the writers before, so this only runs when it is the first test of the
  // process.
  if (internal::WritersStarted()) {
    GTEST_SKIP() << "needs a process whose writers have not started";
  }
  SetLogLevel(kDebug);
  SetLogTimestamp(false);
  // 512 lines fill the debug queue, whose cap is 512; with no writer running nothing takes them.
  for (int i = 0; i < 512; i++) {
    Debug("queued %d", i);
  }
  std::atomic<bool> done{false};
  std::thread last([&] {
    // The 513th call waits in Push until the queue has room.
    Debug("queued %d", 512);
    done = true;
  });
  // Spins until the thread is counted as waiting, so done can be checked while it is held.
  while (internal::WaitingCallers(kDebug) == 0) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(done.load());
  // Starts the writers: the debug writer's PopAll takes all 512 lines and wakes the waiting
  // caller, which then queues its line.
  InitNewLogger(Capture::Get().writer(), kDebug);
  last.join();
  std::vector<std::string> got = Capture::Get().Await(513);
  ASSERT_EQ(got.size(), 513u);
  for (int i = 0; i < 513; i++) {
    EXPECT_EQ(got[static_cast<size_t>(i)].rfind("DEBUG queued " + std::to_string(i) + " [", 0), 0u);
  }
}

}  // namespace
}  // namespace helmix::log
