#include "pkg/priv/priv.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "pkg/args/options.h"
#include "pkg/args/value.h"
#include "pkg/file/file.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"

extern char** environ;

namespace helmix::priv {

namespace {

std::string ErrnoText(int e) { return std::strerror(e); }

// Runs getent with an argument vector (never through a shell) and returns its standard output.
Result<std::string> getent(const char* database, std::string_view name) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    return Errorf("pipe: %s", ErrnoText(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  std::string db(database);
  std::string n(name);
  // "--" ends getent's options, so a name that starts with "-" is looked up as a name.
  char* argv[] = {const_cast<char*>("getent"), db.data(), const_cast<char*>("--"), n.data(),
                  nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "getent", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Errorf("exec: \"getent\": %s", ErrnoText(rc));
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t r = ::read(pipefd[0], buf, sizeof(buf));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Status 2 is getent's answer that the database does not hold the name.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    return Error(ErrorCode::kNotFound, "not found");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Errorf("exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return out;
}

Result<std::string> LookupID(bool user, std::string_view name) {
  std::string n(name);
  std::string first;
  std::vector<char> buf(16384);
  if (user) {
    struct passwd pw;
    struct passwd* res = nullptr;
    int rc = getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc == 0 && res != nullptr) {
      return std::to_string(res->pw_uid);
    }
    first = Sprintf("user: unknown user %s", n);
  } else {
    struct group gr;
    struct group* res = nullptr;
    int rc = getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &res);
    if (rc == 0 && res != nullptr) {
      return std::to_string(res->gr_gid);
    }
    first = Sprintf("group: unknown group %s", n);
  }
  auto out = getent(user ? "passwd" : "group", name);
  if (!out.ok()) {
    return Error(first + "," + out.error().Text());
  }
  auto id = ParseGetentOutput(*out, name);
  if (!id.ok()) {
    return Error(first + "," + id.error().Text());
  }
  return *id;
}

Result<uint32_t> ParseID(const std::string& text) {
  auto v = args::ParseUintText(text, 10, 32);
  if (!v.ok()) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  }
  return static_cast<uint32_t>(*v);
}

Result<uint32_t> getUser(std::string_view name) {
  auto id = LookupID(true, name);
  if (!id.ok()) {
    return id.error();
  }
  return ParseID(*id);
}

Result<uint32_t> getGroup(std::string_view name) {
  auto id = LookupID(false, name);
  if (!id.ok()) {
    return id.error();
  }
  return ParseID(*id);
}

// The program's own arguments, as it was started.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) {
      end = all.size();
    }
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// While the unprivileged child serves, the root parent only waits for it: the signals that stop
// a service (a plain kill, Ctrl-C, a hang-up) are passed on to the child, so stopping the parent
// stops the ports too. A signal that arrives before the child exists is passed on once it does.
constexpr int kForwardedSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<pid_t> servingChild{0};
std::atomic<int> signalBeforeChild{0};
// The stop signal that ended the child, whoever sent it: a child that ended by one was stopped,
// not failed.
std::atomic<int> stopSignal{0};

bool IsStopSignal(int sig) {
  for (int s : kForwardedSignals) {
    if (s == sig) {
      return true;
    }
  }
  return false;
}

void ForwardSignal(int sig) {
  pid_t child = servingChild.load();
  if (child > 0) {
    ::kill(child, sig);
  } else {
    signalBeforeChild.store(sig);
  }
}

// The program's own file, as a path the child's name comes from: exec through /proc/self/exe
// would name the serving process "exe" in ps, top and pgrep. A binary replaced or removed since
// the start ("... (deleted)") is only reachable through /proc/self/exe.
std::string OwnProgramPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf) - 1) {
    return "/proc/self/exe";
  }
  std::string path(buf, static_cast<size_t>(n));
  struct stat st;
  if (path.front() != '/' || ::stat(path.c_str(), &st) != 0) {
    return "/proc/self/exe";
  }
  return path;
}

// Writes a message to standard error from the forked child (async-signal-safe).
void ChildFail(int report_fd, const char* what, int err) {
  struct {
    int err;
    char what[60];
  } msg{};
  msg.err = err;
  std::strncpy(msg.what, what, sizeof(msg.what) - 1);
  ssize_t ignored = ::write(report_fd, &msg, sizeof(msg));
  (void)ignored;
  _exit(127);
}

}  // namespace

