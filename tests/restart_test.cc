// corvane-router killed with SIGKILL after a deployment and started again while the bus is
// down: it serves the stored configuration over HTTP at once, takes its UID back from disk,
// and once the bus is back a different UID from Quorvex locks it and it refuses pushes, until
// it is started again. State
// files replaced by symbolic links are neither read through nor written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/file/file.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_quorvex.h"
#include "tests/testing/nats_server.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/router_process.h"
#include "tests/testing/router_rig.h"

namespace helmix::testing {
namespace {

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/helmix-restart-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Started as root the router runs as nobody, which creates its directory below this one.
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    auto s = NatsServer::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    nats_ = std::move(s.value());
    token_ = NewPrivateToken(7);
    httpPort_ = FreePort();
  }
  void TearDown() override {
    router_.reset();
    quorvex_.reset();
    nats_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Connect() {
    auto q = FakeQuorvex::Connect(nats_->URL());
    ASSERT_TRUE(q.ok()) << q.error().Text();
    quorvex_ = std::move(q.value());
    quorvex_->TrustToken(busName_, token_);
  }

  void StartRouter() {
    std::vector<std::string> args = {"-base-dir=" + dir_,
                                     "-router-name=r1",
                                     "-nats-server=" + nats_->URL(),
                                     "-private-token=" + token_,
                                     "-hb-rate=200ms",
                                     "-http-host=127.0.0.1",
                                     "-http-port=" + std::to_string(httpPort_),
                                     "-log=debug"};
    AppendUnprivileged(args);
    router_ = std::make_unique<RouterProcess>(args);
  }

  // The redirect for www.example.com, polled until the listener answers.
  Result<RawReply> Redirect() {
    Result<RawReply> r = Error("no answer");
    WaitUntil([&] {
      r = RawHTTP(httpPort_, GetRequest("/p", {"Host: www.example.com"}));
      return r.ok();
    });
    return r;
  }

  std::string dir_;
  std::unique_ptr<NatsServer> nats_;
  std::unique_ptr<FakeQuorvex> quorvex_;
  std::unique_ptr<RouterProcess> router_;
  std::string token_;
  std::string busName_ = "7-r1";
  int httpPort_ = 0;
};

TEST_F(Restart, KilledRouterServesItsStoredConfigurationBeforeTheBusAndLocksOnAnotherUID) {
  FakeCacheNode node;
  Connect();
  StartRouter();
  ASSERT_TRUE(quorvex_->WaitForHeartbeat([](const auto&) { return true; }).has_value())
      << router_->Output();
  ASSERT_TRUE(quorvex_->SetUID(busName_, kRigUID).ok());
  ds::RoutingConfig c = RigConfig("stored-1", {1}, {{1, {"www.example.com"}, {1}}},
                                  [&](int64_t) { return node.BaseURL() + "/"; });
  ds::HealthCheck& hc = c.RoutingSets[0].Rule.HealthCheck;
  hc.HealthCheckPath = "/health";
  hc.HealthCheckStartHealthy = true;
  ASSERT_TRUE(quorvex_->Deploy(busName_, c).ok());
  ASSERT_TRUE(quorvex_
                  ->WaitForHeartbeat([](const FakeQuorvex::Heartbeat& h) {
                    return h.hb.SHA == "stored-1" && h.hb.UID == kRigUID;
                  })
                  .has_value())
      << router_->Output();
  const std::string want = node.BaseURL() + "/www.example.com/p";
  auto r = Redirect();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Header("Location"), want);

