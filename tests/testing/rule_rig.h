// A rule with hand-made endpoints for selection tests and benchmarks: endpoints whose health
// for the rule's domain, utilization, limit, position and tags are set directly (their probes
// start healthy and never fire within a test), and a fake of the router side with switchable
// GeoIP and ASN look-ups and live request counters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/helpers/pools.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/rule.h"
#include "src/router/health/healthprobe.h"
#include "tests/testing/fake_endpoint_owner.h"

namespace helmix::testing {

class FakeRouter : public reqrouter::RouterIface {
 public:
  bool geo = false;
  bool asn = false;
  std::function<Result<mmdb::GeoInfo>(std::string_view)> lookupIP = [](std::string_view) {
    return Result<mmdb::GeoInfo>(Error("no database"));
  };
  std::function<Result<mmdb::Geolocation>(std::string_view)> lookupGeolocation =
      [](std::string_view) { return Result<mmdb::Geolocation>(Error("no database")); };
  std::function<Result<uint32_t>(std::string_view)> lookupASN = [](std::string_view) {
    return Result<uint32_t>(Error("no database"));
  };
  routerstats::Stats stats;
  FakeEndpointOwner owner;

  bool GeoIPEnabled() const override { return geo; }
  bool ASNEnabled() const override { return asn; }
  Result<mmdb::GeoInfo> LookupIP(std::string_view ip) const override { return lookupIP(ip); }
  Result<mmdb::Geolocation> LookupGeolocation(std::string_view ip) const override {
    return lookupGeolocation(ip);
  }
  Result<uint32_t> LookupASN(std::string_view ip) const override { return lookupASN(ip); }
  routerstats::Stats& Stats() override { return stats; }
  reqrouter::EndpointOwner* ProbeOwner() override { return &owner; }
};

struct EndpointSpec {
  int64_t id = 0;
  std::string name;
  bool healthy = true;
  double mbps = 0;
  double score = 0;
  double limit = 0;  // hard bandwidth limit, 0 for none
  double lat = 0;
  double lon = 0;
  std::vector<int64_t> tags;  // tag IDs
  std::string baseURL = "http://127.0.0.1:1";
  std::string ipv4;
};

class RuleRig {
  // First, so that they outlive every endpoint below.
  IoPool io_{1};
  WorkerPool workers_{1};

 public:
  static constexpr int64_t kDomainID = 11;
  static constexpr ds::Duration kHour{3600LL * 1000 * 1000 * 1000};

  // `router_tags`: the tag IDs the router shares with endpoints (MatchingTags).
  explicit RuleRig(std::string fqdn = "cdn.example", std::vector<int64_t> router_tags = {})
      : fqdn_(std::move(fqdn)) {
    for (int64_t t : router_tags) {
      routerTags_[t] = "tag" + std::to_string(t);
    }
    rule = std::make_shared<reqrouter::Rule>();
    rule->FQDN = fqdn_;
    rule->DomainID = kDomainID;
  }
  ~RuleRig() {
    rule->Stop(true);
    for (auto& ep : all_) {
      ep->Stop();
    }
    // The io threads first: a probe's completion posts to the workers, which must not be
    // torn down under it; the contexts stay until the pool goes, so a worker's late post to
    // them is dropped.
    io_.Stop();
    workers_.Stop();
  }

  reqrouter::EndpointPtr Add(const EndpointSpec& s) {
    auto ep = reqrouter::Endpoint::Make(io_, workers_);
    ds::AgentConfig cfg;
    cfg.BaseURL = s.baseURL;
    cfg.Latitude = s.lat;
    cfg.Longitude = s.lon;
    cfg.MaxMbpsHard = s.limit;
    cfg.IPv4 = s.ipv4;
    std::vector<ds::Tag> tags;
    for (int64_t t : s.tags) {
      ds::Tag tag;
      tag.ID = t;
      tag.Name = "tag" + std::to_string(t);
      tags.push_back(tag);
    }
    ep->Start(s.name, s.id, cfg, tags, routerTags_, false, &router.owner);
    ds::RoutingSet rs;
    rs.Agents = {s.id};
    ds::Domain d;
    d.ID = kDomainID;
    d.FQDN = fqdn_;
    rs.Domains = {d};
    rs.Rule.HealthCheck.HealthCheckInterval = kHour;
    rs.Rule.HealthCheck.HealthCheckStartHealthy = true;
    ep->InitProbes({rs});
    ep->SetUtilization(s.mbps, s.score);
    SetHealthy(ep, s.healthy);
    all_.push_back(ep);
    rule->Endpoints.push_back(ep);
    rule->ScoreEndpoints.push_back(ep);
    return ep;
  }

  void SetHealthy(const reqrouter::EndpointPtr& ep, bool healthy) {
    for (auto& [fqdn, p] : ep->DomainProbesCopy()) {
      p->SetState(healthy ? ds::NodeState::Running : ds::NodeState::Down);
    }
  }

  // Starts the rule with the lookup order (and the rest of RoutingRules as set), enters the tag
  // routes, sorts its lists, and installs the domain and endpoints in the counters.
  void Start(std::vector<std::string> order, std::vector<ds::RejectRoute> rejects = {}) {
    rule->RoutingRules.LookupOrder = std::move(order);
    rule->Start(rejects, router);
    for (const auto& tr : tagRoutes) {
      rule->TagRoutes[tr.ID] = tr;
    }
    rule->SortEndpoints();
    std::set<int64_t> ids;
    for (auto& ep : all_) {
      ids.insert(ep->ID);
    }
    router.stats.Init("test", {{fqdn_, kDomainID}}, ids);
  }

  reqrouter::EndpointPtr ByName(const std::string& name) const {
    for (const auto& e : all_) {
      if (e->State()->Name == name) {
        return e;
      }
    }
    return nullptr;
  }

  std::vector<std::string> Names(const reqrouter::EndpointList& eps) const {
    std::vector<std::string> out;
    for (const auto& e : eps) {
      out.push_back(e->State()->Name);
    }
    return out;
  }

  FakeRouter router;
  std::shared_ptr<reqrouter::Rule> rule;
  // Entered in the rule's TagRoutes by Start (the deployment fills them after Rule::Start).
  std::vector<ds::TagRoute> tagRoutes;

 private:
  std::string fqdn_;
  std::map<int64_t, std::string> routerTags_;
  std::vector<reqrouter::EndpointPtr> all_;
};

}  // namespace helmix::testing
