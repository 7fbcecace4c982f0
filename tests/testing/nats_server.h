// A nats-server of the test's own on loopback: started on a free port with monitoring on,
// stopped (and restarted on the same ports) by the test. Shared by every bus test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/helpers/result.h"
#include "tests/testing/child_process.h"
#include "tests/testing/free_port.h"

namespace helmix::testing {

// The body of an HTTP GET of `path` on 127.0.0.1:port (status line and headers removed).
Result<std::string> HttpGet(int port, std::string_view path);

class NatsServer {
 public:
  struct Options {
    // Further command-line arguments (for example "--auth", "tok").
    std::vector<std::string> args;
    // When not empty, written to a configuration file given with "-c".
    std::string config;
  };

  // Starts nats-server and waits until it accepts clients.
  static Result<std::unique_ptr<NatsServer>> Start(Options opts);
  static Result<std::unique_ptr<NatsServer>> Start() { return Start(Options{}); }
  ~NatsServer();

  // Stops the server (SIGTERM, then waits for it).
  void Stop();
  // Starts it again on the same ports.
  Status Restart();
  // Freezes the server (SIGSTOP): its kernel still accepts connections and data, the server
  // answers nothing. Resume (SIGCONT) lets it go on.
  Status Pause();
  Status Resume();

  int Port() const { return port_; }
  int MonitorPort() const { return monitorPort_; }
  // "nats://127.0.0.1:<port>".
  std::string URL() const;
  // GET on the monitoring port, e.g. "/connz?subs=1".
  Result<std::string> Monitor(std::string_view path) const { return HttpGet(monitorPort_, path); }
  // Waits until the server's log holds a line containing `text`.
  bool WaitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What the server logged so far.
  std::string Log() { return proc_.Log(); }
  // A directory of the test's own that lives as long as the server object.
  const std::string& Dir() const { return dir_; }

 private:
  NatsServer() = default;
  Status Launch();

  Options opts_;
  int port_ = 0;
  int monitorPort_ = 0;
  std::string dir_;
  ChildProcess proc_;
};

}  // namespace helmix::testing
