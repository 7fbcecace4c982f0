// The reply bytes of a routing plugin: verified as the client takes them in, read defensively,
// then made into the reject answer a plugin may send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/discard_log.h"
#include "src/router/engine/pluginexchange.h"
#include "src/router/engine/rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  using namespace helmix::reqrouter;
  auto reply = PluginReply::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply.ok()) {
    return 0;
  }
  auto a = ParseReply(&*reply);
  if (!a.ok()) {
    return 0;
  }
  if (a->Headers.size() > static_cast<size_t>(kMaxReplyHeaders) ||
      (a->StatusCode != 0 && (a->StatusCode < 100 || a->StatusCode > 599))) {
    std::abort();
  }
  if (a->Custom) {
    auto r = PluginReject(RejectEntry{}, *a);
    if (r->Route.DNSRespIPv4s.size() > 32 || r->Route.DNSRespIPv6s.size() > 32) {
      std::abort();
    }
  }
  return 0;
}
