// The management port of a running corvane-router, asked with curl: liveness, domain health,
// readiness checks, the request counters of the live router as Prometheus text, the profiling
// routes with a heap sample from tcmalloc, and the request forms it refuses as the routing
// listeners do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/ds/codec.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/nats_server.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/router_process.h"
#include "tests/testing/router_rig.h"

namespace helmix::testing {
namespace {

// "<status> <body>" of a curl GET (or HEAD with -I) on the management port.
std::string Ask(int port, const std::string& target, bool head = false) {
  std::vector<std::string> args = {"-s", "-w", "\n%{http_code}"};
  if (head) {
    args.push_back("-I");
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  Result<std::string> out = Curl(args);
  if (!out.ok()) {
    return "curl: " + out.error().Text();
  }
  std::size_t nl = out->rfind('\n');
  return out->substr(nl + 1) + " " + out->substr(0, nl);
}

// True when something listens on the loopback port (a connection is accepted, nothing sent).
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return ok;
}

TEST(MgmtProcess, CurlOnTheManagementPortOfALiveRouter) {
  FakeCacheNode node;
  char tmpl[] = "/tmp/helmix-mgmt-proc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::create_directories(dir + "/r1");
  ds::RoutingConfig c = RigConfig("mgmt-1", {1}, {{1, {"www.example.com"}, {1}}},
                                  [&](int64_t) { return node.BaseURL() + "/"; });
  c.RoutingSets[0].Rule.HealthCheck.HealthCheckStartHealthy = true;
  c.RoutingSets[0].Rule.HealthCheck.HealthCheckPath = "/health";
  std::ofstream(dir + "/r1/routing_manifest.json") << ds::ToJSON(c).value_or("");
  std::vector<std::string> args = {"-base-dir=" + dir, "-router-name=r1",
                                   "-nats-server=nats://127.0.0.1:1", "-log=info"};
  ASSERT_TRUE(GiveToRouterUser({dir + "/r1", dir + "/r1/routing_manifest.json"}));
  AppendUnprivileged(args);
  const int http = FreePort();
  const int mgmt = FreePort();
  args.insert(args.end(),
              {"-http-host=127.0.0.1", "-http-port=" + std::to_string(http), "-enable-mgmt",
               "-mgmt-host=127.0.0.1", "-mgmt-port=" + std::to_string(mgmt), "-enable-pprof"});
  {
    RouterProcess router(args, {{"TCMALLOC_SAMPLE_PARAMETER", "524288"}});
    ASSERT_TRUE(router.WaitFor("Loaded routing rules from manifest: 1")) << router.Output();
    ASSERT_TRUE(WaitUntil([&] { return Ask(mgmt, "/live").starts_with("200"); }))
        << router.Output();
    // The management listener starts first: the HTTP listener may come up a little later.
    ASSERT_TRUE(WaitUntil([&] { return Accepts(http); })) << router.Output();
    // Two redirects, so the counters have something to show.
    for (int i = 0; i < 2; ++i) {
      auto r = RawHTTP(http, GetRequest("/v", {"Host: www.example.com"}));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->status, 302);
    }

    struct Case {
      std::string target;
      std::string want;  // "<status> <body>"
    } cases[] = {
        {"/live", "200 "},
        {"/health?domain=www.example.com", "200 "},
        {"/health?domain=other.example.com", "503 "},
        {"/health", "503 "},
        {"/healthy", "200 {}"},
        {"/healthy?check=nats,any-endpoint", R"(503 {"any-endpoint":true,"nats":false})"},
        // The load balancer's check the README gives: the router answers from its stored
        // configuration while the bus is down.
        {"/healthy?check=any-endpoint", R"(200 {"any-endpoint":true})"},
        {"/healthy?check=specific-endpoint&domain=www.example.com",
         R"(200 {"specific-endpoint":true})"},
        {"/nothing", "404 404 page not found\n"},
        {"/debug/pprof/goroutine",
         "501 goroutine profiles have no counterpart in this C++ program\n"},
    };
    for (const Case& k : cases) {
      EXPECT_EQ(Ask(mgmt, k.target), k.want) << k.target;
    }
    EXPECT_TRUE(Ask(mgmt, "/live", true).starts_with("200 HTTP/1.1 200"))
        << Ask(mgmt, "/live", true);

    // The live router's counters: both redirects, under the domain's name.
    std::string metrics = Ask(mgmt, "/metrics");
    ASSERT_TRUE(metrics.starts_with("200 ")) << metrics.substr(0, 300);
    bool counted = false;
    std::size_t at = 0;
    while ((at = metrics.find('\n', at)) != std::string::npos) {
      std::size_t end = metrics.find('\n', at + 1);
      std::string line = metrics.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      at = at + 1;
      if (line.find("www.example.com") != std::string::npos && line.ends_with(" 2") &&
          line.find("success") != std::string::npos) {
        counted = true;
      }
    }
    EXPECT_TRUE(counted) << metrics.substr(0, 4000);

    // The management listener checks the request form as the routing listeners do: one Host
    // field naming a host with an optional port (RFC 9112 section 3.2), else 400 and a close.
    struct Form {
      std::string hosts;  // the Host lines
      int mgmt, routing;  // the statuses of the management and the HTTP listener
    } forms[] = {
        {"Host: www.example.com\r\n", 200, 302},
        {"", 400, 400},
        {"Host: www.example.com\r\nHost: www.example.com\r\n", 400, 400},
        {"Host: a b\r\n", 400, 400},
        {"Host: www.example.com:80x\r\n", 400, 400},
    };
    for (const Form& f : forms) {
      std::string request = "GET /live HTTP/1.1\r\n" + f.hosts + "\r\n";
      auto m = RawHTTP(mgmt, request);
      auto h = RawHTTP(http, request);
      ASSERT_TRUE(m.ok() && h.ok()) << f.hosts;
      EXPECT_EQ(m->status, f.mgmt) << f.hosts;
      EXPECT_EQ(h->status, f.routing) << f.hosts;
      if (f.mgmt == 400) {
        EXPECT_EQ(m->Header("Connection"), "close") << f.hosts;
        EXPECT_EQ(m->body, "") << f.hosts;
      }
    }

    std::string eps = Ask(mgmt, "/eps-utilization");
    EXPECT_TRUE(eps.starts_with("200 [")) << eps;
    EXPECT_NE(eps.find(R"("Name": "101-node1")"), std::string::npos) << eps;

    std::string heap = Ask(mgmt, "/debug/pprof/heap");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitizer builds keep their own allocator: no tcmalloc, no heap samples.
    EXPECT_EQ(heap, "501 heap profiles need the program built with tcmalloc\n");
#else
    // A heap sample from tcmalloc, in the text form the pprof tool reads.
    EXPECT_TRUE(heap.starts_with("200 heap profile: ")) << heap.substr(0, 300);
    std::string index = Ask(mgmt, "/debug/pprof/");
    EXPECT_NE(index.find("heap"), std::string::npos) << index.substr(0, 300);
#endif
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace helmix::testing
