// A cache node that never answers: its connections complete in the kernel's backlog and no byte
// comes back, so a probe or validation against it waits for its whole time-out unless the node
// is closed, which resets the waiting connections.
#pragma once

#include <chrono>
#include <string>

#include "pkg/ds/routing.h"

namespace helmix::testing {

class SilentNode {
 public:
  // Listens on 127.0.0.1 at a port of the kernel's choice; ok() says whether it could.
  SilentNode();
  ~SilentNode();
  SilentNode(const SilentNode&) = delete;
  SilentNode& operator=(const SilentNode&) = delete;

  bool ok() const { return fd_ >= 0; }
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  // Resets every waiting connection; later connections are refused.
  void Close();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A routing set to validate: one agent ("silent", ID 1) at `base_url`, health check "/hc"
// expecting 200 within `timeout`, and one domain, d1.example.com.
ds::RoutingSet ValidationSetFor(const std::string& base_url, std::chrono::nanoseconds timeout);

}  // namespace helmix::testing
