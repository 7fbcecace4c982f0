// The router as the front ends see it, for tests: a live table built by hand, counters, an
// ACME store, client-address settings, and a selection view without GeoIP or ASN databases.
// Endpoints made healthy through real probes against a fake cache node.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helpers/pools.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/rule.h"
#include "src/router/frontend/frontend.h"
#include "tests/testing/fake_endpoint_owner.h"

namespace helmix::testing {

class FakeFrontEndHost : public reqrouter::FrontEndHost, public reqrouter::RouterIface {
 public:
  std::shared_ptr<const reqrouter::Routing> current() const override {
    std::lock_guard g(mu_);
    return table_;
  }
  void SetTable(std::shared_ptr<const reqrouter::Routing> t) {
    std::lock_guard g(mu_);
    table_ = std::move(t);
  }
  reqrouter::RouterIface& Engine() override { return *this; }
  routerstats::Stats& Counters() override { return stats; }
  reqrouter::ACMEStore& ACME() override { return acme; }
  const TrustedProxies& TrustedProxyList() const override { return trusted; }
  bool UseProxyHeaders() const override { return useProxyHeaders; }

  bool GeoIPEnabled() const override { return false; }
  bool ASNEnabled() const override { return false; }
  Result<mmdb::GeoInfo> LookupIP(std::string_view) const override { return Error("no GeoIP"); }
  Result<mmdb::Geolocation> LookupGeolocation(std::string_view) const override {
    return Error("no GeoIP");
  }
  Result<uint32_t> LookupASN(std::string_view) const override { return Error("no ASN"); }
  routerstats::Stats& Stats() override { return stats; }
  reqrouter::EndpointOwner* ProbeOwner() override { return &owner; }

  routerstats::Stats stats;
  reqrouter::ACMEStore acme;
  TrustedProxies trusted;
  bool useProxyHeaders = false;
  FakeEndpointOwner owner;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const reqrouter::Routing> table_;
};

// An endpoint whose probes (window 1, threshold 1, every 20 ms) ask `probeBaseURL` for each of
// `fqdns`; WaitHealthy waits until the first answers made it healthy.
inline std::shared_ptr<reqrouter::Endpoint> ProbedEndpoint(const std::string& name, int64_t id,
                                                           ds::AgentConfig cfg,
                                                           const std::vector<std::string>& fqdns,
                                                           reqrouter::EndpointOwner* owner) {
  auto ep = reqrouter::Endpoint::Make();
  cfg.AgentID = id;
  ep->Start(name, id, cfg, {}, {}, false, owner);
  ds::RoutingSet rs;
  rs.Agents = {id};
  int64_t did = 1;
  for (const std::string& f : fqdns) {
    ds::Domain d;
    d.ID = did++;
    d.FQDN = f;
    rs.Domains.push_back(d);
  }
  rs.Rule.HealthCheck.HealthCheckInterval = 20 * 1000000;
  rs.Rule.HealthCheck.HealthCheckWindowSize = 1;
  rs.Rule.HealthCheck.HealthCheckThreshold = 1;
  rs.Rule.HealthCheck.HealthCheckTimeout = 2000 * 1000000LL;
  ep->InitProbes({rs});
  return ep;
}

inline bool WaitHealthy(const std::vector<std::shared_ptr<reqrouter::Endpoint>>& eps,
                        const std::string& fqdn,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool all = true;
    for (const auto& ep : eps) {
      all = all && ep->Healthy(fqdn);
    }
    if (all) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // health has no event to await
  }
}

// A rule as a deployment would publish it, with the switches and endpoints given; the tests
// set the rest.
inline std::shared_ptr<reqrouter::Rule> MakeTestRule(const std::string& fqdn, int64_t domain_id,
                                                     bool dns, bool http,
                                                     reqrouter::EndpointList eps) {
  auto r = std::make_shared<reqrouter::Rule>();
  r->FQDN = fqdn;
  r->DomainID = domain_id;
  r->RoutingRules.DNS = dns;
  r->RoutingRules.HTTP = http;
  r->Endpoints = std::move(eps);
  return r;
}

// Puts a reject route first in the rule's lookup order, its entry made as the deployment makes
// it.
inline void AddTestReject(reqrouter::Rule& rule, const ds::RejectRoute& route) {
  rule.Reject.IDToRejectRoute[route.ID] = reqrouter::RejectEntry::Make(route, "test reject");
  reqrouter::RoutingDetail d;
  d.Identifier = ds::RoutingTypeIdentifier::Reject;
  d.Name = "reject";
  d.ID = route.ID;
  d.DisplayName = "Reject:" + std::to_string(route.ID);
  rule.LookupOrderDetails.insert(rule.LookupOrderDetails.begin(), d);
}

}  // namespace helmix::testing
