// A raw HTTP/1.1 client for front-end and management tests: writes the given bytes to 127.0.0.1
// (or ::1) and reads answers back, so tests can send odd request lines, pipelined requests and
// slow bodies; answers to HEAD carry no body whatever their Content-Length says. And curl, run
// without a shell, for tests that want a client other than their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::testing {

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;
  // The first value of a header (name compared ignoring case); empty when absent.
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// "POST <path> HTTP/1.1" with Host, Content-Length and the body.
std::string PostRequest(std::string_view path, std::string_view body);
// "GET <target> HTTP/1.1" with the given header lines ("Name: value").
std::string GetRequest(std::string_view target, const std::vector<std::string>& headers);
// "<method> <target> HTTP/1.1" with Host, Content-Length 0 for POST and PUT, and the header lines.
std::string MethodRequest(std::string_view method, std::string_view target,
                          const std::vector<std::string>& headers = {});

// Sends `request` on a new connection and reads one answer (Content-Length framed, or up to
// the end of the connection; none for HEAD). `ipv6` connects to ::1.
Result<RawReply> RawHTTP(int port, std::string_view request, bool ipv6 = false);
// The same over TLS (no certificate check) with the server name `server_name`: one answer, read
// up to the end of the connection.
Result<RawReply> RawHTTPS(int port, std::string_view request, const std::string& server_name);
// `method` on `target` (MethodRequest with "Connection: close") and its answer.
Result<RawReply> Fetch(int port, std::string_view method, std::string_view target);
// Sends all bytes at once and reads `n` answers from the same connection.
Result<std::vector<RawReply>> RawHTTPMany(int port, std::string_view requests, std::size_t n);

// Runs curl (from PATH) with `args` and gives its standard output; an exit status other than 0
// is an error that carries standard error.
Result<std::string> Curl(const std::vector<std::string>& args);

}  // namespace helmix::testing
