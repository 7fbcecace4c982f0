// The maintenance port: while the maintenance file is absent, every connection to it gets an
// empty 200 answer, so a load balancer's health check sees the router up; once the file exists
// the port closes (about a second later) until the file is removed again.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace helmix::reqrouter {

// The answer every connection gets, 57 bytes.
inline constexpr std::string_view kMaintenanceAnswer =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class MaintenanceLoop {
 public:
  // `address` is "host:port"; the file name is read at every pass through `file`.
  MaintenanceLoop(std::string address, std::function<std::string()> file);
  ~MaintenanceLoop();  // stops the loop
  MaintenanceLoop(const MaintenanceLoop&) = delete;
  MaintenanceLoop& operator=(const MaintenanceLoop&) = delete;

  void Start();
  // The port listened on (when the address asked for 0), 0 while closed.
  int Port() const { return port_.load(); }

 private:
  void Run(std::stop_token stop);
  void Answer(int fd);

  std::string address_;
  std::function<std::string()> file_;
  std::atomic<int> port_{0};
  std::jthread thread_;
};

}  // namespace helmix::reqrouter
