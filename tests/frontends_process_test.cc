// corvane-router as a process serving a stored configuration: the routing manifest written by
// the test is deployed at start (load from disk, no bus reachable), and the DNS backend answers
// through a real PowerDNS while HTTP and HTTPS answer with redirects and rejects; with dns-tls
// the DNS backend itself speaks TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/testing/fake_cache_node.h"
#include "tests/testing/nats_server.h"
#include "tests/testing/pdns.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/router_process.h"
#include "tests/testing/shell.h"

namespace helmix::testing {
namespace {

// Runs a shell command; its standard output.
using helmix::testing::Shell;

// Two routing sets: www.example.com on one agent (the fake node answers its health checks),
// blocked.example.com rejecting every request.
std::string Manifest(const std::string& base_url) {
  std::string health =
      R"("healthCheckMethod": "GET", "healthCheckPath": "/health", "healthCheckStatus": 200,
         "healthCheckWindowSize": 1, "healthCheckThreshold": 1, "healthCheckStartHealthy": true,
         "healthCheckInterval": "1s", "healthCheckTimeout": "1s", "dnsRecordTTL": 30,
         "dnsNoOfReplies": 1)";
  return R"({"agents": [{"id": 1, "name": "node-a", "privateTokenId": 1, "state": 1,
      "config": {"agentId": 1, "baseURL": ")" +
         base_url + R"(", "ipv4": "192.0.2.44", "maxMbpsHard": 10000}}],
    "routingSets": [
      {"cclGroupID": 1, "domains": [{"id": 1, "fqdn": "www.example.com"}], "agents": [1],
       "rule": {"id": 1, "name": "least utilized", "dns": true, "http": true,
                "lookupOrder": ["leastutilized"], )" +
         health + R"(}},
      {"cclGroupID": 2, "domains": [{"id": 2, "fqdn": "blocked.example.com"}], "agents": [1],
       "rule": {"id": 2, "name": "blocked", "dns": true, "http": true,
                "lookupOrder": ["reject:1", "leastutilized"], )" +
         health + R"(},
       "rejectRoutes": [{"id": 1, "name": "block all", "httpRejectAll": true,
                         "httpRespCode": 403, "httpRespBody": "blocked\n",
                         "dnsRejectAll": true}]}],
    "uid": "", "sha": "stored-1"})";
}

