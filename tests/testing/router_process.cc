/*
 * Runs the router binary as a child for tests, either to completion with RunRouter or in the
 * background with RouterProcess. It also checks path permissions and ownership for a router that
 * drops privileges. Spawn builds argv and a small fixed environment, and wraps the command in
 * /bin/sh when signals must be ignored before exec. RouterProcess puts the child in its own
 * process group and starts a reader thread. That thread drains standard output, and standard error
 * when split, into strings under mu_, then reaps the child and records its exit status or signal.
 * WaitFor, Wait and the accessors wait on or read that shared state, and the destructor kills the
 * group when the child has not ended.
 */
#include "tests/testing/router_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace helmix::testing {

namespace {

// A child running `args` with only `env` (plus PATH, and ThreadSanitizer's options when the tests
// run a TSan build of the router through HELMIX_BINARY_DIR); its standard output on `out_fd` and
// its standard error on `err_fd` (the same pipe when equal).
// With `ignored` signals, the shell that starts it ignores them first, and exec keeps that.
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            int out_fd, int err_fd, bool own_group, const std::vector<int>& ignored = {}) {
  // With ignored {1, 15} the command is /bin/sh -c "trap '' 1 15; exec \"$0\" \"$@\"", followed by
  // the router path and args. That makes $0 the router and $@ its arguments. Signals set to
  // ignored stay ignored across exec.
  std::vector<std::string> argv_s;
  if (!ignored.empty()) {
    std::string script = "trap ''";
    for (int sig : ignored) {
      script += " " + std::to_string(sig);
    }
    script += "; exec \"$0\" \"$@\"";
    argv_s = {"/bin/sh", "-c", script};
  }
  argv_s.push_back(RouterBinary());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Nothing else is inherited. TSAN_OPTIONS is copied from the test's environment only when the
  // caller did not pass its own.
  std::vector<std::string> env_s = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const char* tsan = std::getenv("TSAN_OPTIONS");
      tsan != nullptr && env.count("TSAN_OPTIONS") == 0) {
    env_s.push_back(std::string("TSAN_OPTIONS=") + tsan);
  }
  for (const auto& [k, v] : env) {
    env_s.push_back(k);
    env_s.back().append("=").append(v);
  }
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& a : argv_s) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_s.size() + 1);
  for (auto& e : env_s) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    // A group of its own, so that the child of a privilege drop is killed with its parent.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  // posix_spawn searches no PATH, which works because argv_s[0] is either /bin/sh or the router's
  // full path.
  int rc = posix_spawn(&pid, argv_s[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "cannot start " << argv_s[0];
  return rc == 0 ? pid : -1;
}

}  // namespace

// Every directory above path needs search permission for others, and so does path itself. For
// example, "/tmp/a/b" checks "/tmp", "/tmp/a", then "/tmp/a/b". Starting the search at index 1
// skips the root "/".
bool ReachableByOthers(const std::string& path) {
  for (size_t p = path.find('/', 1); p != std::string::npos; p = path.find('/', p + 1)) {
    struct stat st;
    if (::stat(path.substr(0, p).c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
}

void AppendUnprivileged(std::vector<std::string>& args) {
  if (::getuid() == 0) {
    args.insert(args.end(), {"-user=nobody", "-group=nogroup"});
  }
}

// When the tests do not run as root there is nothing to hand over, so this returns true. Otherwise
// it stops and returns false at the first chown that fails.
bool GiveToRouterUser(const std::vector<std::string>& paths) {
  if (::getuid() != 0) {
    return true;
  }
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) {
    return false;
  }
  for (const std::string& p : paths) {
    if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return false;
    }
  }
  return true;
}

// Without HELMIX_BINARY_DIR, the path goes two levels up from the test executable. For example,
// "/build/tests/unit" gives "/build/tests", then "/build/src/router/corvane-router".
std::string RouterBinary() {
  if (const char* dir = std::getenv("HELMIX_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/src/router/corvane-router";
  }
  char buf[4096];
  // readlink adds no terminating NUL, so only n bytes are taken.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::string tests_dir = self.substr(0, self.rfind('/'));
  return tests_dir.substr(0, tests_dir.rfind('/')) + "/src/router/corvane-router";
}

Outcome RunRouter(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  int out[2];
  int err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_t pid = Spawn(args, env, out[1], err[1], false);
  close(out[1]);
  close(err[1]);
  Outcome r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  // When Spawn failed, pid is -1 and the loop and the waitpid are both skipped, so r keeps its
  // default status.
  while (pid > 0 && open_fds > 0) {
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
  // status is set only on a normal exit; a child killed by a signal leaves the default in place.
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  }
  return r;
}

RouterProcess::RouterProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::vector<int>& ignored, bool split) {
  // Without split, standard error shares the stdout pipe and err_ stays -1. poll ignores entries
  // with a negative fd, so the reader watches one pipe only.
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  int e[2] = {-1, -1};
  if (split) {
    EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
  }
  // The own group lets the destructor kill the child and its descendants with one kill(-pid_).
  pid_ = Spawn(args, env, p[1], split ? e[1] : p[1], true, ignored);
  close(p[1]);
  if (split) {
    close(e[1]);
  }
  out_ = p[0];
  err_ = e[0];
  // This thread is the only writer of text_, errors_, ended_, status_ and signal_. Each write
  // happens under mu_ and is followed by notify_all for WaitFor and Wait.
  reader_ = std::thread([this] {
    char buf[8192];
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&text_, &errors_};
    int open_fds = err_ >= 0 ? 2 : 1;
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open_fds;
          continue;
        }
        std::lock_guard l(mu_);
        sinks[i]->append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    }
    // Reaping waits until both pipes are closed by every holder. status stays -1 and signal 0 when
    // waitpid fails or the child neither exited nor was signalled.
    int st = 0;
    int status = -1;
    int sig = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) {
      if (WIFEXITED(st)) {
        status = WEXITSTATUS(st);
      } else if (WIFSIGNALED(st)) {
        sig = WTERMSIG(st);
      }
    }
    std::lock_guard l(mu_);
    ended_ = true;
    status_ = status;
    signal_ = sig;
    cv_.notify_all();
  });
}

RouterProcess::~RouterProcess() {
  bool ended;
  {
    std::lock_guard l(mu_);
    ended = ended_;
  }
  // The reader blocks until the pipes close, so a live group is killed first; otherwise the join
  // could wait forever.
  if (!ended && pid_ > 0) {
    kill(-pid_, SIGKILL);
  }
  reader_.join();
  close(out_);
  if (err_ >= 0) {
    close(err_);
  }
}

bool RouterProcess::WaitFor(std::string_view needle, std::chrono::seconds limit) {
  std::unique_lock l(mu_);
  // The result is true only when needle is in the output. Ending without it, or timing out, gives
  // false.
  return cv_.wait_for(l, limit, [&] {
    return text_.find(needle) != std::string::npos || ended_;
  }) && text_.find(needle) != std::string::npos;
}

int RouterProcess::Wait(std::chrono::seconds limit) {
  std::unique_lock l(mu_);
  // It gives -1 on timeout, and also when the child ended without a normal exit; TermSignal then
  // tells which signal ended it.
  if (!cv_.wait_for(l, limit, [&] { return ended_; })) {
    return -1;
  }
  return status_;
}

int RouterProcess::TermSignal() {
  std::lock_guard l(mu_);
  return signal_;
}

std::string RouterProcess::Output() {
  std::lock_guard l(mu_);
  return text_;
}

std::string RouterProcess::Errors() {
  std::lock_guard l(mu_);
  return errors_;
}

}  // namespace helmix::testing
