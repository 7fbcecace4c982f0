/*
 * Builds raw HTTP/1.1 request text and exchanges it with a loopback port over a plain or TLS
 * socket, parsing the answers by hand. Exchange writes every request byte first, then walks the
 * request text to note which requests are HEAD. It then calls ParseOne on a growing buffer and
 * reads more only while the front of the buffer is not yet a whole answer. ParseOne frames each
 * answer by Content-Length, by end of connection when there is no length, or by the header alone
 * for HEAD. It also removes the answer from the buffer, so pipelined answers follow one another.
 * RawHTTPS runs the same parser over an OpenSSL connection, and Curl collects both output streams
 * of a curl child with poll.
 */
#include "tests/testing/raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/helpers/strings.h"

namespace helmix::testing {

// This returns the first match in received order, so with two lines of the same name only the
// first value comes back. An absent header and a header with an empty value both give "".
std::string RawReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) {
      return v;
    }
  }
  return "";
}

bool RawReply::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) {
      return true;
    }
  }
  return false;
}

// The length is the byte count of body. For example, body "{}" gives "Content-Length: 2".
std::string PostRequest(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
         "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// No Host line is added here; the caller's header lines decide whether one is sent.
std::string GetRequest(std::string_view target, const std::vector<std::string>& headers) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\n";
  for (const std::string& h : headers) {
    r += h + "\r\n";
  }
  return r + "\r\n";
}

std::string MethodRequest(std::string_view method, std::string_view target,
                          const std::vector<std::string>& headers) {
  std::string r =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // POST and PUT get an explicit zero length; other methods go out with no length header.
  if (method == "POST" || method == "PUT") {
    r += "Content-Length: 0\r\n";
  }
  for (const std::string& h : headers) {
    r += h + "\r\n";
  }
  return r + "\r\n";
}

namespace {

// Returns a connected socket, or -1. The 10-second receive timeout makes a silent server fail the
// blocking read instead of hanging, and Exchange treats that failure as end of connection.
int Dial(int port, bool ipv6) {
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Parses one answer from the front of `buf`; false when it is not complete yet. An answer to
// HEAD ends with its header.
bool ParseOne(std::string& buf, RawReply* out, bool eof, bool head_only) {
  std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  RawReply r;
  std::string head = buf.substr(0, end);
  std::size_t line_end = head.find("\r\n");
  std::string status = head.substr(0, line_end);
  // A status line shorter than 12 characters counts as incomplete. "HTTP/1.1 200" is exactly 12,
  // and atoi at offset 9 reads its three digits.
  if (status.size() < 12) {
    return false;
  }
  r.status = std::atoi(status.c_str() + 9);
  std::size_t len = std::string::npos;
  // When the head holds only a status line, pos starts at its end and no headers are parsed.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) {
      e = head.size();
    }
    std::string line = head.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      std::string v = line.substr(colon + 1);
      // Only leading spaces are stripped; trailing whitespace stays in the stored value. When
      // Content-Length appears more than once, the last one sets len.
      v.erase(0, v.find_first_not_of(' '));
      if (EqualFoldASCII(k, "content-length")) {
        len = std::stoul(v);
      }
      r.headers.emplace_back(k, v);
    }
    pos = e + 2;
  }
  std::size_t body_start = end + 4;
  // An answer to HEAD has no body whatever its Content-Length says, so the next pipelined answer
  // starts right after its header.
  if (head_only) {
    len = 0;
  }
  // With no length, the body runs to end of connection. Until eof is known the answer stays
  // incomplete.
  if (len == std::string::npos) {
    if (!eof) {
      return false;
    }
    len = buf.size() - body_start;
  }
  // The whole body must be buffered. For example, a blank line ending at 100 with length 10 needs
  // at least 114 bytes in buf.
  if (buf.size() < body_start + len) {
    return false;
  }
  r.body = buf.substr(body_start, len);
  buf.erase(0, body_start + len);
  *out = std::move(r);
  return true;
}