// A router started on a stored configuration, with its directory, certificate and ports.
class StoredRouter {
 public:
  explicit StoredRouter(const std::string& base_url) {
    char tmpl[] = "/tmp/helmix-fe-proc-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::filesystem::permissions(dir_, std::filesystem::perms::all);  // a dropped user writes it
    std::filesystem::create_directories(dir_ + "/r1");
    std::ofstream(dir_ + "/r1/routing_manifest.json") << Manifest(base_url);
    auto cert = MakeSelfSignedCert("www.example.com", "DNS:www.example.com,IP:127.0.0.1");
    std::ofstream(dir_ + "/server.crt") << cert.certPEM;
    std::ofstream(dir_ + "/server.key") << cert.keyPEM;
    EXPECT_TRUE(GiveToRouterUser({dir_ + "/r1", dir_ + "/r1/routing_manifest.json"}));
  }
  ~StoredRouter() {
    router_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the router with the common arguments and `extra`; true once `probe_port` takes
  // connections.
  bool Start(std::vector<std::string> extra, int probe_port) {
    std::vector<std::string> args = {"-base-dir=" + dir_,
                                     "-router-name=r1",
                                     "-nats-server=nats://127.0.0.1:1",
                                     "-ns=router.test.",
                                     "-cert=" + dir_ + "/server.crt",
                                     "-key=" + dir_ + "/server.key",
                                     "-log=info"};
    AppendUnprivileged(args);
    args.insert(args.end(), extra.begin(), extra.end());
    router_ = std::make_unique<RouterProcess>(args);
    if (!router_->WaitFor("Loaded routing rules from manifest: 2")) {
      return false;
    }
    // The listeners are up once the port answers (polled; no line marks the last one).
    for (int i = 0; i < 1200; i++) {
      std::string code =
          Shell("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                std::to_string(probe_port) + "/ http://127.0.0.1:" + std::to_string(probe_port) +
                "/ 2>/dev/null");
      if (code.find_first_not_of('0') != std::string::npos) {
        return true;
      }
      usleep(50000);
    }
    return false;
  }
  std::string Output() { return router_ ? router_->Output() : ""; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<RouterProcess> router_;
};

TEST(FrontEndsProcessTest, StoredConfigurationAnswersThroughPowerDNSHTTPAndHTTPS) {
  FakeCacheNode node;
  StoredRouter router(node.BaseURL());
  int http_port = FreePort();
  int https_port = FreePort();
  int dns_port = FreePort();
  ASSERT_TRUE(router.Start(
      {"-http-host=127.0.0.1", "-http-port=" + std::to_string(http_port), "-https-routing",
       "-https-host=127.0.0.1", "-https-port=" + std::to_string(https_port), "-dns-routing",
       "-dns-host=127.0.0.1", "-dns-port=" + std::to_string(dns_port)},
      dns_port))
      << router.Output();

  PowerDNS::Options po;
  po.remoteURL = "http://127.0.0.1:" + std::to_string(dns_port) + "/dns";
  auto pdns = PowerDNS::Start(po);
  ASSERT_TRUE(pdns.ok()) << pdns.error().Text();
  struct DNSCase {
    std::vector<std::string> query;
    std::string answer;  // dig +short
  } dns_cases[] = {
      {{"www.example.com", "A"}, "192.0.2.44\n"},
      {{"router.test", "NS"}, "router.test.\n"},
  };
  for (const auto& c : dns_cases) {
    std::vector<std::string> q = {"+short"};
    q.insert(q.end(), c.query.begin(), c.query.end());
    auto got = Dig((*pdns)->Port(), q);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.answer) << c.query[0] << "\n" << (*pdns)->Log() << router.Output();
  }
  auto soa = Dig((*pdns)->Port(), {"+short", "www.example.com", "SOA"});
  ASSERT_TRUE(soa.ok());
  EXPECT_TRUE(soa->starts_with("router.test. hostmaster.corvane-helmix.invalid. ")) << *soa;
  // A reject of every DNS client answers no data (the addresses are for rejects decided by a
  // table).
  auto blocked = Dig((*pdns)->Port(), {"blocked.example.com", "A"});
  ASSERT_TRUE(blocked.ok());
  EXPECT_NE(blocked->find("status: NOERROR"), std::string::npos) << *blocked;
  EXPECT_NE(blocked->find("ANSWER: 0,"), std::string::npos) << *blocked;
  auto none = Dig((*pdns)->Port(), {"unknown.test", "A"});
  ASSERT_TRUE(none.ok());
  EXPECT_NE(none->find("status: REFUSED"), std::string::npos) << *none;
  (*pdns)->Stop();

  std::string hp = std::to_string(http_port);
  auto r = RawHTTP(http_port, GetRequest("/a?b=1", {"Host: WWW.example.com:" + hp}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), node.BaseURL() + "/www.example.com/a?b=1");
  r = RawHTTP(http_port, GetRequest("/", {"Host: blocked.example.com"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "blocked\n");
  r = RawHTTP(http_port, GetRequest("/", {"Host: other.example.com"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "FQDN other.example.com not known.\n");

  // HTTPS with a real handshake (the start-up certificate), and an SNI that is not the host.
  std::string sp = std::to_string(https_port);
  std::string out =
      Shell("curl -s --cacert " + router.Dir() + "/server.crt --resolve www.example.com:" + sp +
            ":127.0.0.1 -o /dev/null -w '%{http_code} %{redirect_url}' "
            "https://www.example.com:" +
            sp + "/p");
  EXPECT_EQ(out, "302 " + node.BaseURL() + "/www.example.com/p");
  out = Shell("curl -sk --resolve blocked.example.com:" + sp +
              ":127.0.0.1 -H 'Host: www.example.com' -o /dev/null -w '%{http_code}' "
              "https://blocked.example.com:" +
              sp + "/");
  EXPECT_EQ(out, "421");
}

TEST(FrontEndsProcessTest, DNSBackendOverTLS) {
  FakeCacheNode node;
  StoredRouter router(node.BaseURL());
  int dns_port = FreePort();
  std::string dp = std::to_string(dns_port);
  ASSERT_TRUE(router.Start(
      {"-http-routing=false", "-dns-routing", "-dns-tls", "-dns-host=127.0.0.1", "-dns-port=" + dp},
      dns_port))
      << router.Output();
  std::string body =
      R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"www.example.com.","remote":"127.0.0.1"}})";
  std::string out = Shell("curl -s --cacert " + router.Dir() + "/server.crt -X POST --data '" +
                          body + "' https://127.0.0.1:" + dp + "/dns");
  EXPECT_NE(out.find(R"("qtype":"A","qname":"www.example.com.","content":"192.0.2.44")"),
            std::string::npos)
      << out << router.Output();
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_FALSE(RawHTTP(dns_port, PostRequest("/dns", body)).ok());
}

}  // namespace
}  // namespace helmix::testing
