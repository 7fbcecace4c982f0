// override.json and the configuration pushes of Quorvex: a list of settings, each checked
// against the router's option table as a push would be.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/args/options.h"
#include "pkg/ds/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  static args::Options* opts = new args::Options();
  ds::List<ds::Config> records;
  if (!ds::FromJSON(std::string_view(reinterpret_cast<const char*>(data), size), records).ok()) {
    return 0;
  }
  for (const ds::Config& c : records) {
    (void)opts->ValidateFlag(c.Name, "router", c);
  }
  return 0;
}
