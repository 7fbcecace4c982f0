// The router's command line as an operator meets it: the built binary run as a process, its
// exit status and what it writes to standard output and standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// ${HELMIX_BINARY_DIR}/src/router/corvane-router; without the variable, the build tree is the
// parent of this test's own directory.
std::string Binary() {
  if (const char* dir = std::getenv("HELMIX_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/src/router/corvane-router";
  }
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::string tests_dir = self.substr(0, self.rfind('/'));
  return tests_dir.substr(0, tests_dir.rfind('/')) + "/src/router/corvane-router";
}

// Runs the router with `args` and only the given environment (plus PATH).
Outcome RunRouter(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv_s = {Binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const auto& [k, v] : env) {
    env_s.push_back(k + "=" + v);
  }
  std::vector<char*> argv;
  for (auto& a : argv_s) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int out[2];
  int err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  Outcome r;
  int rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(rc, 0) << "cannot start " << argv_s[0];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (rc == 0 && open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[8192];
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          fds[i].fd = -1;
          --open_fds;
        } else {
          sinks[i]->append(buf, static_cast<size_t>(n));
        }
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int st = 0;
  if (rc == 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  }
  return r;
}

// True when every directory above the router binary lets other users through, so that a
// child re-executed as nobody can run it.
bool ReachableByOthers(const std::string& path) {
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
    struct stat st;
    if (stat(path.substr(0, p).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
}

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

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
  if (!ReachableByOthers(Binary())) {
    GTEST_SKIP() << "the router binary is not reachable for other users";
  }
  // The child runs as nobody with the same arguments, is not root and ends start-up here.
  Outcome drop = RunRouter(
      {"-user=nobody", "-group=nogroup", "-https-routing", "-cert=/nonexistent/server.crt"});
  EXPECT_EQ(drop.status, 0) << drop.err;
}

}  // namespace
