// PostgreSQL binary composite rows.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/ds/pgbinary.h"

// Both decoders get the same raw bytes and their results are discarded, so only a crash or a
// sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ds::pg::DecodeComposite(in);
  (void)ds::pg::CompositeToJSON(in, {"a", "b", "c"});
  return 0;
}
