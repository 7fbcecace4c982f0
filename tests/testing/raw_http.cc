#include "tests/testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace helmix::testing {

std::string RawReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      return v;
    }
  }
  return "";
}

bool RawReply::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::string PostRequest(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
         "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string GetRequest(std::string_view target, const std::vector<std::string>& headers) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\n";
  for (const std::string& h : headers) {
    r += h + "\r\n";
  }
  return r + "\r\n";
}

namespace {

int dial(int port, bool ipv6) {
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

// Parses one answer from the front of `buf`; false when it is not complete yet.
bool parseOne(std::string& buf, RawReply* out, bool eof) {
  std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) {
    return false;
  }
  RawReply r;
  std::string head = buf.substr(0, end);
  std::size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  if (status.size() < 12) {
    return false;
  }
  r.status = std::atoi(status.c_str() + 9);
  std::size_t len = std::string::npos;
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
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
      v.erase(0, v.find_first_not_of(' '));
      if (strcasecmp(k.c_str(), "content-length") == 0) {
        len = std::stoul(v);
      }
      r.headers.emplace_back(k, v);
    }
    pos = e + 2;
  }
  std::size_t bodyStart = end + 4;
  if (len == std::string::npos) {
    if (!eof) {
      return false;
    }
    len = buf.size() - bodyStart;
  }
  if (buf.size() < bodyStart + len) {
    return false;
  }
  r.body = buf.substr(bodyStart, len);
  buf.erase(0, bodyStart + len);
  *out = std::move(r);
  return true;
}

Result<std::vector<RawReply>> exchange(int port, std::string_view request, std::size_t n,
                                       bool ipv6) {
  int fd = dial(port, ipv6);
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
  std::vector<RawReply> out;
  std::string buf;
  char tmp[16384];
  bool eof = false;
  while (out.size() < n) {
    RawReply r;
    if (parseOne(buf, &r, eof)) {
      out.push_back(std::move(r));
      continue;
    }
    if (eof) {
      break;
    }
    ssize_t got = read(fd, tmp, sizeof tmp);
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
  auto r = exchange(port, request, 1, ipv6);
  if (!r.ok()) {
    return r.error();
  }
  return std::move((*r)[0]);
}

Result<std::vector<RawReply>> RawHTTPMany(int port, std::string_view requests, std::size_t n) {
  return exchange(port, requests, n, false);
}

}  // namespace helmix::testing
