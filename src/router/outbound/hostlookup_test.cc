/*
 * Tests the look-ups against a PowerDNS instance started once per suite from the inline up.test
 * zone, and against loopback UDP sockets that never answer. Tests that point the resolver
 * elsewhere restore the suite's server at their end. TearDownTestSuite empties the list, so later
 * suites use the system's servers. The silent-server tests check that deadlines become "i/o
 * timeout" texts and that HostLookups remembers failures: a repeat call sends no query until
 * SetResolverServers clears the findings.
 */
#include "src/router/outbound/hostlookup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/testing/pdns.h"

namespace helmix::reqrouter {
namespace {

using namespace std::chrono_literals;

// The records the tests read: three TXT values under one name, one split over two strings; a name
// with two A records; one with A and AAAA; and one with AAAA only.
constexpr const char* kZone = R"($ORIGIN up.test.
@ 3600 IN SOA ns1.up.test. host.up.test. 1 3600 600 86400 60
@ 3600 IN NS ns1.up.test.
ns1 IN A 127.0.0.1
_acme-challenge.v IN TXT "good_value-1"
_acme-challenge.v IN TXT "split" "-joined"
_acme-challenge.v IN TXT "bad value"
two IN A 192.0.2.1
two IN A 192.0.2.2
dual IN A 192.0.2.9
dual IN AAAA 2001:db8::9
six IN AAAA 2001:db8::6
)";

class HostLookupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::PowerDNS::Options o;
    o.zones = {{"up.test.", kZone}};
    auto s = testing::PowerDNS::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // The server is released from the Start result into a static, so it lives across all tests
    // until TearDownTestSuite deletes it.
    dns_ = std::move(*s).release();
    SetResolverServers("127.0.0.1:" + std::to_string(dns_->Port()));
  }
  static void TearDownTestSuite() {
    SetResolverServers("");
    delete dns_;
    dns_ = nullptr;
  }
  static testing::PowerDNS* dns_;
};
testing::PowerDNS* HostLookupTest::dns_ = nullptr;

TEST_F(HostLookupTest, TXTValuesPerNameInOrder) {
  // Three names in one call; the entries follow input order, so each index identifies its name.
  auto r = LookupTXT({"_acme-challenge.v.up.test", "missing.up.test", "two.up.test"}, 2s);
  ASSERT_EQ(r.size(), 3u);
  ASSERT_TRUE(r[0].ok()) << r[0].error().Text();
  std::vector<std::string> got = *r[0];
  std::sort(got.begin(), got.end());  // the server shuffles records of one name
  EXPECT_EQ(got, (std::vector<std::string>{"bad value", "good_value-1", "split-joined"}));
  // missing.up.test has no records at all, so its entry is an error.
  EXPECT_FALSE(r[1].ok());
  // A name with addresses but no TXT record: no values (an error or an empty list).
  EXPECT_TRUE(!r[2].ok() || r[2]->empty());
  // With no names, the result is empty and no channel is built.
  EXPECT_TRUE(LookupTXT({}, 2s).empty());
}

TEST_F(HostLookupTest, HostLookupTable) {
  struct {
    std::string url;
    bool ok;
    std::string v4, v6, err;
  } cases[] = {
      {"http://dual.up.test:8090/path", true, "192.0.2.9", "2001:db8::9", ""},
      {"https://six.up.test", true, "", "2001:db8::6", ""},
      {"http://[2001:db8::1]:80/", true, "", "2001:db8::1", ""},
      {"http://192.0.2.77", true, "192.0.2.77", "", ""},
      {"http://nx.up.test/", false, "", "", "failed to perform host lookup for nx.up.test, "},
      {"http://dual.up.test:x/", false, "", "",
       "failed to parse baseURL(http://dual.up.test:x/), "},
      {"http://a\nb/", false, "", "", "failed to parse baseURL("},
      {"http://[::1/", false, "", "", "failed to parse baseURL("},
  };
  // Successes check both families. Failures check only that the error text starts with err (rfind
  // at position 0), since the inner text comes from URLHostname or the resolver.
  for (const auto& c : cases) {
    auto r = HostLookup(c.url);
    ASSERT_EQ(r.ok(), c.ok) << c.url << (r.ok() ? "" : r.error().Text());
    if (c.ok) {
      EXPECT_EQ(r->ipv4, c.v4) << c.url;
      EXPECT_EQ(r->ipv6, c.v6) << c.url;
    } else {
      EXPECT_EQ(r.error().Text().rfind(c.err, 0), 0u) << r.error().Text();
    }
  }
  // Two IPv4 answers: the later one in resolver order is the result.
  auto addrs = LookupHostAddrs("two.up.test", 1s);
  // Both A records must come back, so the HostLookup below has two IPv4 candidates and keeps the
  // last.
  ASSERT_TRUE(addrs.ok()) << addrs.error().Text();
  ASSERT_EQ(addrs->size(), 2u);
  auto r = HostLookup("http://two.up.test/");
  ASSERT_TRUE(r.ok());
  // Either address is accepted, because the server's order can differ between answers.
  EXPECT_TRUE(r->ipv4 == "192.0.2.1" || r->ipv4 == "192.0.2.2");
}

