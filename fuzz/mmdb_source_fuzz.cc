// What the database loader reads as text: the configured source (a URL with scheme and host, or
// a path) and the remote's Last-Modified header in the three HTTP date forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/mmdb/fetch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)helmix::mmdb::IsRemoteURL(in);
  (void)helmix::mmdb::ParseHTTPDate(in);
  return 0;
}
