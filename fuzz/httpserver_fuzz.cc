// The listeners' request reading: raw bytes from a client, fed to the HTTP server over a
// socketpair (no listener, no network), as many pipelined requests as the input holds, read
// until the server closes. The handler reads every part of each request; a request whose
// target holds "defer" is answered through a Responder. Whatever the bytes, the server answers
// in HTTP/1.1 and closes once the input ends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/httpserver/httpserver.h"

namespace {

using helmix::httpserver::Exchange;

void Answer(Exchange& ex) {
  const helmix::httpserver::Request& r = ex.Req();
  std::string& b = ex.Res().Body();
  b.append(r.Method()).append(" ").append(r.Target());
  b.append(r.Version() == 10 ? " 1.0" : " 1.1");
  for (const helmix::httpserver::Field& f : r.Fields()) {
    b.append(" ").append(f.name).append("=").append(f.value);
  }
  b.append(" host=").append(r.Header("host").value_or("-"));
  b.append(" body=").append(r.Body());
  b.append(" peer=").append(r.PeerAddress().to_string());
  if (r.Header("connection").value_or("") == "close") {
    ex.Res().Close();
  }
  if (r.Target().find("defer") != std::string_view::npos) {
    ex.Defer().Send();
  }
}

// One loop and one server for the whole run, never destroyed.
helmix::httpserver::Server& TheServer() {
  static helmix::httpserver::Loops* loops = new helmix::httpserver::Loops(1);
  static helmix::httpserver::Server* server = [] {
    helmix::httpserver::Options o;
    o.address = "127.0.0.1:0";
    o.handler = Answer;
    // Small limits, so that inputs of fuzzer size reach them.
    o.body_limit = 4096;
    o.header_limit = 2048;
    auto s = helmix::httpserver::Server::Listen(std::move(o), *loops);
    if (!s.ok()) {
      std::abort();
    }
    s.value()->Serve();
    return s.value().release();
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    std::abort();
  }
  TheServer().Adopt(fds[1]);
  // Write the input and read the answers at once: pipelined answers can fill the socket
  // buffers before the server has read the whole input.
  std::string got;
  std::size_t sent = 0;
  bool write_open = true;
  for (;;) {
    if (write_open && sent == size) {
      shutdown(fds[0], SHUT_WR);
      write_open = false;
    }
    pollfd p{fds[0], static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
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
      ssize_t w = send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        write_open = false;  // the server closed early (an error answer)
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      ssize_t r = recv(fds[0], buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        break;
      }
      if (r > 0) {
        got.append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  close(fds[0]);
  if (!got.empty() && got.compare(0, 9, "HTTP/1.1 ") != 0) {
    std::abort();
  }
  return 0;
}