TEST_F(HostLookupTest, DeadlineAgainstASilentServer) {
  // A UDP socket that reads nothing: every query times out.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // Binding port 0 let the system choose a port; getsockname reads it back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  SetResolverServers("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  // Both names fail within the 300 ms deadline. The host below fails at the 1 s deadline with
  // exactly the cancellation text.
  auto txt = LookupTXT({"a.up.test", "b.up.test"}, 300ms);
  ASSERT_EQ(txt.size(), 2u);
  EXPECT_FALSE(txt[0].ok());
  EXPECT_FALSE(txt[1].ok());
  auto h = HostLookup("http://dual.up.test/");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Text(), "failed to perform host lookup for dual.up.test, i/o timeout");
  close(fd);
  // Restoring the suite's server also clears the failure just remembered for dual.up.test.
  SetResolverServers("127.0.0.1:" + std::to_string(dns_->Port()));
}

// A UDP socket on loopback that reads nothing unless the test drains it: every query to it
// times out, and the test can count what was asked.
class SilentServer {
 public:
  SilentServer() {
    // Non-blocking, so recv in Drain returns at once when no datagram is waiting.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      // port_ stays 0 if creating, binding or reading the socket failed.
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentServer() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The queries received since the last call, each as its bytes.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[1500];
    // Reads until recv finds nothing more to read.
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Against a server that never answers, all hosts are asked at once and each failure is
// remembered: the next look-ups of those hosts ask nothing, until the servers change.
TEST_F(HostLookupTest, SilentServerIsAskedOncePerName) {
  // A fresh socket for this test, so queries sent in other tests never show up in Drain.
  SilentServer silent;
  SetResolverServers(silent.Address());
  const std::vector<std::string> urls = {"http://alpha.up.test:8080/", "http://beta.up.test/",
                                         "http://alpha.up.test/x", "http://192.0.2.5/",
                                         "http://gamma.up.test"};
  auto expect_failures = [&](const std::vector<Result<HostAddrs>>& got) {
    ASSERT_EQ(got.size(), urls.size());
    const char* hosts[] = {"alpha", "beta", "alpha", nullptr, "gamma"};
    for (size_t i = 0; i < urls.size(); i++) {
      if (hosts[i] == nullptr) {
        ASSERT_TRUE(got[i].ok());
        EXPECT_EQ(got[i]->ipv4, "192.0.2.5");
        continue;
      }
      ASSERT_FALSE(got[i].ok()) << urls[i];
      EXPECT_EQ(got[i].error().Text(), "failed to perform host lookup for " +
                                           std::string(hosts[i]) + ".up.test, i/o timeout");
    }
  };
  // The three names are asked together, so the first call waits out one 1 s deadline, not three.
  expect_failures(HostLookups(urls));
  std::string asked;
  for (const std::string& q : silent.Drain()) {
    asked += q;
  }
  for (const char* label : {"\5alpha", "\4beta", "\5gamma"}) {  // length-prefixed labels
    EXPECT_NE(asked.find(label), std::string::npos) << label;
  }
  // The repeated batch and a single look-up of beta on another port are both answered from the
  // remembered failures; the empty Drain below shows that no query was sent.
  expect_failures(HostLookups(urls));
  auto single = HostLookup("http://beta.up.test:9/");
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().Text(), "failed to perform host lookup for beta.up.test, i/o timeout");
  EXPECT_TRUE(silent.Drain().empty());
  // Setting the same address again still clears the findings, so the next call queries the server
  // again.
  SetResolverServers(silent.Address());
  expect_failures(HostLookups(urls));
  EXPECT_FALSE(silent.Drain().empty());
  // Back to the suite's server, which also forgets the failures remembered here.
  SetResolverServers("127.0.0.1:" + std::to_string(dns_->Port()));
}

}  // namespace
}  // namespace helmix::reqrouter
