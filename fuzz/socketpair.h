// The fuzz targets of the listeners' server: one server on one loop for the whole run, fed
// over socketpairs whose other end it adopts (no listener, no network). SendAndRead, the client:
// writes the input and reads what the server sends at once (answers can fill the socket buffers
// before the server has read the whole input), closes its writing side once the input is sent, and
// returns what it read up to the server's close. Aborts when the server neither sends nor closes
// for 20 s: a hang is a finding.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "pkg/httpserver/httpserver.h"

namespace helmix::fuzzing {

// Starts the server of `o` (its address is set here) on the targets' one loop; never destroyed.
inline httpserver::Server& ServeForEver(httpserver::Options o) {
  static auto* loops = new httpserver::Loops(1);  // kept where the leak check sees it
  o.address = "127.0.0.1:0";
  auto s = httpserver::Server::Listen(std::move(o), *loops);
  if (!s.ok()) {
    std::abort();
  }
  s.value()->Serve();
  return *s.value().release();
}

// A new connection of `server`: the client's end of a socketpair whose other end it adopted.
inline int Connect(httpserver::Server& server) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    std::abort();
  }
  server.Adopt(fds[1]);
  return fds[0];
}

inline std::string SendAndRead(int fd, const uint8_t* data, std::size_t size) {
  std::string got;
  std::size_t sent = 0;
  bool write_open = true;
  for (;;) {
    if (write_open && sent == size) {
      shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    int n = poll(&p, 1, 20000);
    if (n == 0) {
      std::abort();  // the server neither answers nor closes
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::abort();
    }
    if (write_open && (p.revents & POLLOUT) != 0) {
      ssize_t w = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server closed early (an error answer)
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        break;
      }
      if (r > 0) {
        got.append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  close(fd);
  return got;
}

}  // namespace helmix::fuzzing
