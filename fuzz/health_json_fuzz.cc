// The health JSON a cache node answers a probe with: the first byte picks the content type
// the node claims, the rest is the body. A decoded domain list goes into the set probes
// consult on every request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/discard_log.h"
#include "src/router/health/healthprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix::reqrouter;
  if (size == 0) {
    return 0;
  }
  static const char* const kTypes[] = {
      "application/vnd.router.healthcheck+json",
      "Application/VND.Router.Healthcheck+JSON; charset=utf-8",
      "application/json",
      "text/plain",
      "",
  };
  std::string type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  HealthJSON h = ParseHealthJSON(body, type);
  if (h.parsed && !h.isJSON) {
    std::abort();
  }
  if (!h.parsed || h.doc.Domains.IsNull()) {
    return 0;
  }
  std::vector<std::string> names = h.doc.Domains;
  DomainSet set(names);
  for (const std::string& n : names) {
    if (!set.Contains(n)) {
      std::abort();
    }
  }
  if (set.size() > names.size() || DomainSet(set.Names()) != set) {
    std::abort();
  }
  return 0;
}
