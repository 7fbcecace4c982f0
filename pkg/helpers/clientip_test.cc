/*
 * Tests prefix-list parsing with its error texts and client-address resolution over a table of
 * peers and X-Forwarded-For lines. Further tests cover the address forms IPAddr::Parse accepts,
 * the hand-written dotted quad checked against inet_ntop, and how mapped client texts are
 * rewritten.
 */
#include "pkg/helpers/clientip.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace helmix {
namespace {

TEST(TrustedProxiesTest, Parse) {
  auto two = ParseTrustedProxyCIDRs("  10.1.2.3/8 , ,2001:db8::1/32 ");
  ASSERT_TRUE(two.ok()) << two.error().Text();
  ASSERT_EQ(two->Prefixes().size(), 2u);
  EXPECT_EQ(two->Prefixes()[0].String(), "10.0.0.0/8");
  EXPECT_EQ(two->Prefixes()[1].String(), "2001:db8::/32");

  for (const char* empty : {"", "   ", " , "}) {
    auto r = ParseTrustedProxyCIDRs(empty);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  // Any bad entry fails the whole list, naming the quoted entry; the first case fails on its
  // second entry although the first is good.
  const std::pair<const char*, const char*> bad[] = {
      {"10.0.0.0/8, 10.0.0.1", "\"10.0.0.1\": no '/'"},
      {"10.0.0.0/33", "\"10.0.0.0/33\": bad bits after slash: \"33\""},
      {"x/8", "\"x/8\": bad address \"x\""},
      {"fe80::1%eth0/64", "\"fe80::1%eth0/64\": IPv6 zones cannot be present in a prefix"},
      {"010.0.0.0/8", "\"010.0.0.0/8\": bad address \"010.0.0.0\""},
      // Lengths too long to hold in an int are refused before their digits are summed.
      {"10.0.0.0/99999999999", "\"10.0.0.0/99999999999\": bad bits after slash: \"99999999999\""},
      {"::/99999999999999999999999",
       "\"::/99999999999999999999999\": bad bits after slash: "
       "\"99999999999999999999999\""},
      {"10.0.0.0/1x", "\"10.0.0.0/1x\": bad bits after slash: \"1x\""},
  };
  for (const auto& [in, want] : bad) {
    auto r = ParseTrustedProxyCIDRs(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(ResolveClientIPTest, Table) {
  auto trusted = ParseTrustedProxyCIDRs("10.0.0.0/8, fd00::/8, ::ffff:192.168.0.0/112");
  ASSERT_TRUE(trusted.ok());
  struct Case {
    const char* peer;
    std::vector<std::string_view> xff;
    const char* want;
  };
  const Case cases[] = {
      {"10.0.0.1:5000", {"198.51.100.4, 10.0.0.2"}, "198.51.100.4"},
      {"203.0.113.9:5000", {"198.51.100.4, 10.0.0.2"}, "203.0.113.9:5000"},
      {"10.0.0.1", {"garbage, 10.0.0.2"}, "10.0.0.1"},
      {"10.0.0.1:1", {""}, "10.0.0.1:1"},
      {"10.0.0.1:1", {}, "10.0.0.1:1"},
      {"[::ffff:10.0.0.1]:80", {" ::ffff:198.51.100.4 "}, "::ffff:198.51.100.4"},
      {"::ffff:10.0.0.1", {"198.51.100.7"}, "198.51.100.7"},
      {"192.168.3.4:1", {"198.51.100.7"}, "198.51.100.7"},
      {"[fd00::5]:443", {"2001:db8::9,fd00::6"}, "2001:db8::9"},
      {"[fe80::1%eth0]:443", {"198.51.100.7"}, "[fe80::1%eth0]:443"},
      {"[fd00::1%eth0]:443", {"198.51.100.7"}, "[fd00::1%eth0]:443"},
      {"10.0.0.1:1", {"fd00::1%eth0, 10.0.0.3"}, "fd00::1%eth0"},
      {"10.0.0.1:1", {"10.0.0.5, 10.0.0.6"}, "10.0.0.1:1"},
      {"not-an-ip", {"198.51.100.7"}, "not-an-ip"},
      // Several lines read as one joined with ",": a second line cannot hide the nearest one.
      {"10.0.0.1:1", {"198.51.100.1", "203.0.113.5"}, "203.0.113.5"},
      {"10.0.0.1:1", {"198.51.100.1", "10.0.0.9, "}, "198.51.100.1"},
      {"10.0.0.1:1", {"198.51.100.1, 10.0.0.8", "", "10.0.0.9"}, "198.51.100.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveClientIP(c.peer, c.xff, *trusted), c.want) << c.peer;
  }
  // An empty TrustedProxies returns the peer whatever the header says.
  EXPECT_EQ(ResolveClientIP("10.0.0.1:1", "198.51.100.4", TrustedProxies()), "10.0.0.1:1");
  EXPECT_EQ(ResolveClientIP("10.0.0.1:1", "198.51.100.4", *trusted), "198.51.100.4");
}

TEST(IPAddrTest, ParseForms) {
  struct Case {
    const char* text;
    bool ok;
    int family;
    bool zoned;
  };
  const Case cases[] = {
      {"1.2.3.4", true, 4, false},     {"::ffff:1.2.3.4", true, 4, false},
      {"::1", true, 6, false},         {"fe80::1%lo", true, 6, true},
      {"1.2.3.4%lo", false, 0, false}, {"1.2.3", false, 0, false},
      {"1.2.3.256", false, 0, false},  {"1.2.3.4.5", false, 0, false},
      {"", false, 0, false},           {"fe80::1%", false, 0, false},
  };
  for (const Case& c : cases) {
    IPAddr a;
    EXPECT_EQ(IPAddr::Parse(c.text, &a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(a.family, c.family) << c.text;
      EXPECT_EQ(a.zoned, c.zoned) << c.text;
    }
  }
  // A NUL inside the text is refused, not taken as the end of the address.
  IPAddr a;
  // Both fail: without the NUL check, inet_pton would stop at the NUL and could take "::1\0" as
  // "::1".
  EXPECT_FALSE(IPAddr::Parse(std::string_view("::\0[#+.", 7), &a));
  EXPECT_FALSE(IPAddr::Parse(std::string_view("::1\0", 4), &a));
}

// The hand-written dotted quad matches the C library's text for every byte value.
TEST(IPAddrTest, FormatIPv4MatchesInetNtop) {
  // Every byte value is tried in the first, second and fourth positions, beside fixed bytes of
  // one, two and three digits.
  for (unsigned v = 0; v < 256; v++) {
    for (const std::array<uint8_t, 4>& b : std::vector<std::array<uint8_t, 4>>{
             {uint8_t(v), 0, 0, 0}, {0, uint8_t(v), 9, 255}, {255, 100, 10, uint8_t(v)}}) {
      char want[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, b.data(), want, sizeof want), nullptr);
      char got[15];
      EXPECT_EQ(std::string(got, FormatIPv4(b.data(), got)), want);
    }
  }
  IPAddr a;
  // A mapped address prints as its dotted quad, not in IPv6 form.
  ASSERT_TRUE(IPAddr::Parse("::ffff:192.0.2.7", &a));
  EXPECT_EQ(a.String(), "192.0.2.7");
}

// A client as the selection takes it: IPv4-mapped forms as the dotted quad, the rest as given.
TEST(IPAddrTest, UnmappedIPText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"::ffff:10.1.2.3", "10.1.2.3"}, {"::FFFF:10.1.2.3", "10.1.2.3"},
      {"::ffff:a01:203", "10.1.2.3"},  {"10.1.2.3", "10.1.2.3"},
      {"2001:db8::1", "2001:db8::1"},  {"::10.1.2.3", "::10.1.2.3"},
      {"not-an-ip", "not-an-ip"},      {"", ""},
  };
  // out starts non-empty, to check that each call replaces its contents rather than appending.
  std::string out = "old";
  for (const auto& [in, want] : cases) {
    UnmappedIPText(in, out);
    EXPECT_EQ(out, want) << in;
  }
}

}  // namespace
}  // namespace helmix
