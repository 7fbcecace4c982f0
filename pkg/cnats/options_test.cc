#include "pkg/cnats/options.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/cnats/cnats.h"
#include "pkg/cnats/common_test.h"
#include "tests/testing/nats_server.h"

namespace helmix::cnats {
namespace {

TEST(HidePasswordTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"nats://user:secret@host:4222", "nats://user:[hidden]@host:4222"},
      {"nats://host:4222", "nats://host:4222"},
      {"localhost:4222", "localhost:4222"},
      {"", ""},
      {"nats://a:p1@h1:4222,nats://b:p2@h2:4222",
       "nats://a:[hidden]@h1:4222,nats://b:[hidden]@h2:4222"},
      // Another scheme, or only a token: everything from the first colon to "@" is hidden.
      {"tls://user:secret@host:4222", "tls:[hidden]@host:4222"},
      {"nats://token@host:4222", "nats:[hidden]@host:4222"},
      {"nats://host:4222,", "nats://host:4222"},
      {"nats://u:p@h:1,,", "nats://u:[hidden]@h:1"},
      // A password holding "@": the first "@" ends the match.
      {"nats://u:p@ss@h:4222", "nats://u:[hidden]@ss@h:4222"},
      // Error texts that carry an address.
      {"dial nats://u:p@h:4222 failed", "dial nats:[hidden]@h:4222 failed"},
      // "." does not match a newline.
      {"a:b\nc@d", "a:b\nc@d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HidePassword(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace helmix::cnats

namespace helmix::cnats {
namespace {

using testing::NatsServer;

Result<ConnectOptions> Opts(const std::string& ca = "", const std::string& cert = "",
                            const std::string& key = "", const std::string& token = "",
                            bool insecure = false) {
  return ClientOpts(5 * kSecond, kSecond / 10, 2 * kSecond, ca, cert, key, token, "router-t",
                    insecure, 2);
}

TEST(ClientOptsTest, DurationChecks) {
  struct Case {
    std::chrono::nanoseconds timeout, wait, ping;
    std::string want;  // empty: accepted
  };
  constexpr std::chrono::nanoseconds kZero{0}, kOne{1};
  const Case cases[] = {
      {kSecond, kZero, kZero, "time between reconnects cannot be 0"},
      {kSecond, kSecond, kZero, "ping interval cannot be 0"},
      {kZero, kSecond, kSecond, "connect timeout cannot be 0"},
      {kSecond, -kOne, kSecond, "time between reconnects cannot be negative"},
      {kSecond, kSecond, -kSecond, "ping interval cannot be negative"},
      {kOne, kOne, kOne, ""},  // sub-millisecond durations round up, never to 0
  };
  for (const Case& c : cases) {
    auto o = ClientOpts(c.timeout, c.wait, c.ping, "", "", "", "", "router-x", false, 2);
    EXPECT_EQ(o.ok() ? std::string() : o.error().Text(), c.want);
    if (o.ok()) {
      EXPECT_TRUE(o->Build().ok());
    }
  }
  const std::string name = ConnectionName("router-x");
  EXPECT_TRUE(RE2::FullMatch(name, "router-x-[^-]+-" + std::to_string(getpid()))) << name;
}

TEST(ConnectTest, TokenAuth) {
  auto server = NatsServer::Start({.args = {"--auth", "s3cret"}});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::string url = (*server)->URL();
  auto good = Connect(url, Opts("", "", "", "s3cret").value());
  ASSERT_TRUE(good.ok()) << good.error().Text();
  EXPECT_TRUE((*good)->IsConnected());
  (*good)->Close();
  EXPECT_FALSE(Connect(url, Opts("", "", "", "wrong").value()).ok());
  // A token in the address.
  auto in_url =
      Connect("nats://s3cret@127.0.0.1:" + std::to_string((*server)->Port()), Opts().value());
  ASSERT_TRUE(in_url.ok()) << in_url.error().Text();
  (*in_url)->Close();
}

TEST(ConnectTest, UserAndPasswordInAddress) {
  const std::string password = "p@ss:w/rd%";
  auto server = NatsServer::Start({.args = {"--user", "bob", "--pass", password}});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::string hostport = "127.0.0.1:" + std::to_string((*server)->Port());
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"nats://bob:p%40ss%3Aw%2Frd%25@" + hostport,
       true},                                        // percent-encoded, as Go clients take it
      {"bob:p%40ss%3Aw%2Frd%25@" + hostport, true},  // without a scheme
      {"nats://bob:wrong@" + hostport, false},
      {"nats://" + hostport, false},
  };
  for (const Case& c : cases) {
    Log().Drain();
    Log().Take();
    auto nc = Connect(c.url, Opts().value());
    EXPECT_EQ(nc.ok(), c.ok) << c.url << (nc.ok() ? "" : nc.error().Text());
    if (nc.ok()) {
      // The connected address is logged without the password.
      auto line = Log().WaitFor("Connected to NATS: ");
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(line->find("p%40"), std::string::npos) << *line;
      EXPECT_EQ(line->find("p@ss"), std::string::npos) << *line;
      (*nc)->Close();
    } else {
      EXPECT_EQ(nc.error().Text().find("p@ss"), std::string::npos);
    }
  }
}

// Makes a CA, a server certificate for 127.0.0.1 and a client certificate with openssl.
bool MakeCertificates(const std::string& dir) {
  const std::string script =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca"
      " -keyout ca.key -out ca.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key"
      " -out server.csr"
      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -extfile san.ext -out server.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=client -keyout client.key"
      " -out client.csr"
      " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
      " -out client.pem"
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca"
      " -keyout other.key -out other.pem";
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

TEST(ConnectTest, TLS) {
  auto server = NatsServer::Start();  // only for its directory
  ASSERT_TRUE(server.ok());
  const std::string dir = (*server)->Dir();
  ASSERT_TRUE(MakeCertificates(dir));
  auto tls =
      NatsServer::Start({.args = {"--tlsverify", "--tlscert", dir + "/server.pem", "--tlskey",
                                  dir + "/server.key", "--tlscacert", dir + "/ca.pem"}});
  ASSERT_TRUE(tls.ok()) << tls.error().Text();
  const std::string url = "nats://127.0.0.1:" + std::to_string((*tls)->Port());
  struct Case {
    std::string name, ca, cert, key;
    bool insecure, ok;
    std::string error;  // part of the connect error
  };
  const Case cases[] = {
      {"ca and client pair", dir + "/ca.pem", dir + "/client.pem", dir + "/client.key", false, true,
       ""},
      {"no client certificate", dir + "/ca.pem", "", "", false, false, ""},
      {"certificate without its key is ignored", dir + "/ca.pem", dir + "/client.pem", "", false,
       false, ""},
      {"wrong CA", dir + "/other.pem", dir + "/client.pem", dir + "/client.key", false, false,
       "SSL handshake error"},
      {"wrong CA but insecure", dir + "/other.pem", dir + "/client.pem", dir + "/client.key", true,
       true, ""},
      {"unreadable CA", dir + "/missing.pem", dir + "/client.pem", dir + "/client.key", false,
       false, "Error loading trusted certificates"},
  };
  for (const Case& c : cases) {
    auto opts = Opts(c.ca, c.cert, c.key, "", c.insecure);
    ASSERT_TRUE(opts.ok());
    auto nc = Connect(url, opts.value());
    EXPECT_EQ(nc.ok(), c.ok) << c.name << ": " << (nc.ok() ? "" : nc.error().Text());
    if (nc.ok()) {
      EXPECT_TRUE((*nc)->IsConnected());
      (*nc)->Close();
    } else {
      EXPECT_TRUE(nc.error().Text().starts_with(c.error)) << nc.error().Text();
    }
  }
}

TEST(ConnectTest, DisconnectAndReconnect) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto nc = Connect((*server)->URL(), Opts().value());
  ASSERT_TRUE(nc.ok()) << nc.error().Text();
  Log().Drain();
  Log().Take();
  (*server)->Stop();
  EXPECT_TRUE(Log().WaitFor("Disconnected from NATS: ").has_value());
  ASSERT_TRUE((*server)->Restart().ok());
  auto line = Log().WaitFor("Reconnected to NATS: ");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find((*server)->URL()), std::string::npos) << *line;
  EXPECT_TRUE((*nc)->IsConnected());
  EXPECT_EQ((*nc)->Stats().Reconnects, 1u);
  (*nc)->Close();
  EXPECT_TRUE(Log().WaitFor("Closed connection to NATS: ").has_value());
}

// A frozen server (SIGSTOP) still has its connections accepted by the kernel but never says
// INFO: each reconnect attempt then holds the client's connection lock for a whole connect
// time-out. The connection state answers at once all the same: disconnected, then connected
// again once the server goes on.
TEST(ConnectTest, ConnectionStateAnswersAtOnceWhileTheServerIsFrozen) {
  auto server = NatsServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  constexpr auto kConnectTimeout = std::chrono::seconds(10);
  auto opts =
      ClientOpts(kConnectTimeout, kSecond / 20, kSecond / 10, "", "", "", "", "router-t", false, 1);
  ASSERT_TRUE(opts.ok());
  auto nc = Connect((*server)->URL(), *opts);
  ASSERT_TRUE(nc.ok()) << nc.error().Text();
  Log().Drain();
  Log().Take();
  ASSERT_TRUE((*server)->Pause().ok());
  // Stale pings end the connection within a few ping intervals; ask until it says so, and
  // past that for longer than a reconnect wait, so that the asking meets an attempt.
  std::chrono::steady_clock::duration slowest{};
  std::optional<std::chrono::steady_clock::time_point> down_since;
  const auto until = std::chrono::steady_clock::now() + kConnectTimeout;
  while (std::chrono::steady_clock::now() < until) {
    const auto before = std::chrono::steady_clock::now();
    const bool connected = (*nc)->IsConnected();
    const auto after = std::chrono::steady_clock::now();
    slowest = std::max(slowest, after - before);
    if (connected) {
      down_since.reset();
    } else if (!down_since) {
      down_since = after;
    } else if (after - *down_since > std::chrono::seconds(1)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(down_since.has_value());
  EXPECT_LT(slowest, kConnectTimeout / 4)
      << "IsConnected waited "
      << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  ASSERT_TRUE((*server)->Resume().ok());
  ASSERT_TRUE(Log().WaitFor("Reconnected to NATS: ").has_value());
  EXPECT_TRUE((*nc)->IsConnected());
  (*nc)->Close();
  EXPECT_FALSE((*nc)->IsConnected());
}

TEST(ConnectTest, PermissionViolationReachesAsyncErrorHandler) {
  auto server = NatsServer::Start({.config = R"(
authorization {
  users = [
    {user: "r", password: "pw", permissions: {publish: {deny: ["forbidden.>"]}}}
  ]
}
)"});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto nc = Connect("nats://r:pw@127.0.0.1:" + std::to_string((*server)->Port()), Opts().value());
  ASSERT_TRUE(nc.ok()) << nc.error().Text();
  Log().Drain();
  Log().Take();
  ASSERT_TRUE((*nc)->Publish("forbidden.x", std::string("x")).ok());
  auto line = Log().WaitFor("NATS async error on subject ");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("NATS async error on subject  "), std::string::npos) << *line;
  EXPECT_NE(line->find("forbidden.x"), std::string::npos) << *line;
  EXPECT_TRUE((*nc)->IsConnected());
  (*nc)->Close();
}

}  // namespace
}  // namespace helmix::cnats
