/*
 * Runs the maintenance port on its own thread. Each pass reads the maintenance file name; while
 * that file cannot be found, the thread keeps a listening socket open and accepts one connection
 * at a time, writing the fixed 200 answer. Once the file exists, it closes the socket and zeroes
 * the published port. Listen and LocalPort do the raw socket setup, Answer serves one connection,
 * and Pause checks for a stop every 50 ms during each wait. The destructor requests a stop and
 * joins, and every wait honours that within roughly a second.
 */
#include "src/router/listen/maintenance.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/helpers/textfmt.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/log/log.h"

namespace helmix::reqrouter {

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps `d` unless the loop is asked to stop first.
void Pause(std::stop_token& stop, std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  // Sleeping in 50 ms steps bounds how late a stop request is seen, so a 5 s pause ends early on
  // stop.
  while (!stop.stop_requested() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A listening socket on `address`, or the error text.
int Listen(const std::string& address, std::string* err) {
  auto ep = httpserver::ResolveListenAddress(address);
  if (!ep.ok()) {
    *err = ep.error().Text();
    return -1;
  }
  boost::asio::ip::tcp::endpoint where = *ep;
  int fd = ::socket(where.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = Sprintf("listen tcp %s: socket: %s", address, std::strerror(errno));
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (where.protocol().family() == AF_INET6) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, where.data(), static_cast<socklen_t>(where.size())) != 0) {
    *err = Sprintf("listen tcp %s: bind: %s", address, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::listen(fd, 128) != 0) {
    *err = Sprintf("listen tcp %s: listen: %s", address, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // Returns 0 on failure, the same value Port reports while the port is closed.
    return 0;
  }
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

MaintenanceLoop::MaintenanceLoop(std::string address, std::function<std::string()> file)
    : address_(std::move(address)), file_(std::move(file)) {}

MaintenanceLoop::~MaintenanceLoop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void MaintenanceLoop::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// Writes the answer without reading anything, then half-closes and drains what the client sent
// for up to 100 ms, so the close is not a reset that could destroy the answer in flight.
void MaintenanceLoop::Answer(int fd) {
  size_t off = 0;
  while (off < kMaintenanceAnswer.size()) {
    ssize_t n =
        ::send(fd, kMaintenanceAnswer.data() + off, kMaintenanceAnswer.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      static log::Limited limit;  // every client that resets its connection
      limit.Warning("failed to write maintenance port response: %v", std::strerror(errno));
      return;
    }
    // send may write only part of the answer; the next pass continues from this offset.
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + std::chrono::milliseconds(100);
  char buf[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      return;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) {
      continue;
    }
    if (r <= 0) {
      return;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A read interrupted by EINTR is retried; 0 (an orderly close) or any other error ends the
    // drain.
    if (n <= 0 && !(n < 0 && errno == EINTR)) {
      return;  // the client closed (or reset): done
    }
  }
}

void MaintenanceLoop::Run(std::stop_token stop) {
  int listener = -1;
  bool warned = false;
  while (!stop.stop_requested()) {
    std::string file = file_();
    struct stat st;
    int rc = ::stat(file.c_str(), &st);
    // errno is saved at once because the calls below, logging included, may overwrite it.
    int err = errno;
    // An empty file name keeps the port open, as a missing file does; any other stat error is
    // logged once per loop and also keeps the port open.
    if (rc != 0 || file.empty()) {
      if (rc != 0 && err != ENOENT && !warned) {
        warned = true;
        log::Warning("failed to stat maintenance file: %s: %v", file, std::strerror(err));
      }
      if (listener < 0) {
        std::string why;
        listener = Listen(address_, &why);
        if (listener < 0) {
          log::Error("failed to listen on maintenance host:port: %s: %v\n", address_, why);
          Pause(stop, std::chrono::seconds(5));
          continue;
        }
        port_ = LocalPort(listener);
        log::Debug("listening on maintenance %s\n", address_);
      }
      // The accept deadline: one second.
      pollfd p{listener, POLLIN, 0};
      // The one-second timeout makes each pass recheck the file and the stop request about once a
      // second.
      int r = ::poll(&p, 1, 1000);
      if (r < 0 && errno != EINTR) {
        log::Error("failed to set deadline on maintenance listener: %v", std::strerror(errno));
        Pause(stop, std::chrono::seconds(5));
        continue;
      }
      if (r <= 0) {
        continue;
      }
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          log::Error("failed to accept on maintenance listener: %v", std::strerror(errno));
        }
        continue;
      }
      Answer(fd);
      ::close(fd);
      continue;
    }
    if (listener >= 0) {
      log::Info("maintenance file present(%s), closing maintenance listener until removed.", file);
      ::close(listener);
      listener = -1;
      port_ = 0;
    }
    Pause(stop, std::chrono::seconds(1));
  }
  if (listener >= 0) {
    ::close(listener);
  }
}

}  // namespace helmix::reqrouter
