// The parts of a redirector request read before the rule look-up: the Host header (with and
// without a port) and the request target's path and query; and the target's percent-encoding
// for a Location.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/helpers/urlquery.h"
#include "src/router/frontend/httprouter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  using namespace helmix::reqrouter;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A host that normalises is stable: normalising it again gives it back.
  for (bool hasPort : {true, false}) {
    RequestHost h = NormalizeHost(in, hasPort);
    if (!h.valid) {
      if (!h.host.empty()) {
        std::abort();
      }
      continue;
    }
    RequestHost again = NormalizeHost(h.host, false);
    if (!again.valid || again.host != h.host) {
      std::abort();
    }
  }
  std::string_view stripped = stripHostPort(in);
  if (stripped.size() > in.size()) {
    std::abort();
  }
  std::string_view path = TargetPath(in);
  std::string_view query = TargetQuery(in);
  if (path.size() + query.size() > in.size()) {
    std::abort();
  }
  (void)PathUnescape(path);
  (void)QueryUnescape(query);
  for (std::string_view key : {"a", "domain", "", "x y"}) {
    (void)QueryFirst(query, key);
  }
  // An encoded target holds URI characters only, encodes to itself again, and decodes to the
  // bytes given when they held no "%".
  for (URIPart part : {URIPart::kTarget, URIPart::kReference}) {
    std::string once;
    AppendURIEscaped(once, in, part);
    std::string twice;
    AppendURIEscaped(twice, once, part);
    if (twice != once ||
        once.find_first_of(std::string_view("\0\r\n \x7f", 5)) != std::string::npos) {
      std::abort();
    }
    for (char c : once) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        std::abort();
      }
    }
    if (in.find('%') == std::string_view::npos && PathUnescape(once) != std::string(in)) {
      std::abort();
    }
  }
  return 0;
}
