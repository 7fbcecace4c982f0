// The router's command line as an operator meets it: the built binary run as a process, its
// exit status and what it writes to standard output and standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/router_process.h"

namespace {

using helmix::testing::Outcome;
using helmix::testing::RunRouter;
std::string Binary() { return helmix::testing::RouterBinary(); }

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// A TCP socket bound to a free loopback port (written to `port`), or -1.
int BoundLoopbackSocket(std::string& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  port = std::to_string(ntohs(sa.sin_port));
  return fd;
}

TEST(RouterCommandLine, ExitStatusAndOutputs) {
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out_first;  // first line of standard output
    std::string err_first;  // first line of standard error
    bool usage;             // the usage text follows on standard error
  };
  std::vector<Row> rows = {
      {"version", {"-version"}, {}, 0, "Version:  7.6.0", "", false},
      {"version with two dashes", {"--version"}, {}, 0, "Version:  7.6.0", "", false},
      {"bool given false",
       {"-version=false", "--generate-config=true"},
       {},
       0,
       "# Arguments that supports override via API will have highest precedence,",
       "",
       false},
      {"unknown flag",
       {"-nope", "-version"},
       {},
       2,
       "",
       "flag provided but not defined: -nope",
       true},
      {"flag without its value",
       {"-version", "-hb-rate"},
       {},
       2,
       "",
       "flag needs an argument: -hb-rate",
       true},
      {"value that does not parse",
       {"-dns-port", "eighty"},
       {},
       2,
       "",
       "invalid value \"eighty\" for flag -dns-port: parse error",
       true},
      {"help", {"-h"}, {}, 0, "", "Usage of " + Binary() + ":", false},
      {"help with two dashes", {"--help"}, {}, 0, "", "Usage of " + Binary() + ":", false},
      {"value as the next argument",
       {"-log", "error", "-version"},
       {},
       0,
       "Version:  7.6.0",
       "",
       false},
      {"check refuses a level",
       {"-log=verbose", "-version"},
       {},
       1,
       "",
       "\"verbose\" is not a valid logging level (error,warning,info,debug,quiet).",
       false},
      {"empty required value",
       {"-nats-server=", "-version"},
       {},
       1,
       "",
       "Missing parameter: nats-server ()",
       false},
      {"removed option",
       {"-accounting", "on", "-version"},
       {},
       0,
       "WARNING: The flag \"-accounting\" has been DEPRECATED and is no longer used.",
       "",
       false},
      {"environment value that does not parse",
       {"-version"},
       {{"CORVANE_HELMIX_HB_RATE", "fast"}},
       1,
       "",
       "WARNING: invalid value \"fast\" for option \"hb-rate\" from environment (parse error), "
       "using \"0s\"",
       false},
      {"flags end at \"--\"",
       {"-log=info", "--", "-version"},
       {{"CORVANE_HELMIX_USER", "root"}, {"CORVANE_HELMIX_GROUP", "root"}},
       1,
       "",
       "failed to drop privileges, cannot use root(0) as user",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Outcome run = RunRouter(r.args, r.env);
    EXPECT_EQ(run.status, r.status);
    EXPECT_EQ(FirstLine(run.out), r.out_first);
    EXPECT_EQ(FirstLine(run.err), r.err_first);
    bool has_usage = run.err.find("\n  -hb-rate duration\n") != std::string::npos;
    EXPECT_EQ(has_usage, r.usage || r.err_first.rfind("Usage of", 0) == 0);
  }
}

TEST(RouterCommandLine, VersionPrintsTwoLines) {
  Outcome run = RunRouter({"-version"});
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(run.out.rfind("Version:  7.6.0\nRevision: ", 0), 0u) << run.out;
  std::string rev = run.out.substr(std::string("Version:  7.6.0\nRevision: ").size());
  ASSERT_FALSE(rev.empty());
  EXPECT_EQ(rev.back(), '\n');
  EXPECT_EQ(rev.find('\n'), rev.size() - 1);
  EXPECT_TRUE(run.err.empty());
}

TEST(RouterCommandLine, GeneratedConfigurationFeedsBack) {
  Outcome first = RunRouter({"-generate-config", "-router-name=edge-1", "-ns=ns1.example.net",
                             "-hb-rate=90s", "-latitude=51.5", "-tags=EU,Storage"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("\nrouter-name = edge-1\n"), std::string::npos);
  EXPECT_NE(first.out.find("\nsoa-master-ns = ns1.example.net\n"), std::string::npos);
  char tmpl[] = "/tmp/options_cli_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/router.ini";
  std::ofstream(path) << first.out;
  Outcome again = RunRouter({"-config", path, "-generate-config"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, first.out);
  std::system(("rm -rf " + dir).c_str());
}

TEST(RouterCommandLine, RootDropsToTheConfiguredUser) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  Outcome unknown = RunRouter({"-user=no-such-user-x1", "-group=nogroup"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(FirstLine(unknown.err),
            "failed to get uid:guid, user: unknown user no-such-user-x1,exit status 2");
  if (!helmix::testing::ReachableByOthers(Binary())) {
    GTEST_SKIP() << "the router binary is not reachable for other users";
  }
  // The child runs as nobody with the same arguments and goes on as the router: the HTTP port,
  // held here, ends it at its listener with status 1, which the parent passes on.
  std::string port;
  int held = BoundLoopbackSocket(port);
  ASSERT_GE(held, 0);
  ASSERT_EQ(listen(held, 1), 0);
  // The router's directory must be the dropped user's to write.
  std::string base = ::testing::TempDir() + "/cli-base.XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  chmod(base.c_str(), 0777);
  Outcome drop =
      RunRouter({"-user=nobody", "-group=nogroup", "-https-routing",
                 "-cert=/nonexistent/server.crt", "-http-port=" + port, "-base-dir=" + base});
  std::system(("rm -rf " + base).c_str());
  close(held);
  EXPECT_EQ(drop.status, 1) << drop.err;
  EXPECT_NE(drop.out.find("HTTP Router init failed, listen tcp localhost:" + port +
                          ": bind: Address already in use"),
            std::string::npos)
      << drop.out;
}

// A root start as the service unit makes it: the INI file only root may read (it holds the
// private token) is served by the unprivileged child; the serving process carries the program's
// name; and a stop signal to the parent is a normal stop, not a failed privilege drop.
TEST(RouterCommandLine, RootStartServesItsConfigAndStopsAsStopped) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  if (!helmix::testing::ReachableByOthers(Binary())) {
    GTEST_SKIP() << "the router binary is not reachable for other users";
  }
  std::string port;
  int probe = BoundLoopbackSocket(port);  // a free port for the router to take
  ASSERT_GE(probe, 0);
  close(probe);
  std::string base = ::testing::TempDir() + "/cli-root.XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  chmod(base.c_str(), 0777);
  std::string ini = base + "/router.ini";
  std::ofstream(ini) << "[router]\nlog = info\nhttp-port = " << port << "\nbase-dir = " << base
                     << "\nrouter-name = root-start\n";
  ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
  {
    helmix::testing::RouterProcess router({"-config", ini, "-user=nobody", "-group=nogroup"});
    ASSERT_TRUE(router.WaitFor("Starting request router (HTTP): localhost " + port,
                               std::chrono::seconds(30)))
        << router.Output();
    std::string children;
    std::string pid = std::to_string(router.Pid());
    std::ifstream("/proc/" + pid + "/task/" + pid + "/children") >> children;
    ASSERT_FALSE(children.empty());
    std::string comm;
    std::ifstream("/proc/" + children + "/comm") >> comm;
    EXPECT_EQ(comm, "corvane-router");
    ASSERT_EQ(kill(router.Pid(), SIGTERM), 0);
    router.Wait();
    EXPECT_EQ(router.TermSignal(), SIGTERM) << router.Output();
    EXPECT_EQ(router.Output().find("failed to drop privileges"), std::string::npos)
        << router.Output();
  }
  std::system(("rm -rf " + base).c_str());
}

}  // namespace
