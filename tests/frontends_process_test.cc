// corvane-router as a process behind a real PowerDNS: the DNS backend and the HTTP redirector
// answer through the listeners of the running binary (no configuration deployed yet, so only
// the router's own name is known).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/testing/nats_server.h"
#include "tests/testing/pdns.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/router_process.h"

namespace helmix::testing {
namespace {

TEST(FrontEndsProcessTest, AnswersDNSThroughPowerDNSAndHTTP) {
  char tmpl[] = "/tmp/helmix-fe-proc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::filesystem::permissions(dir, std::filesystem::perms::all);  // a dropped user writes it
  int httpPort = FreePort();
  int dnsPort = FreePort();
  std::vector<std::string> args = {"-base-dir",         dir,
                                   "-http-host",        "127.0.0.1",
                                   "-http-port",        std::to_string(httpPort),
                                   "-dns-host",         "127.0.0.1",
                                   "-dns-port",         std::to_string(dnsPort),
                                   "-dns-routing",      "-ns",
                                   "router.test.",      "-nats-server",
                                   "nats://127.0.0.1:1"};
  if (getuid() == 0) {
    args.insert(args.end(), {"-user", "nobody", "-group", "nogroup"});
  }
  RouterProcess router(args);
  // The listeners are up once the DNS port answers (polled; the test does not depend on the
  // start-up log lines).
  bool up = false;
  for (int i = 0; i < 400 && !up; i++) {
    up = RawHTTP(dnsPort, PostRequest("/dns", "{}")).ok();
    if (!up) {
      usleep(50000);
    }
  }
  ASSERT_TRUE(up) << router.Output();

  PowerDNS::Options po;
  po.remoteURL = "http://127.0.0.1:" + std::to_string(dnsPort) + "/dns";
  auto pdns = PowerDNS::Start(po);
  ASSERT_TRUE(pdns.ok()) << pdns.error().Text();
  auto ns = Dig((*pdns)->Port(), {"+short", "router.test", "NS"});
  ASSERT_TRUE(ns.ok()) << ns.error().Text();
  EXPECT_EQ(*ns, "router.test.\n") << (*pdns)->Log();
  auto soa = Dig((*pdns)->Port(), {"+short", "router.test", "SOA"});
  ASSERT_TRUE(soa.ok());
  EXPECT_TRUE(soa->starts_with("router.test. hostmaster.corvane-helmix.invalid. ")) << *soa;
  auto none = Dig((*pdns)->Port(), {"unknown.test", "A"});
  ASSERT_TRUE(none.ok());
  EXPECT_NE(none->find("status: REFUSED"), std::string::npos) << *none;

  auto r =
      RawHTTP(httpPort, GetRequest("/x", {"Host: www.example.com:" + std::to_string(httpPort)}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "FQDN www.example.com not known.\n");
  EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");

  (*pdns)->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace helmix::testing
