// Token texts pushed as overrides or carried in messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/tokens/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tokens::DecodeUID(in);
  (void)tokens::DecodeToken(in);
  return 0;
}
