// Bus bodies as the subscriptions decode them: plain or gzip-compressed (bounded inflation),
// into text and into a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/cnats/payload.h"
#include "pkg/ds/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)cnats::decodePayload<std::string>(body);
  (void)cnats::decodePayload<ds::RoutingConfig>(body);
  (void)cnats::decodePayload<ds::Agent>(body);
  return 0;
}
