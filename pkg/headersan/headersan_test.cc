/*
 * Tests CleanHeader against a table of names and values, each with its expected fault and written
 * value. A second test checks SanitizeHeaders: the kept headers stay in input order, cleaned
 * values are used, and one warning is captured from the test logger for each bad header.
 */
#include "pkg/headersan/headersan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/log/capture_test.h"

namespace helmix {
namespace {

struct Case {
  std::string name;
  std::string value;
  HeaderFault fault;
  std::string written;  // the value to write on kNone and kCleaned
};

TEST(HeaderSanTest, CleanHeaderTable) {
  // Adjacent string literals end a hex escape early: "a\x07" "b" keeps 'b' apart, while "\x07b"
  // would read the b as part of the escape.
  const std::vector<Case> cases = {
      {"X-Cache", "HIT", HeaderFault::kNone, "HIT"},
      {"x-odd_name!#$%&'*+.^`|~", "v", HeaderFault::kNone, "v"},
      {"X-City", "M\xc3\xbcnchen", HeaderFault::kNone, "M\xc3\xbcnchen"},
      {"X-Tab", "a\tb", HeaderFault::kNone, "a\tb"},
      {"X-Trim", " \t padded \t", HeaderFault::kNone, "padded"},
      {"X-Empty", "", HeaderFault::kNone, ""},
      {"X-Bell",
       "a\x07"
       "b",
       HeaderFault::kCleaned, "ab"},
      {"X-Del",
       "\x7f"
       "abc\x1b[31m",
       HeaderFault::kCleaned, "abc[31m"},
      {"X-Edge", "\x01 v \x02", HeaderFault::kCleaned, "v"},
      {"", "v", HeaderFault::kBadName, ""},
      {"X Space", "v", HeaderFault::kBadName, ""},
      {"X-Colon:", "v", HeaderFault::kBadName, ""},
      {"X-\xc3\xa9", "v", HeaderFault::kBadName, ""},
      {"X-Split\r\nSet-Cookie", "v", HeaderFault::kBadName, ""},
      {"X-CRLF", "a\r\nSet-Cookie: s=1", HeaderFault::kBadValue, ""},
      {"X-LF", "a\nb", HeaderFault::kBadValue, ""},
      {"X-CR", "a\rb", HeaderFault::kBadValue, ""},
      {"X-NUL", std::string("a\0b", 3), HeaderFault::kBadValue, ""},
      {"Content-Length", "0", HeaderFault::kFraming, ""},
      {"transfer-encoding", "chunked", HeaderFault::kFraming, ""},
      {"CONNECTION", "close", HeaderFault::kFraming, ""},
      {"Trailer", "X", HeaderFault::kFraming, ""},
      {"upgrade", "h2c", HeaderFault::kFraming, ""},
      {"Keep-Alive-Hint", "x", HeaderFault::kNone, "x"},
  };
  // Each case edits a fresh copy, so every case starts from its own input value.
  for (const auto& c : cases) {
    std::string v = c.value;
    HeaderFault f = CleanHeader(c.name, &v);
    EXPECT_EQ(f, c.fault) << c.name;
    // Only kNone and kCleaned may change the value; the dropping faults must leave it untouched.
    if (f == HeaderFault::kNone || f == HeaderFault::kCleaned) {
      EXPECT_EQ(v, c.written) << c.name;
    } else {
      EXPECT_EQ(v, c.value) << c.name << ": a dropped header's value is left alone";
    }
  }
}

TEST(HeaderSanTest, SanitizeHeadersKeepsOrderAndWarnsOncePerBadHeader) {
  auto& cap = log::testing::Capture::Get();
  log::InitNewLogger(cap.writer(), log::kDebug);
  cap.Take();
  std::vector<std::pair<std::string, std::string>> in = {
      {"X-B", "2"}, {"X-A", "1\x01"}, {"Connection", "close"}, {"X-C", "3\r\n"}, {"X-D", "4"}};
  // X-A loses its \x01 and is kept, while Connection (framing) and X-C (CR LF) are dropped, so
  // three of the five remain in input order.
  auto out = SanitizeHeaders("rule example.com", in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "X-B");
  EXPECT_EQ(out[1].name, "X-A");
  EXPECT_EQ(out[1].value, "1");
  EXPECT_EQ(out[2].name, "X-D");
  // The three warnings follow the order in which the headers were checked: X-A cleaned, then
  // Connection and X-C dropped.
  auto lines = cap.Await(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("WARNING "), std::string::npos);
  EXPECT_NE(lines[0].find("header \"X-A\" from rule example.com: control characters removed"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("header \"Connection\" dropped from rule example.com: framing header"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("header \"X-C\" dropped from rule example.com: CR, LF or NUL in value"),
            std::string::npos)
      << lines[2];

  // A map works as well, in its own order.
  std::map<std::string, std::string> m = {{"b", "2"}, {"a", "1"}};
  // std::map iterates by key, so "a" comes out first although it is listed second.
  auto from_map = SanitizeHeaders("plugin reply", m);
  ASSERT_EQ(from_map.size(), 2u);
  EXPECT_EQ(from_map[0].name, "a");
}

}  // namespace
}  // namespace helmix
