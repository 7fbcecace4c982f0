/*
 * Implements SilentNode, which binds a loopback TCP socket, listens and never accepts, and
 * ValidationSetFor, which builds a one-agent routing set that points validation at such a node.
 */
#include "tests/testing/silent_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace helmix::testing {

SilentNode::SilentNode() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address has port 0, so the kernel picks one and getsockname reads it back into `a`.
  // On any failure the socket is closed and fd_ stays -1, so ok() is false.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(a.sin_port);
}

SilentNode::~SilentNode() { Close(); }

std::string SilentNode::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SilentNode::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ds::RoutingSet ValidationSetFor(const std::string& base_url, std::chrono::nanoseconds timeout) {
  ds::RoutingSet set;
  set.Rule.HealthCheck.HealthCheckPath = "/hc";
  set.Rule.HealthCheck.HealthCheckStatus = 200;
  set.Rule.HealthCheck.HealthCheckTimeout = timeout.count();
  ds::Agent agent;
  agent.ID = 1;
  agent.Name = "silent";
  agent.Config.BaseURL = base_url;
  set.ValidateAgents.push_back(agent);
  ds::Domain dom;
  dom.ID = 1;
  dom.FQDN = "d1.example.com";
  set.Domains.push_back(dom);
  return set;
}

}  // namespace helmix::testing
