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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/free_port.h"
#include "tests/testing/router_process.h"

namespace {

using helmix::testing::FreePort;
using helmix::testing::Outcome;
using helmix::testing::RouterProcess;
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

// How many lines of `text` contain `needle`.
int LinesWith(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    n += text.substr(at, end - at).find(needle) != std::string::npos ? 1 : 0;
    at = end + 1;
  }
  return n;
}

// A directory the router that a root start drops to nobody may write; removed at the end.
struct BaseDir {
  std::string path = ::testing::TempDir() + "/cli-base.XXXXXX";
  BaseDir() {
    EXPECT_NE(mkdtemp(path.data()), nullptr);
    chmod(path.c_str(), 0777);
  }
  ~BaseDir() { std::system(("rm -rf " + path).c_str()); }
};

bool RootWithReachableBinary(std::string& why) {
  if (getuid() != 0) {
    why = "needs root";
  } else if (!helmix::testing::ReachableByOthers(Binary())) {
    why = "the router binary is not reachable for other users";
  }
  return why.empty();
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
       "WARNING: invalid value \"fast\" for option \"hb-rate\" from environment (parse error), "
       "using \"0s\"",
       "heartbeat rate must be larger than 0s",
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

// A running router writes every log line to standard output, its start-up warnings too: an INI
// file refused, a value that does not parse, a name server without its trailing dot; standard
// error stays empty. With -generate-config standard output is the INI file alone, which reads
// back, and the warnings go to standard error.
TEST(RouterCommandLine, StartUpWarningsGoToStandardOutputWithTheLog) {
  BaseDir dir;
  const std::string missing = dir.path + "/missing.ini";
  const std::map<std::string, std::string> env = {{"CORVANE_HELMIX_REQUEST_LOG", "maybe"}};
  const std::string file_warning = "open " + missing + ": no such file or directory";
  const std::string value_warning =
      "WARNING: invalid value \"maybe\" for option \"request-log\" from environment";
  const std::string ns_warning = "option ns \"ns1.example.com\" has no trailing dot";
  const std::string port = std::to_string(FreePort());
  std::vector<std::string> args = {"-config",
                                   missing,
                                   "-ns",
                                   "ns1.example.com",
                                   "-log=info",
                                   "-http-host=127.0.0.1",
                                   "-http-port=" + port,
                                   "-base-dir=" + dir.path};
  helmix::testing::AppendUnprivileged(args);
  {
    RouterProcess router(args, env, {}, /*split=*/true);
    ASSERT_TRUE(router.WaitFor("Starting request router (HTTP): 127.0.0.1 " + port,
                               std::chrono::seconds(30)))
        << router.Output() << router.Errors();
    ASSERT_TRUE(router.WaitFor(ns_warning, std::chrono::seconds(10))) << router.Output();
    ASSERT_EQ(kill(router.Pid(), SIGTERM), 0);
    router.Wait();
    const std::string out = router.Output();
    for (const std::string& w : {file_warning, value_warning, ns_warning}) {
      EXPECT_EQ(LinesWith(out, w), 1) << w << "\n" << out;
    }
    EXPECT_EQ(router.Errors(), "");
  }
  Outcome gen = RunRouter(
      {"-config", missing, "-accounting", "-ns", "ns1.example.com", "-generate-config"}, env);
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(gen.out.rfind("# Arguments that supports override via API", 0), 0u) << gen.out;
  EXPECT_EQ(gen.out.find("WARNING"), std::string::npos) << gen.out;
  for (const std::string& w :
       {file_warning, value_warning,
        std::string("WARNING: The flag \"-accounting\" has been DEPRECATED")}) {
    EXPECT_EQ(LinesWith(gen.err, w), 1) << w << "\n" << gen.err;
  }
  const std::string ini = dir.path + "/generated.ini";
  std::ofstream(ini) << gen.out;
  Outcome again = RunRouter({"-config", ini, "-generate-config"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_NE(again.out.find("\nrequest-log = false\n"), std::string::npos) << again.out;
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

// The INI file is named by -config or, as -h offers, by CORVANE_HELMIX_CONFIG (the command line
// first); CORVANE_HELMIX_GENERATE_CONFIG=true prints the configuration as -generate-config does.
TEST(RouterCommandLine, TheEnvironmentNamesTheConfigurationFile) {
  BaseDir dir;
  const std::string env_ini = dir.path + "/env.ini", cli_ini = dir.path + "/cli.ini";
  std::ofstream(env_ini) << "[router]\nrouter-name = from-env-file\n";
  std::ofstream(cli_ini) << "[router]\nrouter-name = from-cli-file\n";
  struct Row {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string name;  // the router-name line printed
  } rows[] = {
      {"variable", {"-generate-config"}, {{"CORVANE_HELMIX_CONFIG", env_ini}}, "from-env-file"},
      {"command line first",
       {"-config", cli_ini, "-generate-config"},
       {{"CORVANE_HELMIX_CONFIG", env_ini}},
       "from-cli-file"},
      {"both from the environment",
       {},
       {{"CORVANE_HELMIX_CONFIG", env_ini}, {"CORVANE_HELMIX_GENERATE_CONFIG", "true"}},
       "from-env-file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Outcome run = RunRouter(r.args, r.env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\nrouter-name = " + r.name + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
  Outcome help = RunRouter({"-h"});
  EXPECT_NE(help.err.find("[ENV: CORVANE_HELMIX_CONFIG]"), std::string::npos);
  EXPECT_NE(help.err.find("[ENV: CORVANE_HELMIX_GENERATE_CONFIG]"), std::string::npos);
}

TEST(RouterCommandLine, RootDropsToTheConfiguredUser) {
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  // One status: the process's own, not also getent's.
  Outcome unknown = RunRouter({"-user=no-such-user-x1", "-group=nogroup"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "failed to get uid:guid, user: unknown user no-such-user-x1,not found\n");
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
  // The privileges were dropped; the parent tells how the router ended.
  EXPECT_EQ(LinesWith(drop.err, "router process ended, exit status 1"), 1) << drop.err;
  EXPECT_EQ(drop.err.find("failed to drop privileges"), std::string::npos) << drop.err;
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
  BaseDir dir;
  const std::string& base = dir.path;
  std::string ini = base + "/router.ini";
  // Named on the command line or in the environment, the file is opened by the root parent.
  for (bool by_env : {false, true}) {
    SCOPED_TRACE(by_env ? "CORVANE_HELMIX_CONFIG" : "-config");
    std::string port = std::to_string(FreePort());
    std::ofstream(ini) << "[router]\nlog = info\nhttp-port = " << port << "\nbase-dir = " << base
                       << "\nrouter-name = root-start\n";
    ASSERT_EQ(chmod(ini.c_str(), 0600), 0);
    std::vector<std::string> args = {"-user=nobody", "-group=nogroup"};
    std::map<std::string, std::string> env;
    if (by_env) {
      env["CORVANE_HELMIX_CONFIG"] = ini;
    } else {
      args.insert(args.begin(), {"-config", ini});
    }
    helmix::testing::RouterProcess router(args, env);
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
}

// On a root start the parent parses the options and the INI file, and so does its child: a
// warning about the file is written once.
TEST(RouterCommandLine, RootStartWarnsAboutTheConfigurationFileOnce) {
  std::string why;
  if (!RootWithReachableBinary(why)) {
    GTEST_SKIP() << why;
  }
  BaseDir dir;
  const std::string bad = dir.path + "/bad.ini", missing = dir.path + "/missing.ini";
  std::ofstream(bad) << "[router]\nno separator here\n";
  // The child ends at the held HTTP port, right after its own parsing.
  std::string port;
  int held = BoundLoopbackSocket(port);
  ASSERT_GE(held, 0);
  ASSERT_EQ(listen(held, 1), 0);
  struct Row {
    std::string config;
    std::string warning;
  } rows[] = {{bad, "No valid key-value separator found here: no separator here"},
              {missing, "open " + missing + ": no such file or directory"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.config);
    Outcome run =
        RunRouter({"-config", r.config, "-user=nobody", "-group=nogroup", "-http-host=127.0.0.1",
                   "-http-port=" + port, "-base-dir=" + dir.path});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(LinesWith(run.out + run.err, r.warning), 1) << run.out << run.err;
    EXPECT_EQ(LinesWith(run.out, "HTTP Router init failed"), 1) << run.out;
  }
  close(held);
}

// The serving child of `parent` (a root start), or 0.
pid_t ServingChild(pid_t parent) {
  std::string p = std::to_string(parent);
  pid_t child = 0;
  std::ifstream("/proc/" + p + "/task/" + p + "/children") >> child;
  return child;
}

// The line of /proc/<pid>/status that begins with `field` ("SigIgn:"), without it.
std::string StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", field.size()));
    }
  }
  return "";
}

// Waits for the end of `pid`, a process that is not this one's child; false after `limit`.
bool AwaitEnd(pid_t pid, std::chrono::seconds limit) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    return errno == ESRCH;
  }
  pollfd p{fd, POLLIN, 0};
  int n = poll(&p, 1, static_cast<int>(limit.count() * 1000));
  close(fd);
  return n == 1;
}

// The root parent and its serving child end together, however either ends: a parent killed
// (or ended by a signal's default) takes the child with it; a child ended by a stop signal
// ends the parent the same way, a normal stop; a child ended otherwise is told as it ended.
// The child starts with every signal at its default, also when the parent was started with
// SIGINT ignored (a script's background job, nohup), so a Ctrl-C passed on stops it.
TEST(RouterCommandLine, RootParentAndChildEndTogether) {
  std::string why;
  if (!RootWithReachableBinary(why)) {
    GTEST_SKIP() << why;
  }
  BaseDir dir;
  struct Row {
    const char* what;
    int sig;
    bool to_child;
    std::vector<int> ignored;  // at start
    int parent_signal;         // how the parent ends: by this signal, or
    std::string told;          // with status 1 and this line
  } rows[] = {
      {"parent killed", SIGKILL, false, {}, SIGKILL, ""},
      {"parent ended by SIGUSR1", SIGUSR1, false, {}, SIGUSR1, ""},
      {"parent ended by SIGUSR2", SIGUSR2, false, {}, SIGUSR2, ""},
      {"parent ended by SIGALRM", SIGALRM, false, {}, SIGALRM, ""},
      {"SIGINT to a parent started with it ignored", SIGINT, false, {SIGINT}, SIGINT, ""},
      {"SIGTERM to the child", SIGTERM, true, {}, SIGTERM, ""},
      {"SIGHUP to the child", SIGHUP, true, {SIGHUP}, SIGHUP, ""},
      {"child killed", SIGKILL, true, {}, 0, "router process ended, signal: Killed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string port = std::to_string(FreePort());
    RouterProcess router({"-user=nobody", "-group=nogroup", "-log=info", "-http-host=127.0.0.1",
                          "-http-port=" + port, "-base-dir=" + dir.path},
                         {}, r.ignored);
    ASSERT_TRUE(router.WaitFor("Starting request router (HTTP): 127.0.0.1 " + port,
                               std::chrono::seconds(30)))
        << router.Output();
    pid_t child = ServingChild(router.Pid());
    ASSERT_GT(child, 0);
    // Of the standard signals (the C library keeps its own real-time ones), nothing ignored
    // but SIGPIPE, the router's own choice. (Its threads block signals as they choose.)
    constexpr uint64_t kStandard = (1ull << 31) - 1;
    EXPECT_EQ(std::stoull(StatusField(child, "SigIgn:"), nullptr, 16) & kStandard,
              1ull << (SIGPIPE - 1));
    ASSERT_EQ(kill(r.to_child ? child : router.Pid(), r.sig), 0);
    EXPECT_TRUE(AwaitEnd(child, std::chrono::seconds(20))) << "the child serves on";
    int status = router.Wait();
    std::string out = router.Output();
    if (r.parent_signal != 0) {
      EXPECT_EQ(router.TermSignal(), r.parent_signal) << out;
    } else {
      EXPECT_EQ(status, 1) << out;
      EXPECT_EQ(LinesWith(out, r.told), 1) << out;
    }
    EXPECT_EQ(out.find("failed to drop privileges"), std::string::npos) << out;
  }
}

}  // namespace