Result<std::vector<RawReply>> Exchange(int port, std::string_view request, std::size_t n,
                                       bool ipv6) {
  int fd = Dial(port, ipv6);
  if (fd < 0) {
    return Error(std::string("connect: ") + strerror(errno));
  }
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t w = write(fd, request.data() + off, request.size() - off);
    if (w <= 0) {
      close(fd);
      return Error("write failed");
    }
    off += static_cast<std::size_t>(w);
  }
  // The methods of the requests, in order, for the answers to HEAD.
  std::vector<bool> heads;
  // Each request's header ends at a blank line, and its body length comes from "Content-Length: "
  // with that exact case and spacing. For example, header end 50 with length 2 puts the next
  // request at 56. heads[i] is true when request i starts with "HEAD ".
  for (std::size_t at = 0; at < request.size();) {
    heads.push_back(request.substr(at, 5) == "HEAD ");
    std::size_t e = request.find("\r\n\r\n", at);
    if (e == std::string_view::npos) {
      break;
    }
    std::size_t next = e + 4;
    std::string_view hdr = request.substr(at, e - at);
    if (std::size_t cl = hdr.find("Content-Length: "); cl != std::string_view::npos) {
      next += static_cast<std::size_t>(std::atoll(std::string(hdr.substr(cl + 16)).c_str()));
    }
    at = next;
  }
  std::vector<RawReply> out;
  std::string buf;
  char tmp[16384];
  bool eof = false;
  // Parsing comes before reading, so answers that are already buffered are taken without waiting
  // on the socket.
  while (out.size() < n) {
    RawReply r;
    // Answers beyond the counted requests are parsed as answers to non-HEAD requests.
    if (ParseOne(buf, &r, eof, out.size() < heads.size() && heads[out.size()])) {
      out.push_back(std::move(r));
      continue;
    }
    if (eof) {
      break;
    }
    ssize_t got = read(fd, tmp, sizeof tmp);
    // A read error or timeout counts as end of connection. ParseOne then gets one last try with
    // eof set, which lets an answer without a length complete.
    if (got <= 0) {
      eof = true;
      continue;
    }
    buf.append(tmp, static_cast<std::size_t>(got));
  }
  close(fd);
  if (out.size() < n) {
    return Error("connection closed after " + std::to_string(out.size()) + " answers: " + buf);
  }
  return out;
}

}  // namespace

Result<RawReply> RawHTTP(int port, std::string_view request, bool ipv6) {
  auto r = Exchange(port, request, 1, ipv6);
  if (!r.ok()) {
    return r.error();
  }
  return std::move((*r)[0]);
}

Result<RawReply> RawHTTPS(int port, std::string_view request, const std::string& server_name) {
  int fd = Dial(port, false);
  if (fd < 0) {
    return Error(std::string("connect: ") + strerror(errno));
  }
  // No verification is configured for this context, so any certificate is accepted. The server
  // name is sent through SNI.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  // Only the first request decides HEAD handling, because only one answer is read.
  const bool head = request.starts_with("HEAD ");
  const bool sent =
      SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
  std::string buf;
  RawReply r;
  bool parsed = false;
  char tmp[16384];
  // Reading goes on until an answer parses. When SSL_read ends, one final parse with eof set takes
  // a body that was framed by the close.
  while (sent && !(parsed = ParseOne(buf, &r, false, head))) {
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) {
      parsed = ParseOne(buf, &r, true, head);
      break;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  if (!parsed) {
    return Error(sent ? "no answer: " + buf : std::string("TLS handshake failed"));
  }
  return r;
}

Result<RawReply> Fetch(int port, std::string_view method, std::string_view target) {
  return RawHTTP(port, MethodRequest(method, target, {"Connection: close"}));
}

Result<std::vector<RawReply>> RawHTTPMany(int port, std::string_view requests, std::size_t n) {
  return Exchange(port, requests, n, false);
}

Result<std::string> Curl(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  // O_CLOEXEC keeps these pipe ends out of curl. The dup2 file actions still give curl its own
  // descriptors 1 and 2, and those are not close-on-exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return Error("pipe failed");
  }
  std::vector<std::string> argv_s = {"curl"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (auto& a : argv_s) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write ends, so reads return 0 once curl exits; otherwise the poll loop
  // would never see the end.
  close(out[1]);
  close(err[1]);
  std::string texts[2];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = rc == 0 ? 2 : 0;
  // Both pipes are drained together, so curl cannot block on a full error pipe while its output is
  // being waited on. When the spawn failed, open_fds is 0 and the loop is skipped.
  while (open_fds > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char b[16384];
        ssize_t got = read(fds[i].fd, b, sizeof b);
        if (got <= 0) {
          fds[i].fd = -1;
          --open_fds;
        } else {
          texts[i].append(b, static_cast<std::size_t>(got));
        }
      }
    }
  }
  close(out[0]);
  close(err[0]);
  if (rc != 0) {
    // posix_spawnp returns its error number instead of setting errno, so rc is what gets
    // described.
    return Error(std::string("curl: ") + strerror(rc));
  }
  int st = 0;
  // When curl did not exit normally, the message shows -1 as the status.
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return Error("curl failed (" + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -1) +
                 "): " + texts[1]);
  }
  return texts[0];
}

}  // namespace helmix::testing
