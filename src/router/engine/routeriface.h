// What the routing engine needs of its owner (RouterIface): the GeoIP and ASN databases, the
// request counters and where external probes report. The control plane implements it; the
// engine's modules and the plugin exchange take it instead of the Router.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/helpers/result.h"
#include "pkg/mmdb/types.h"
#include "pkg/routerstats/routerstats.h"
#include "src/router/health/probed.h"

namespace helmix::reqrouter {

class Outbound;

// What a selection and a rule need of the router: the GeoIP and ASN databases with their
// switches, the request counters, and where external probes report. The Router implements
// it; tests fake it. Modules below the router take this, never the Router itself.
class RouterIface {
 public:
  virtual ~RouterIface() = default;
  virtual bool GeoIPEnabled() const = 0;
  virtual bool ASNEnabled() const = 0;
  // Only called while the matching switch is on.
  virtual Result<mmdb::GeoInfo> LookupIP(std::string_view ip) const = 0;
  virtual Result<mmdb::Geolocation> LookupGeolocation(std::string_view ip) const = 0;
  virtual Result<uint32_t> LookupASN(std::string_view ip) const = 0;
  virtual routerstats::Stats& Stats() = 0;
  // External probes of the rules report to it.
  virtual EndpointOwner* ProbeOwner() = 0;
  // What the external probes of the rules send their requests through; the process-wide
  // Outbound unless the implementation has its own.
  virtual Outbound& ProbeOutbound();
};

}  // namespace helmix::reqrouter
