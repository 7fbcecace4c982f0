// A program that a test starts and stops: its standard output and error are read line by line
// on a thread of their own (so it never blocks on them) and kept for WaitForLog. Shared by the
// nats-server and PowerDNS launchers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `args[0]` (looked up in PATH) with the arguments. Lines of an earlier run stay.
  Status Start(std::vector<std::string> args);
  // SIGTERM (and SIGCONT, should it be stopped), then waits for the program and its output.
  // Idempotent.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // Sends a signal to the running program.
  Status Signal(int sig);

  // Waits until a line of the current run contains `text` (true), or the program has ended or
  // the time is up (false).
  bool WaitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits like WaitForLog, for any line of any run.
  bool WaitForLogAnyRun(std::string_view text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The lines of the current run, joined.
  std::string Log();

 private:
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout, bool any_run);

  pid_t pid_ = -1;
  std::jthread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_; "<exited>" closes a run
  size_t runStart_ = 0;             // guarded by mu_
};

}  // namespace helmix::testing
