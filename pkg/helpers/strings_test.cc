/*
 * Unit tests for the ASCII string helpers. They check that case mapping and folding touch only A–Z
 * and a–z. They check that CompareFoldASCII, EqualFoldASCII and LessFoldASCII agree with each
 * other in both argument orders. They also check that trimming returns views into the input rather
 * than copies, and that Split and CutAt give the same pieces as Go's strings.Split and
 * strings.Cut, including empty and trailing pieces.
 */
#include "pkg/helpers/strings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace helmix {
namespace {

TEST(StringsTest, CaseFoldingIsASCIIOnly) {
  EXPECT_EQ(ToLowerASCII("Content-TYPE: Ä"), "content-type: Ä");
  EXPECT_EQ(ToUpperASCII("grpc+tls ä"), "GRPC+TLS ä");
  // The bytes from 0x80 up must come out unchanged while the trailing 'Z' after them is still
  // lowered, so the scan does not stop at non-ASCII.
  std::string s = "HTTP/1.1 \xC3\x84Z";  // bytes >= 0x80 are left alone
  LowerASCIIInPlace(s);
  EXPECT_EQ(s, "http/1.1 \xC3\x84z");
  EXPECT_EQ(ToLowerASCII('@'), '@');
  EXPECT_EQ(ToLowerASCII('['), '[');
  EXPECT_EQ(ToUpperASCII('`'), '`');
  EXPECT_EQ(ToUpperASCII('{'), '{');
  EXPECT_EQ(ToLowerASCII(std::string_view()), "");
  // Each pair is input and expected output. "TLS handshake" keeps its capital because the second
  // byte is a capital too. "X" is lowered because there is no second byte. A non-ASCII first byte
  // is never changed.
  const std::pair<const char*, const char*> initials[] = {
      {"No such file or directory", "no such file or directory"},
      {"EOF", "EOF"},
      {"TLS handshake", "TLS handshake"},
      {"X", "x"},
      {"", ""},
      {"\xC3\x84h", "\xC3\x84h"},
  };
  for (const auto& [in, want] : initials) {
    EXPECT_EQ(LowerInitialASCII(in), want);
  }
}

TEST(StringsTest, FoldedComparisons) {
  struct Case {
    std::string_view a, b;
    int cmp;
  };
  // Each case gives the expected sign of CompareFoldASCII(a, b). The loop below also derives the
  // reverse order and equality from that one sign.
  const Case cases[] = {
      {"", "", 0},
      {"Host", "host", 0},
      {"HOST", "hosT", 0},
      {"host", "hosts", -1},
      {"Hosts", "host", 1},
      {"a", "B", -1},                // folded: 'a' < 'b', though 'B' < 'a' in bytes
      {"[", "a", -1},                // '[' (0x5B) sorts before 'a' as it would after lower-casing
      {"\xC3\x84", "\xC3\xA4", -1},  // no folding beyond ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const int got = CompareFoldASCII(c.a, c.b);
    // Only the sign is specified, so the result is reduced to -1, 0 or 1 before comparing.
    EXPECT_EQ((got > 0) - (got < 0), c.cmp);
    // Swapping the arguments must flip the sign, which an ordering such as LessFoldASCII relies
    // on.
    EXPECT_EQ(CompareFoldASCII(c.b, c.a) < 0, c.cmp > 0);
    // Equality must agree with a zero comparison, or a map keyed with LessFoldASCII would disagree
    // with EqualFoldASCII.
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.cmp == 0);
  }
  EXPECT_TRUE(StartsWithFoldASCII("Content-Length", "content-"));
  EXPECT_FALSE(StartsWithFoldASCII("Con", "content-"));
  EXPECT_TRUE(EndsWithFoldASCII("application/JSON", "/json"));
  EXPECT_FALSE(EndsWithFoldASCII("json", "/json"));
  // An empty affix is a prefix of any text.
  EXPECT_TRUE(StartsWithFoldASCII("x", ""));
  EXPECT_TRUE(ContainsFoldASCII("GeoLite2-City", "city"));
  EXPECT_TRUE(ContainsFoldASCII("isp", "ISP"));
  // The text is shorter than the word, so no position is tried and the result is false without any
  // comparison.
  EXPECT_FALSE(ContainsFoldASCII("GeoIP2-Ci", "City"));
  EXPECT_FALSE(ContainsFoldASCII("\xC3\x89", "\xC3\xA9"));  // not UTF-8 case folding
  EXPECT_TRUE(ContainsFoldASCII("", ""));

  // Both spellings are one key under LessFoldASCII, so the second assignment overwrites the first
  // value instead of adding an entry.
  std::map<std::string, int, LessFoldASCII> m;
  m["Content-Type"] = 1;
  m["content-type"] = 2;
  ASSERT_EQ(m.size(), 1u);
  // find takes a string_view directly because the comparator declares is_transparent.
  EXPECT_EQ(m.find(std::string_view("CONTENT-TYPE"))->second, 2);
}

TEST(StringsTest, Trimming) {
  EXPECT_EQ(TrimSpace(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII space
  EXPECT_EQ(TrimLeftSpace("  x  "), "x  ");
  EXPECT_EQ(TrimRightSpace("  x  "), "  x");
  EXPECT_EQ(TrimLeftSpace(" \t"), "");
  EXPECT_EQ(TrimRightSpace(" \t"), "");
  EXPECT_EQ(Trim("--a-b--", "-"), "a-b");
  EXPECT_EQ(Trim("xyx", "xy"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
  // The result views the input.
  const std::string_view in = "  keep  ";
  // The pointer check proves the result views the input: two leading spaces are skipped and
  // nothing is copied.
  EXPECT_EQ(TrimSpace(in).data(), in.data() + 2);
}

TEST(StringsTest, SplittingAsGoDoes) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ','), V{""});
  EXPECT_EQ(Split("a", ','), V{"a"});
  // Adjacent separators give an empty piece and a trailing separator gives a trailing empty piece:
  // four commas, five pieces.
  EXPECT_EQ(Split("a,b,,c,", ','), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(Split(",", ','), (V{"", ""}));
  EXPECT_EQ(Split("a::b:c", "::"), (V{"a", "b:c"}));
  // After the first "::" the search resumes past both colons, so the third colon stays in the
  // second piece.
  EXPECT_EQ(Split("a:::b", "::"), (V{"a", ":b"}));
  EXPECT_EQ(Split("abc", ""), V{"abc"});
  EXPECT_EQ(SplitTrimmedNonEmpty(" a , ,b,, c ", ','), (V{"a", "b", "c"}));
  // SplitTrimmedNonEmpty drops the single empty piece that Split("") returns, so an empty text
  // gives no pieces.
  EXPECT_EQ(SplitTrimmedNonEmpty("", ','), V{});

  Cut c = CutAt("key=value=x", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.before, "key");
  EXPECT_EQ(c.after, "value=x");
  c = CutAt("novalue", "=");
  EXPECT_FALSE(c.found);
  EXPECT_EQ(c.before, "novalue");
  EXPECT_EQ(c.after, "");
  // A separator at the very end still counts as found, with an empty `after`.
  c = CutAt("a=", "=");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.after, "");
}

}  // namespace
}  // namespace helmix
