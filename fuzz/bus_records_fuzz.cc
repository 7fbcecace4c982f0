// The other records that arrive over the bus (overrides, UID and lock requests, traces,
// validations, ACME solutions, heartbeats of agents, node health answers): read, write, read
// again. What was read is a fixed point: the second reading gives the same canonical bytes as
// the first, and writing it gives the same JSON. (A certificate read from a document may drop
// details of the document that its location type does not keep, so the first writing is the
// reference, not the input.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/ds/config.h"
#include "pkg/ds/records.h"
#include "pkg/ds/reports.h"

namespace {

template <typename T>
void RoundTrip(std::string_view in) {
  using namespace helmix;
  T v;
  if (!ds::FromJSON(in, v).ok()) {
    return;
  }
  Result<std::string> out = ds::ToJSON(v);
  if (!out.ok()) {
    return;
  }
  T back;
  if (!ds::FromJSON(*out, back).ok() || ds::ToBytes(back) != ds::ToBytes(v)) {
    std::abort();
  }
  Result<std::string> again = ds::ToJSON(back);
  if (!again.ok() || *again != *out) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix::ds;
  if (size == 0) {
    return 0;
  }
  // The first byte picks the record, the rest is the document.
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      RoundTrip<Config>(in);
      break;
    case 1:
      RoundTrip<ConfigResp>(in);
      break;
    case 2:
      RoundTrip<Heartbeat>(in);
      break;
    case 3:
      RoundTrip<RouterTrace>(in);
      break;
    case 4:
      RoundTrip<RoutingSet>(in);
      break;
    case 5:
      RoundTrip<ACMEChallengeSolution>(in);
      break;
    case 6:
      RoundTrip<HealthCheckResponse>(in);
      break;
    case 7:
      RoundTrip<Message>(in);
      break;
    default:
      RoundTrip<CertificateTLS>(in);
      break;
  }
  return 0;
}
