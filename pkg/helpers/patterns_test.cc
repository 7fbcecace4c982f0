#include "pkg/helpers/patterns.h"

#include <gtest/gtest.h>

#include "pkg/helpers/hostinfo.h"

namespace helmix {
namespace {

TEST(PatternsTest, AllCompileAndMatch) {
  const Patterns& p = GetPatterns();
  for (const re2::RE2* re : {&p.FQDN, &p.Tag, &p.IniSection, &p.NatsURLMask, &p.Name,
                             &p.NameSanitize, &p.SNILabel, &p.AbsPath}) {
    EXPECT_TRUE(re->ok()) << re->pattern() << ": " << re->error();
  }
  struct Case {
    const re2::RE2& re;
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {p.IniSection, "eu-1.main", true},
      {p.IniSection, "my router", false},
      {p.IniSection, "a_b", true},
      {p.IniSection, "-a", false},
      {p.IniSection, "a.", false},
      {p.Tag, "edge_1-x", true},
      {p.Tag, "_x", false},
      {p.Name, "node-1", true},
      {p.Name, "node_1", false},
      {p.AbsPath, "/etc/ssl/a.pem", true},
      {p.AbsPath, "etc/ssl", false},
      {p.AbsPath, "/etc/../x y", false},
      {p.FQDN, "a.b-c.d", true},
      {p.FQDN, "a..b", false},
      {p.FQDN, "-a.b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(re2::RE2::FullMatch(c.text, c.re), c.want) << c.re.pattern() << " " << c.text;
  }
  std::string s = "my node!!name";
  re2::RE2::GlobalReplace(&s, p.NameSanitize, "-");
  EXPECT_EQ(s, "my-node-name");
  std::string url = "nats://user:secret@host:4222";
  re2::RE2::Replace(&url, p.NatsURLMask, "\\1\\2[hidden]\\4");
  EXPECT_EQ(url, "nats://user:[hidden]@host:4222");
}

TEST(ValidatorsTest, IsWildcardFQDN) {
  const std::pair<const char*, bool> cases[] = {
      {"*.example.com", true},
      {"*.com", false},
      {"*.*.example.com", false},
      {"*.", false},
      {"*", false},
      {"example.com", false},
      {"*.ex_ample.com", false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(IsWildcardFQDN(in), want) << in;
  }
}

TEST(ValidatorsTest, ValidFQDNMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"*.Example.COM", "www.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.www.example.com", false},
      {"www.*.com", "www.example.com", false},
      {"www.*.com", "www.*.com", true},
      {"WWW.example.com", "www.EXAMPLE.com", true},
      {"", "a", false},
      {"a", "", false},
      {"*.example.com", "bad_name.example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidFQDNMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  }
}

TEST(ValidatorsTest, CanonicalDomain) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"WWW.Example.COM.", "www.example.com"},
      {"www.example.com", "www.example.com"},
      {"*.Example.com", "*.example.com"},
      {"example.com..", "example.com."},  // only the root's dot
      {".", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CanonicalDomain(in), want) << in;
  }
}

TEST(ValidatorsTest, IsSafeSNI) {
  std::string long254(250, 'a');
  long254 = long254.substr(0, 63) + "." + long254.substr(0, 63) + "." + long254.substr(0, 63) +
            "." + long254.substr(0, 62);
  ASSERT_EQ(long254.size(), 254u);
  const std::pair<std::string, bool> cases[] = {
      {"_acme.example.com.", true},
      {"*.com", false},
      {"*.example.com", true},
      {"-bad.example.com", false},
      {long254, false},
      {"", false},
      {".", false},
      {"a..b", false},
      {"x", true},
      {"bad-.com", false},
      {"a.*.com", false},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(IsSafeSNI(in), want) << in;
  }
}

TEST(ValidatorsTest, ValidateHostPort) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"example.com", true, "example.com", 0},
      {"example.com:8080", true, "example.com", 8080},
      {"10.0.0.1:53", true, "10.0.0.1", 53},
      {"[::1]:443", true, "::1", 443},
      {"[::1]", true, "::1", 0},
      {"::1", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {"bad host:1", false, "", 0},
      {"[zz]:1", false, "", 0},
  };
  for (const Case& c : cases) {
    HostPort hp = ValidateHostPort(c.text);
    EXPECT_EQ(hp.valid, c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(hp.host, c.host) << c.text;
      EXPECT_EQ(hp.port, c.port) << c.text;
    }
  }
}

TEST(HostInfoTest, NameAndInterfacesWithoutLoopback) {
  auto info = GetHostInfo();
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_FALSE(info->hostname.empty());
  for (const NetworkInfo& ni : info->interfaces) {
    EXPECT_NE(ni.Name, "lo");
    EXPECT_EQ(ni.IPv4.find('/'), std::string::npos);
    EXPECT_EQ(ni.IPv6.find('/'), std::string::npos);
  }
}

}  // namespace
}  // namespace helmix
