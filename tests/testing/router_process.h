// The built corvane-router as a process for tests: run to its end with its exit status and
// outputs, or started in the background, waited on for a line of its output and killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace helmix::testing {

// ${HELMIX_BINARY_DIR}/src/router/corvane-router; without the variable, the build tree is the
// parent of the running test's own directory.
std::string RouterBinary();

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// True when every directory above `path` lets other users through and `path` may be executed
// by them, so that a router re-executed as an unprivileged user can run it.
bool ReachableByOthers(const std::string& path);

// Started as root, a router must drop to an unprivileged user: adds "-user=nobody" and
// "-group=nogroup" to `args` when the test runs as root, nothing otherwise.
void AppendUnprivileged(std::vector<std::string>& args);
// When the test runs as root, gives `paths` to nobody, the user the router then runs as (its
// directory and the files it writes again); true when done or not needed.
bool GiveToRouterUser(const std::vector<std::string>& paths);

// Runs the router with `args` and only the given environment (plus PATH), to its end.
Outcome RunRouter(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {});

// A router running in the background; killed when destroyed.
class RouterProcess {
 public:
  // `ignored`: signals the router starts with ignored, as a job a script puts in the
  // background or nohup starts it.
  // `split`: standard error is kept apart (Errors()); otherwise both streams make Output().
  RouterProcess(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                const std::vector<int>& ignored = {}, bool split = false);
  ~RouterProcess();
  RouterProcess(const RouterProcess&) = delete;
  RouterProcess& operator=(const RouterProcess&) = delete;

  // Waits until Output() holds `needle` (true), or the process ended or the time ran out
  // (false).
  bool WaitFor(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits for the end; the exit status (-1 when killed by a signal or the time ran out).
  int Wait(std::chrono::seconds limit = std::chrono::seconds(20));
  // After Wait: the signal that ended the process, 0 when it exited.
  int TermSignal();
  std::string Output();
  // Standard error, when split; what it held up to the end once Wait returned.
  std::string Errors();
  // The started process (the parent of the serving one when it dropped privileges).
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;  // when split
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::string errors_;
  bool ended_ = false;
  int status_ = -1;
  int signal_ = 0;
  std::thread reader_;
};

}  // namespace helmix::testing
