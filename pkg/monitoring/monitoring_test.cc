/*
 * Tests the management server over real connections on a loopback port that the system picks. The
 * fixture fills a Management record with two fixed checks and one endpoint, then starts it with
 * Running::Start. The tests cover routing, check results and status codes, and how unknown check
 * names are logged, including a flood of them. They also cover the profiling routes with a
 * command-line masker, and argument masking on its own.
 */
#include "pkg/monitoring/monitoring.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "pkg/cdebug/pprof.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/raw_http.h"

namespace helmix::monitoring {
namespace {

using helmix::testing::RawReply;

// One request on a fresh connection; an empty answer when it fails.
RawReply Do(uint16_t port, const std::string& method, const std::string& target) {
  // A failed fetch gives a default reply, so the failure shows up as a status or body mismatch
  // instead of an exception.
  return helmix::testing::Fetch(port, method, target).value_or(RawReply{});
}

class ManagementTest : public ::testing::Test {
 protected:
  void Start(bool pprof) {
    m_.Pprof = pprof;
    // Two checks with fixed outcomes, one passing and one failing.
    m_.Checks["always"] = [](const httpserver::Request&) { return true; };
    m_.Checks["never"] = [](const httpserver::Request&) { return false; };
    m_.Endpoints["GET /live"] = [](httpserver::Exchange& ex) { ex.Res().SetStatus(200); };
    // Port 0 lets the system pick a free port, read back through Port(); there is no TLS and no
    // fatal callback.
    auto r = Running::Start(m_, "127.0.0.1:0", nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    running_ = std::move(*r);
  }
  // m_ is declared before running_, so running_ is destroyed first. This matters because the
  // health route captures a pointer to m_.
  Management m_;
  std::unique_ptr<Running> running_;
};

TEST_F(ManagementTest, RoutesAndChecks) {
  Start(false);
  helmix::testing::LogCapture& logs = helmix::testing::LogCapture::Get();
  logs.Take();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // HEAD answers with the GET status and no body. POST to a GET route gives 405. The profiling
  // index is 404 because Pprof is off here.
  const Case cases[] = {
      {"GET", "/healthy", 200, "{}"},
      {"GET", "/healthy?check=", 200, "{}"},
      {"GET", "/healthy?check=always", 200, R"({"always":true})"},
      {"GET", "/healthy?check=always,never", 503, R"({"always":true,"never":false})"},
      {"GET", "/healthy?check=always,bogus", 200, R"({"always":true})"},
      {"HEAD", "/healthy", 200, ""},
      {"GET", "/live", 200, ""},
      {"HEAD", "/live", 200, ""},
      {"POST", "/live", 405, "Method Not Allowed\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/debug/pprof/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    RawReply r = Do(running_->Port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  // The 405 answer lists the methods the route accepts.
  RawReply r = Do(running_->Port(), "POST", "/live");
  EXPECT_EQ(r.Header("Allow"), "GET, HEAD");
  // An unknown check is logged quoted, so a crafted name cannot start a line of its own.
  r = Do(running_->Port(), "GET", "/healthy?check=bad%0Aname");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(logs.WaitFor(R"(requested check not found: "bad\nname" available: always,never)")
                  .has_value());
  // A thousand unknown names: one warning, the names cut.
  std::string many = "/healthy?check=always";
  for (int i = 0; i < 1000; i++) {
    many += ",unknown" + std::to_string(i);
  }
  // Drops earlier lines, so only this request's warnings are counted.
  logs.Take();
  r = Do(running_->Port(), "GET", many);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"always":true})");
  // Once this marker's warning appears, the earlier request's warning is already captured.
  r = Do(running_->Port(), "GET", "/healthy?check=marker");  // logged after the one above
  ASSERT_TRUE(logs.WaitFor(R"(requested check not found: "marker")").has_value());
  std::vector<std::string> lines = logs.Take();
  std::size_t warnings = 0;
  for (const std::string& line : lines) {
    if (line.find("requested check not found: \"unknown0,unknown1,") != std::string::npos) {
      warnings++;
      // The names are cut to 200 characters, so the prefix, quotes and known list keep the line
      // well under 400.
      EXPECT_LT(line.size(), 400u) << line;
    }
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(ManagementTest, ProfilingRoutes) {
  // Hides values of "private-token", treats "dns-routing" as a flag taking no value, and rewrites
  // one bus URL's password. It must be set before the server starts.
  cdebug::SetCmdlineMasker([](std::vector<std::string> argv) {
    return cdebug::MaskArguments(
        std::move(argv), [](std::string_view n) { return n == "private-token"; },
        [](std::string_view n) { return n == "dns-routing"; },
        [](std::string_view t) {
          return std::string(t) == "nats://u:p@h" ? "nats://u:[hidden]@h" : std::string(t);
        });
  });
  Start(true);
  RawReply r = Do(running_->Port(), "GET", "/debug/pprof/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("profile"), std::string::npos);
  // These profile kinds answer 501, an unknown one 404, and a non-numeric seconds value 400.
  EXPECT_EQ(Do(running_->Port(), "GET", "/debug/pprof/trace").status, 501);
  EXPECT_EQ(Do(running_->Port(), "GET", "/debug/pprof/goroutine").status, 501);
  EXPECT_EQ(Do(running_->Port(), "GET", "/debug/pprof/nonesuch").status, 404);
  EXPECT_EQ(Do(running_->Port(), "GET", "/debug/pprof/profile?seconds=x").status, 400);
  r = Do(running_->Port(), "GET", "/debug/pprof/cmdline");
  EXPECT_EQ(r.status, 200);
  // The cmdline route shows the test's own program name.
  EXPECT_NE(r.body.find("monitoring_test"), std::string::npos);
  r = Do(running_->Port(), "GET", "/debug/pprof/symbol");
  EXPECT_EQ(r.body.substr(0, 15), "num_symbols: 1\n");

  // A CPU profile over HTTP that the pprof tool reads.
  r = Do(running_->Port(), "GET", "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_GT(r.body.size(), 0u);
  std::string path = ::testing::TempDir() + "/cpu.prof";
  std::ofstream(path, std::ios::binary) << r.body;
  // Only where google-pprof is installed, it reads the profile against this process's binary; exit
  // status 0 means it parsed the profile.
  if (::access("/usr/bin/google-pprof", X_OK) == 0) {
    std::string cmd = "/usr/bin/google-pprof --raw /proc/" + std::to_string(::getpid()) + "/exe " +
                      path + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

// "-private-token abc" hides the next argument, and "--nats-token=xyz" hides the part after "=".
// "-dns-routing" is a flag, so "-nats-server" is not taken as its value, and the URL goes through
// the text masker. Nothing after "--" is masked.
TEST(MaskArgumentsTest, HiddenValuesAndBusPasswords) {
  auto hidden = [](std::string_view n) { return n == "private-token" || n == "nats-token"; };
  auto is_bool = [](std::string_view n) { return n == "dns-routing"; };
  auto text = [](std::string_view t) {
    std::string s(t);
    std::size_t p = s.find(":secret@");
    // Replaces the 6 characters of "secret" after the colon with "[hidden]", keeping the "@" and
    // the host.
    return p == std::string::npos ? s : s.replace(p + 1, 6, "[hidden]");
  };
  std::vector<std::string> argv = {"corvane-router",         "-private-token",  "abc",
                                   "--nats-token=xyz",       "-dns-routing",    "-nats-server",
                                   "nats://u:secret@h:4222", "-router-name=r1", "--",
                                   "-private-token"};
  std::vector<std::string> want = {"corvane-router",
                                   "-private-token",
                                   "[hidden]",
                                   "--nats-token=[hidden]",
                                   "-dns-routing",
                                   "-nats-server",
                                   "nats://u:[hidden]@h:4222",
                                   "-router-name=r1",
                                   "--",
                                   "-private-token"};
  EXPECT_EQ(cdebug::MaskArguments(argv, hidden, is_bool, text), want);
}

}  // namespace
}  // namespace helmix::monitoring
