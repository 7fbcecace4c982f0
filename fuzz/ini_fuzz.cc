// The INI configuration file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/ini/ini.h"

// Only parsing is exercised and its result is dropped, so any input that returns passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  helmix::ini::Reader r;
  (void)r.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