int StopSignal() { return stopSignal.load(); }

Result<std::string> ParseGetentOutput(std::string_view output, std::string_view name) {
  std::vector<std::string_view> fields = args::Split(output, ':');
  if (fields.size() > 3 && fields[0] == name) {
    return std::string(fields[2]);
  }
  return Error("not found");
}

Result<std::pair<uint32_t, uint32_t>> GetUserGroup(std::string_view user, std::string_view group) {
  auto uid = getUser(user);
  if (!uid.ok()) {
    return uid.error();
  }
  auto gid = getGroup(group);
  if (!gid.ok()) {
    return gid.error();
  }
  return std::make_pair(*uid, *gid);
}

Status dropPriv(uint32_t uid, uint32_t gid, const std::string& first, const std::string& second,
                const std::string& third, const std::string& config) {
  if (uid == 0) {
    return Error("cannot use root(0) as user");
  }
  log::DebugSync("Dropping privileges to user, group: %d %d", uid, gid);

  std::vector<std::string> args = OwnArguments();
  if (args.empty()) {
    return Error("cannot read the program's arguments");
  }

  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return Errorf("failed to lookup user of uid %v", uid);
  }
  int ngroups = 64;
  std::vector<gid_t> groups(static_cast<size_t>(ngroups));
  while (getgrouplist(res->pw_name, res->pw_gid, groups.data(), &ngroups) < 0) {
    if (ngroups > 65536) {
      return Errorf("failed to lookup groups for user with uid %v", uid);
    }
    groups.resize(static_cast<size_t>(ngroups) * 2);
    ngroups = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(ngroups));

  std::vector<std::string> paths;
  if (!first.empty()) {
    paths.push_back(first);
  }
  if (!second.empty() && !third.empty()) {
    paths.push_back(second);
    paths.push_back(third);
  }

  // The child's environment: the marker only when files are handed over; an inherited marker
  // is removed otherwise, so a child never reads whatever happens to be open on 3 and 4.
  // The configuration file follows them on the next descriptor, named by its own variable.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    if (name == kFDReadEnv || name == args::kConfigFDEnv || name == args::kWarnedByParentEnv) {
      continue;
    }
    env.emplace_back(kv);
  }
  if (!paths.empty()) {
    env.push_back(std::string(kFDReadEnv) + "=true");
  }
  // This process's start-up parsing gave the warnings about the options and the INI file.
  env.push_back(std::string(args::kWarnedByParentEnv) + "=true");

  std::vector<int> fds;
  for (const std::string& p : paths) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Error cause = file::PathError("open", p, errno);
      log::ErrorSync("Failed to open file: %s (%v)", p, cause.Text());
      for (int f : fds) {
        ::close(f);
      }
      return cause;
    }
    fds.push_back(fd);
  }
  // A configuration file this process cannot open either was warned about by its own start-up
  // parsing; the child then tries the path as any start does.
  if (!config.empty()) {
    if (int fd = ::open(config.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
      env.push_back(Sprintf("%s=%d", args::kConfigFDEnv, 3 + static_cast<int>(fds.size())));
      fds.push_back(fd);
    }
  }

  const std::string program = OwnProgramPath();
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    Error e = Errorf("pipe: %s", ErrnoText(errno));
    for (int f : fds) {
      ::close(f);
    }
    return e;
  }

  // The forwarding handlers go in before the fork, with the signals blocked on this thread until
  // the child's pid is known; the child puts the old handlers back before it runs.
  sigset_t forwarded;
  sigset_t saved_mask;
  sigemptyset(&forwarded);
  for (int sig : kForwardedSignals) {
    sigaddset(&forwarded, sig);
  }
  pthread_sigmask(SIG_BLOCK, &forwarded, &saved_mask);
  struct sigaction forward {};
  forward.sa_handler = ForwardSignal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  struct sigaction saved_actions[std::size(kForwardedSignals)];
  signalBeforeChild.store(0);
  stopSignal.store(0);
  for (size_t i = 0; i < std::size(kForwardedSignals); ++i) {
    sigaction(kForwardedSignals[i], &forward, &saved_actions[i]);
  }
  auto restore_signals = [&] {
    servingChild.store(0);
    for (size_t i = 0; i < std::size(kForwardedSignals); ++i) {
      sigaction(kForwardedSignals[i], &saved_actions[i], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  };

  const pid_t parent = ::getpid();
  pid_t pid = fork();
  if (pid < 0) {
    restore_signals();
    Error e = Errorf("fork/exec %s: %s", args[0], ErrnoText(errno));
    for (int f : fds) {
      ::close(f);
    }
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. The router starts as any process
    // does, whatever this one inherited (SIGINT ignored in a background job or under nohup, a
    // blocked signal): every signal at its default and none blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) {
        sigaction(sig, &dfl, nullptr);  // fails harmlessly for the C library's own signals
      }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Move the files out of the way first, then onto 3, 4, 5 (without close-on-exec).
    int high[4];
    for (size_t i = 0; i < fds.size(); ++i) {
      high[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 100);
      if (high[i] < 0) {
        ChildFail(report[1], "dup", errno);
      }
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (dup2(high[i], 3 + static_cast<int>(i)) < 0) {
        ChildFail(report[1], "dup2", errno);
      }
    }
    // Nothing else the parent inherited reaches the child: a descriptor left open on 3 or 4
    // would otherwise pass for a handed-over file.
    if (syscall(SYS_close_range, 3 + fds.size(), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      ChildFail(report[1], "close_range", errno);
    }
    if (setgroups(groups.size(), groups.data()) != 0) {
      ChildFail(report[1], "setgroups", errno);
    }
    if (setgid(gid) != 0) {
      ChildFail(report[1], "setgid", errno);
    }
    if (setuid(uid) != 0) {
      ChildFail(report[1], "setuid", errno);
    }
    if (setuid(0) == 0) {
      ChildFail(report[1], "setuid: root could be regained", EPERM);
    }
    // The router ends with its parent: a parent killed (SIGKILL, or a signal whose default
    // ends it) must not leave the ports served by an orphan. Set after the change of user,
    // which clears it; a parent that died before is seen as a new parent.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
      ChildFail(report[1], "prctl", errno);
    }
    if (getppid() != parent) {
      _exit(1);
    }
    execve(program.c_str(), argv.data(), envp.data());
    ChildFail(report[1], "execve", errno);
  }

  // Parent: the child holds its own copies now.
  servingChild.store(pid);
  if (int early = signalBeforeChild.exchange(0); early != 0) {
    ::kill(pid, early);
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  for (int f : fds) {
    ::close(f);
  }
  ::close(report[1]);
  struct {
    int err;
    char what[60];
  } msg{};
  ssize_t n = 0;
  do {
    n = ::read(report[0], &msg, sizeof(msg));
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Error e = Errorf("wait: %s", ErrnoText(errno));
      restore_signals();
      return e;
    }
  }
  restore_signals();
  if (n == static_cast<ssize_t>(sizeof(msg))) {
    msg.what[sizeof(msg.what) - 1] = '\0';
    return Errorf("fork/exec %s: %s: %s", args[0], std::string(msg.what), ErrnoText(msg.err));
  }
  // The privileges were dropped: from here on the result tells how the child ended.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      return OkStatus();
    }
    return Error(ErrorCode::kAborted, Sprintf("exit status %d", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    Error e = Errorf("signal: %s", std::string(strsignal(WTERMSIG(status))));
    if (IsStopSignal(WTERMSIG(status))) {
      stopSignal.store(WTERMSIG(status));
      return std::move(e).WithCode(ErrorCode::kCancelled);
    }
    return std::move(e).WithCode(ErrorCode::kAborted);
  }
  return Error(ErrorCode::kAborted, "child ended abnormally");
}

namespace {

Error OpenError(const std::string& path, int err) {
  return Errorf("could not open file %s: %w", path, file::PathError("open", path, err));
}

}  // namespace

Status CheckReadable(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer is not waited for.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return OpenError(path, errno);
  }
  ::close(fd);
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path, int fd) {
  log::DebugSync("Opening file: %s", path);
  int rfd = -1;
  const char* marker = std::getenv(kFDReadEnv);
  if (marker != nullptr && std::string_view(marker) == "true") {
    log::DebugSync("opening file %s from FD:%d", path, fd);
    rfd = fd;
  } else {
    rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
      return OpenError(path, errno);
    }
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t r = ::read(rfd, buf, sizeof(buf));
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      int e = errno;
      ::close(rfd);
      return Errorf("read error: file name=%s, file descriptor=%d, error=%w", path, fd,
                    file::PathError("read", path, e));
    }
    if (r == 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(rfd);
  return out;
}

}  // namespace helmix::priv
