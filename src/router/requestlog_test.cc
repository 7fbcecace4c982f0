#include "src/router/requestlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace helmix::reqrouter {
namespace {

using namespace std::chrono_literals;

// One expected line per form: forwarded, rejected and failed, each for HTTP and for DNS. The city
// keeps its UTF-8 bytes, 90 s prints as 1m30s, and %f gives six decimals.
TEST(RequestLogTest, GoldenLines) {
  std::vector<std::string> trace = {"geo:1", "leastutilized"};
  std::vector<std::string> ips = {"192.0.2.1", "2001:db8::1"};
  LogSelection fwd;
  fwd.city = "M\xc3\xbcnchen";
  fwd.lat = 48.1374;
  fwd.lon = 11.5755;
  fwd.historyTime = 90s;
  fwd.routeType = "GeoIP";
  fwd.trace = &trace;
  fwd.endpointNames = {"node-1", "node-2"};
  fwd.selectedIPs = &ips;

  // No trace pointer gives "Trace: []" and no IP pointer gives "()" in the DNS form.
  LogSelection plain;  // no city, no age, no trace
  plain.routeType = "Leastutilized";
  plain.endpointNames = {"node-1"};

  LogSelection rej;
  rej.rejected = true;
  rej.routeType = "Reject";

  // Has a selection but no endpoint and no reject flag, so it must log as a failure.
  LogSelection none;  // neither endpoints nor reject
  none.routeType = "Leastutilized";

  // The target is percent-decoded and cut at '?' for the logged path, while the location is logged
  // exactly as given.
  LogHTTP http{"GET", "www.example.com", "/a%20b/c?x=1", "curl/8.0 \"q\"",
               "http://node-1/www.example.com/a%20b/c?x=1"};
  LogHTTP noMethod{"", "h.example", "/", "UA", ""};
  // Control bytes and the 0xff byte in the user agent come out escaped by %q, while the valid euro
  // sign stays raw.
  LogHTTP ctl{"GET", "h.example", "/p", "bad\x01ua\nnext \xe2\x82\xac \xff", "L"};

  struct Case {
    const LogSelection* sel;
    std::string failure;
    std::string client;
    std::string qname;
    const LogHTTP* http;
    std::string want;
  } cases[] = {
      {&fwd, "", "203.0.113.7", "", &http,
       "HTTP request \"GET\" \"www.example.com/a b/c\" forwarded to (node-1) "
       "\"http://node-1/www.example.com/a%20b/c?x=1\" (Client IP: \"203.0.113.7\", Location: "
       "M\xc3\xbcnchen Lat: 48.137400 Lon: 11.575500 UA: \"curl/8.0 \\\"q\\\"\", Lookup-Type: "
       "GeoIP(Age: 1m30s) Trace: [geo:1 leastutilized])\n"},
      {&plain, "", "10.0.0.1", "", &http,
       "HTTP request \"GET\" \"www.example.com/a b/c\" forwarded to (node-1) "
       "\"http://node-1/www.example.com/a%20b/c?x=1\" (Client IP: \"10.0.0.1\", UA: "
       "\"curl/8.0 \\\"q\\\"\", Lookup-Type: Leastutilized Trace: [])\n"},
      {&rej, "", "10.0.0.1", "", &noMethod,
       "HTTP request \"GET\" \"h.example/\" REJECTED (Client IP: \"10.0.0.1\", UA: \"UA\", "
       "Lookup-Type: Reject Trace: [])\n"},
      {nullptr, "FQDN h.example not known", "10.0.0.1", "", &noMethod,
       "HTTP request \"GET\" \"h.example/\" failed: \"FQDN h.example not known\" (Client IP: "
       "\"10.0.0.1\" UA: \"UA\")\n"},
      {&none, "No endpoint available.", "::1", "", &ctl,
       "HTTP request \"GET\" \"h.example/p\" failed: \"No endpoint available.\" (Client IP: "
       "\"::1\" UA: \"bad\\x01ua\\nnext \xe2\x82\xac \\xff\")\n"},
      {&fwd, "", "198.51.100.1", "WWW.Example.com.", nullptr,
       "DNS request \"WWW.Example.com.\" forwarded to node-1, node-2 (192.0.2.1,2001:db8::1) "
       "(Client IP: \"198.51.100.1\", Location: M\xc3\xbcnchen Lat: 48.137400 Lon: 11.575500  "
       "Lookup-Type: GeoIP(Age: 1m30s) Trace: [geo:1 leastutilized])\n"},
      {&plain, "", "198.51.100.1", "a.example.", nullptr,
       "DNS request \"a.example.\" forwarded to node-1 () (Client IP: \"198.51.100.1\",  "
       "Lookup-Type: Leastutilized Trace: [])\n"},
      {&rej, "", "198.51.100.1", "a.example.", nullptr,
       "DNS request \"a.example.\" REJECTED (Client IP: \"198.51.100.1\",  Lookup-Type: Reject "
       "Trace: [])\n"},
      {&none, "No endpoint available", "198.51.100.1", "a.example.", nullptr,
       "DNS request \"a.example.\" failed: \"No endpoint available\" (Client IP: "
       "\"198.51.100.1\")\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRequestLog(c.sel, c.failure, c.client, c.qname, c.http), c.want);
  }
}

// Feeds control bytes into every unquoted field. Each resulting line may hold exactly one newline,
// its last byte, and no CR or ESC, in both the HTTP and DNS forms.
TEST(RequestLogTest, UnquotedFieldsCannotSplitALine) {
  std::vector<std::string> trace = {"a\nDNS request \"x\" forwarded", "b\r"};
  LogSelection s;
  s.city = "Evil\nCity";
  s.lat = 1;
  s.lon = 2;
  s.routeType = "Plugin\x1b[31m";
  s.trace = &trace;
  s.endpointNames = {"node\n1", "n\t2"};
  std::vector<std::string> ips = {"1.2.3.4\n"};
  s.selectedIPs = &ips;
  LogHTTP http{"GET", "h", "/", "ua", "loc"};
  const LogHTTP* kinds[] = {&http, nullptr};
  for (const LogHTTP* h : kinds) {
    std::string line = FormatRequestLog(&s, "", "1.1.1.1", "q.", h);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.find("Evil\\nCity"), std::string::npos) << line;
    EXPECT_NE(line.find("Plugin\\x1b[31m"), std::string::npos) << line;
  }
  // Endpoint names and IPs appear only in the DNS form, so that form is checked for their escapes.
  EXPECT_NE(FormatRequestLog(&s, "", "1.1.1.1", "q.", nullptr).find("node\\n1, n\\t2 (1.2.3.4\\n)"),
            std::string::npos);
}

// Percent-decoding keeps '+' as it is, leaves a malformed escape raw and cuts at '?' or '#'. An
// empty target gives an empty path.
TEST(RequestLogTest, LogPathTable) {
  struct {
    std::string target, want;
  } cases[] = {
      {"/", "/"},
      {"/a/b?c=d", "/a/b"},
      {"/a%2Fb%20c", "/a/b c"},
      {"/bad%zz%4", "/bad%zz%4"},
      {"/a+b", "/a+b"},
      {"/x#frag", "/x"},
      {"/%e2%82%ac", "/\xe2\x82\xac"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogPath(c.target), c.want) << c.target;
  }
}

}  // namespace
}  // namespace helmix::reqrouter
