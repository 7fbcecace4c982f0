// The listeners' request reading: raw bytes from a client, fed to the HTTP server over a
// socketpair (no listener, no network), as many pipelined requests as the input holds, read
// until the server closes. The handler reads every part of each request; a request whose
// target holds "defer" is answered through a Responder. Whatever the bytes, the server answers
// in HTTP/1.1 and closes once the input ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/discard_log.h"
#include "fuzz/socketpair.h"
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

// One loop and one server for the whole run.
helmix::httpserver::Server& TheServer() {
  static helmix::httpserver::Server& server = [] {
    helmix::httpserver::Options o;
    o.handler = Answer;
    // Small limits, so that inputs of fuzzer size reach them.
    o.body_limit = 4096;
    o.header_limit = 2048;
    return std::ref(helmix::fuzzing::ServeForEver(std::move(o)));
  }();
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string got = helmix::fuzzing::SendAndRead(helmix::fuzzing::Connect(TheServer()), data, size);
  if (!got.empty() && got.compare(0, 9, "HTTP/1.1 ") != 0) {
    std::abort();
  }
  return 0;
}
