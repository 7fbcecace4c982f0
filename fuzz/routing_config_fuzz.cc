// The routing configuration as Quorvex pushes it: read, written back, read again, and the
// canonical bytes and hashes taken; writing what was read must read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/ds/hashes.h"
#include "pkg/ds/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ds::RoutingConfig c;
  if (!ds::FromJSON(in, c).ok()) {
    return 0;
  }
  Result<std::string> out = ds::ToJSON(c);
  if (!out.ok()) {
    return 0;  // NaN or an infinity cannot be written; reading refuses them anyway
  }
  ds::RoutingConfig back;
  if (!ds::FromJSON(*out, back).ok()) {
    std::abort();  // what we write we must read
  }
  if (ds::ToBytes(back) != ds::ToBytes(c)) {
    std::abort();
  }
  for (const ds::RoutingSet& rs : c.RoutingSets) {
    (void)ds::RoutingSetSHA(rs);
  }
  (void)ds::AgentsSHA(c.Agents);
  return 0;
}
