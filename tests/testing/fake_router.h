// Fakes for selection tests and benchmarks: the router side a selection talks to (database
// switches, look-ups from tables or from a real database, counters) and endpoints whose domain
// health a test sets. Header-only, so that it links beside helmix_reqrouter in any order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/pools.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/mmdb/mmdb.h"
#include "src/router/endpoint.h"
#include "src/router/epselector.h"
#include "src/router/healthprobe.h"
#include "tests/testing/fake_endpoint_owner.h"

namespace helmix::testing {

// The router side of a selection: database switches and answers from tables, counters.
class FakeRouter : public reqrouter::RouterIface {
 public:
  bool geo = true;
  bool asn = true;
  std::map<std::string, uint32_t> asns;
  std::map<std::string, mmdb::Geolocation> places;
  // When set, positions and geolocations come from this database instead of `places`.
  mmdb::Database* db = nullptr;
  routerstats::Stats stats;
  FakeEndpointOwner owner;

  bool GeoIPEnabled() const override { return geo; }
  bool ASNEnabled() const override { return asn; }
  Result<mmdb::GeoInfo> LookupIP(std::string_view ip) const override {
    if (db != nullptr) {
      return db->LookupIP(ip);
    }
    return Error("not a valid IP");
  }
  Result<mmdb::Geolocation> LookupGeolocation(std::string_view ip) const override {
    if (db != nullptr) {
      return db->LookupGeolocation(ip, mmdb::Names::kEnglish);
    }
    auto it = places.find(std::string(ip));
    if (it == places.end()) {
      return Error("failed to lookup geolocation, not a valid IP");
    }
    return it->second;
  }
  Result<uint32_t> LookupASN(std::string_view ip) const override {
    auto it = asns.find(std::string(ip));
    if (it == asns.end()) {
      return Error("not a valid IP");
    }
    return it->second;
  }
  routerstats::Stats& Stats() override { return stats; }
  reqrouter::EndpointOwner* ProbeOwner() override { return &owner; }
};

// Endpoints with one domain probe each whose state the test sets (the probe itself is stopped,
// so no attempt changes it).
class Fleet {
 public:
  ~Fleet() {
    for (auto& e : eps_) {
      e->Stop();
    }
  }
  // Endpoint `id` named "<id>-node", healthy or down for `fqdn`, configured at lat, lon.
  reqrouter::EndpointPtr Make(int64_t id, const std::string& fqdn, bool healthy, double lat = 0,
                              double lon = 0) {
    auto ep = reqrouter::Endpoint::Make(io_, workers_);
    ds::AgentConfig cfg;
    cfg.BaseURL = Sprintf("http://node%d.example", id);
    cfg.Latitude = lat;
    cfg.Longitude = lon;
    ep->Start(Sprintf("%d-node", id), id, cfg, {}, {}, false, &owner_);
    ep->ReshapeProbes(true);
    ds::RoutingSet rs;
    rs.Agents = {id};
    ds::Domain d;
    d.ID = 1;
    d.FQDN = fqdn;
    rs.Domains = {d};
    rs.Rule.HealthCheck.HealthCheckInterval = 3600'000'000'000;
    rs.Rule.HealthCheck.HealthCheckWindowSize = 6;
    rs.Rule.HealthCheck.HealthCheckThreshold = 3;
    rs.Rule.HealthCheck.HealthCheckTimeout = 1'000'000'000;
    ep->InitProbes({rs});
    auto probe = ep->ProbesCopy().begin()->second;
    probe->Stop();
    probe->SetState(healthy ? ds::NodeState::Running : ds::NodeState::Down);
    probe->SetActiveDomains(
        std::make_shared<const reqrouter::DomainSet>(std::vector<std::string>{fqdn}));
    eps_.push_back(ep);
    return ep;
  }

 private:
  IoPool io_{1};
  WorkerPool workers_{1};
  FakeEndpointOwner owner_;
  std::vector<reqrouter::EndpointPtr> eps_;
};

}  // namespace helmix::testing
