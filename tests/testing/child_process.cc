/*
 * Runs a program with fork and execvp, with its standard output and error sent into one pipe. A
 * reader thread appends each line of that pipe to lines_ under mu_ and wakes cv_. Each run's lines
 * begin at runStart_. At end of file the reader appends "<exited>", which lets waitFor stop early
 * on the current run. Start calls Stop first, so the earlier child is reaped and its reader joined
 * before reader_ is replaced.
 */
#include "tests/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace helmix::testing {

Status ChildProcess::Start(std::vector<std::string> args) {
  Stop();
  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends from surviving exec; the copies made by dup2 lack the flag, so
  // only stdout and stderr reach the program.
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    return Error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return Error("fork failed");
  }
  if (pid == 0) {
    dup2(pipefd[1], STDERR_FILENO);
    dup2(pipefd[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails; the reader then sees end of file and records "<exited>".
    _exit(127);
  }
  // Unless the parent closes its write end, the reader would never see end of file.
  close(pipefd[1]);
  pid_ = pid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Log and WaitForLog read lines_ from this index on.
    runStart_ = lines_.size();
  }
  reader_ = std::jthread([this, fd = pipefd[0]] {
    FILE* f = fdopen(fd, "r");
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    }
    free(line);
    fclose(f);
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back("<exited>");
    cv_.notify_all();
  });
  return OkStatus();
}

void ChildProcess::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);  // a stopped program acts on SIGTERM only once it runs again
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) {
    reader_.join();
  }
}

Status ChildProcess::Signal(int sig) {
  if (pid_ <= 0 || kill(pid_, sig) != 0) {
    return Error("no running program to signal");
  }
  return OkStatus();
}

bool ChildProcess::waitFor(std::string_view text, std::chrono::milliseconds timeout, bool any_run) {
  std::unique_lock<std::mutex> lock(mu_);
  bool found = false;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = any_run ? 0 : runStart_; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) {
        found = true;
        return true;
      }
      // The current run has ended without a match, so the wait stops and found stays false; with
      // any_run, every marker is scanned past.
      if (!any_run && lines_[i] == "<exited>") {
        return true;
      }
    }
    return false;
  });
  return found;
}

bool ChildProcess::WaitForLog(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(text, timeout, false);
}

bool ChildProcess::WaitForLogAnyRun(std::string_view text, std::chrono::milliseconds timeout) {
  return waitFor(text, timeout, true);
}

std::string ChildProcess::Log() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (size_t i = runStart_; i < lines_.size(); ++i) {
    out += lines_[i];
  }
  return out;
}

}  // namespace helmix::testing
