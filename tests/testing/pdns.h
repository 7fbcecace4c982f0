// A PowerDNS authoritative server of the test's own on loopback: either with the remote backend
// posting JSON to a backend URL (the router's DNS listener), or with the bind backend serving
// zone files the test writes (upstream names for TXT and address look-ups, the benchmark
// ceiling). Caches are off, so every query reaches the backend.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/helpers/result.h"
#include "tests/testing/child_process.h"

namespace helmix::testing {

class PowerDNS {
 public:
  struct Options {
    // Remote backend: the URL PowerDNS posts to, e.g. "http://127.0.0.1:8053/dns".
    std::string remoteURL;
    // Bind backend (used when remoteURL is empty): zone name to zone file text.
    std::vector<std::pair<std::string, std::string>> zones;
    int distributorThreads = 0;  // 0: PowerDNS's default
    int receiverThreads = 0;
    // Further "key=value" settings.
    std::vector<std::string> extra;
    // When given, the backend settings as an operator writes them (the launch line and what it
    // needs), in place of those made from remoteURL or zones; the launcher's own local address,
    // port and run settings stay.
    std::vector<std::string> backend;
  };

  // Starts pdns_server on a free port of 127.0.0.1 and waits until it answers.
  static Result<std::unique_ptr<PowerDNS>> Start(Options opts);
  ~PowerDNS();

  void Stop();
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // The server's own log, for failure messages.
  std::string Log() { return proc_.Log(); }

 private:
  PowerDNS() = default;

  int port_ = 0;
  std::string dir_;
  ChildProcess proc_;
};

// Runs dig against 127.0.0.1:port with `args` (e.g. {"www.example.com", "A"}) and "+short"
// left to the caller; returns dig's standard output.
Result<std::string> Dig(int port, const std::vector<std::string>& args);

}  // namespace helmix::testing