  // The state files: the UID's exact bytes, the manifest not readable by others. The manifest
  // is written after the swap, which a heartbeat may report first.
  EXPECT_EQ(file::ReadAll(dir_ + "/r1/router.uid", 1024).value_or(""), kRigUID);
  struct stat st {};
  ASSERT_TRUE(
      WaitUntil([&] { return stat((dir_ + "/r1/routing_manifest.json").c_str(), &st) == 0; }));
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // SIGKILL (the process object's end), the bus goes down, the router starts again.
  router_.reset();
  quorvex_.reset();
  nats_->Stop();
  StartRouter();
  ASSERT_TRUE(router_->WaitFor("Loaded routing rules from manifest: 1")) << router_->Output();
  r = Redirect();
  ASSERT_TRUE(r.ok()) << r.error().Text() << router_->Output();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), want);
  EXPECT_EQ(router_->Output().find("version check passed"), std::string::npos);

  // The bus is back: the router reports the stored configuration and the UID from disk.
  ASSERT_TRUE(nats_->Restart().ok());
  Connect();
  ASSERT_TRUE(quorvex_
                  ->WaitForHeartbeat(
                      [](const FakeQuorvex::Heartbeat& h) {
                        return h.hb.SHA == "stored-1" && h.hb.UID == kRigUID &&
                               h.hb.State == ds::NodeState::Running && h.signatureValid;
                      },
                      std::chrono::seconds(60))
                  .has_value())
      << router_->Output();

  // Another UID locks it: pushes are refused, deployments do not happen, the old UID stays.
  ASSERT_TRUE(quorvex_->SetUID(busName_, "uid-other").ok());
  ASSERT_TRUE(quorvex_
                  ->WaitForHeartbeat([](const FakeQuorvex::Heartbeat& h) {
                    return h.hb.State == ds::NodeState::Locked;
                  })
                  .has_value())
      << router_->Output();
  ds::Config cfg;
  cfg.Flag = "hb-rate";
  cfg.Override = "1s";
  cfg.DataType = "time.duration";
  cfg.HasOverride = true;
  cfg.Type = "router";
  auto resp = quorvex_->Configure(busName_, {cfg});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->ErrorMsg, "router is locked");
  ds::RoutingConfig next = RigConfig("stored-2", {1}, {{1, {"other.example.com"}, {1}}},
                                     [&](int64_t) { return node.BaseURL() + "/"; });
  ASSERT_TRUE(quorvex_->Deploy(busName_, next).ok());
  EXPECT_TRUE(router_->WaitFor("router is not in state running(Locked)")) << router_->Output();
  auto hb = quorvex_->WaitForHeartbeat([](const FakeQuorvex::Heartbeat& h) {
    return h.hb.State == ds::NodeState::Locked && h.hb.SHA == "stored-1";
  });
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(hb->hb.UID, kRigUID);
  EXPECT_EQ(file::ReadAll(dir_ + "/r1/router.uid", 1024).value_or(""), kRigUID);
  r = Redirect();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Header("Location"), want);

  // A lock lasts as long as the process: started again with router.uid in place, the router
  // is Running with the UID from disk and takes the next deployment that carries it.
  router_.reset();
  quorvex_.reset();
  Connect();  // counts heartbeats from here
  StartRouter();
  ASSERT_TRUE(quorvex_
                  ->WaitForHeartbeat([](const FakeQuorvex::Heartbeat& h) {
                    return h.hb.State == ds::NodeState::Running && h.hb.UID == kRigUID &&
                           h.hb.SHA == "stored-1";
                  })
                  .has_value())
      << router_->Output();
  ASSERT_TRUE(quorvex_->Deploy(busName_, next).ok());
  ASSERT_TRUE(quorvex_
                  ->WaitForHeartbeat([](const FakeQuorvex::Heartbeat& h) {
                    return h.hb.State == ds::NodeState::Running && h.hb.SHA == "stored-2";
                  })
                  .has_value())
      << router_->Output();
}

// Links planted in the router's directory under the names of its state files, pointing at other
// files: the router reads none of them (a clear error each) and replaces each link with its own
// file when it writes, leaving the files they pointed at as they were, content and mode.
TEST_F(Restart, PlantedLinksAreReplacedNeverReadOrWrittenThrough) {
  const std::string own = dir_ + "/r1";
  const std::string other = dir_ + "/other";
  ASSERT_EQ(mkdir(own.c_str(), 0770), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0770), 0);
  const std::vector<std::string> names = {"routing_manifest.json", "router.uid", "override.json"};
  std::vector<std::string> targets;
  for (const std::string& n : names) {
    std::string target = other + '/';
    target += n;
    ASSERT_TRUE(file::createFrom(target, std::string_view("[]"), 0664).ok());
    ASSERT_EQ(chmod(target.c_str(), 0664), 0);
    std::string link = own + '/';
    link += n;
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    targets.push_back(target);
  }
  // Writable by the router's user, so only the router's care keeps them intact.
  std::vector<std::string> give = {own, other};
  give.insert(give.end(), targets.begin(), targets.end());
  ASSERT_TRUE(GiveToRouterUser(give));

  FakeCacheNode node;
  Connect();
  StartRouter();
  for (const std::string& n : names) {
    std::string refused = own + '/';
    refused.append(n).append(": a symbolic link, not followed");
    EXPECT_TRUE(router_->WaitFor(refused)) << n << router_->Output();
  }
  ASSERT_TRUE(quorvex_->WaitForHeartbeat([](const auto&) { return true; }).has_value())
      << router_->Output();
  ASSERT_TRUE(quorvex_->SetUID(busName_, kRigUID).ok());
  ds::RoutingConfig c = RigConfig("planted-1", {1}, {{1, {"www.example.com"}, {1}}},
                                  [&](int64_t) { return node.BaseURL() + "/"; });
  ASSERT_TRUE(quorvex_->Deploy(busName_, c).ok());
  ASSERT_TRUE(quorvex_
                  ->WaitForHeartbeat([](const FakeQuorvex::Heartbeat& h) {
                    return h.hb.SHA == "planted-1" && h.hb.UID == kRigUID;
                  })
                  .has_value())
      << router_->Output();
  ds::Config cfg;
  cfg.Flag = "hb-rate";
  cfg.Override = "300ms";
  cfg.DataType = "time.duration";
  cfg.HasOverride = true;
  cfg.Type = "router";
  auto resp = quorvex_->Configure(busName_, {cfg});
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->ErrorMsg, "");

  // The manifest is written after the swap, which a heartbeat may report first.
  EXPECT_TRUE(WaitUntil([&] {
    struct stat st {};
    return lstat((own + "/routing_manifest.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(file::ReadAll(targets[i], 1024).value_or("gone"), "[]");
    struct stat st {};
    ASSERT_EQ(stat(targets[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    ASSERT_EQ(lstat((own + "/" + names[i]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  EXPECT_EQ(file::ReadAll(own + "/router.uid", 1024).value_or(""), kRigUID);
}

}  // namespace
}  // namespace helmix::testing
