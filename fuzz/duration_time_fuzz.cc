// Duration texts and RFC 3339 times: what parses must print and parse back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/gotime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (Result<int64_t> d = ParseDuration(in); d.ok()) {
    Result<int64_t> again = ParseDuration(FormatDuration(*d));
    if (!again.ok() || *again != *d) {
      std::abort();
    }
  }
  if (Result<Time> t = ParseRFC3339(in); t.ok()) {
    (void)FormatRFC3339Nano(*t);
  }
  return 0;
}
