// The router's friend in tests: what a test sees of its private deployment state, and the
// switches that make it deploy set by set.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/ds/router_record.h"
#include "pkg/ds/routing.h"
#include "pkg/helpers/rwlock.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/routing.h"
#include "src/router/engine/rule.h"

namespace helmix::reqrouter {

class RouterTestPeer {
 public:
  explicit RouterTestPeer(Router& r) : r_(r) {}
  void SetBaseDir(std::string d) { r_.baseDir = std::move(d); }
  // Every deployment builds set by set, re-initialises the counters and encodes every set.
  void SetBySet() { r_.proportional = false; }
  // `f` runs in every deployment once its rules are built, before the swap.
  void OnRulesBuilt(std::function<void()> f) { r_.rulesBuiltForTests = std::move(f); }
  // The next throttled re-sort sorts at once, as if the last one were long ago.
  void OpenSortWindow() { r_.lastSort.store({}); }
  // The health entries of the full report.
  std::vector<ds::RoutingHealth> Health() const { return r_.getRoutingHealthStatus(); }
  // The endpoint-to-rules index: agent ID to the domain names of its rules.
  std::map<int64_t, std::set<std::string>> Index() {
    ReadGuard g(r_.confMutex);
    std::map<int64_t, std::set<std::string>> out;
    for (const auto& [id, rules] : r_.endpointToRules) {
      for (const Rule* rule : rules) {
        out[id].insert(rule->FQDN);
      }
    }
    return out;
  }

 private:
  Router& r_;
};

// The names of a rule's endpoints.
inline std::set<std::string> EndpointNames(const Rule& r) {
  std::set<std::string> out;
  Rule::EndpointsReadLock held(r);
  for (const auto& ep : r.Endpoints) {
    out.insert(ep->State()->Name);
  }
  return out;
}

// The live rule of a plain domain, or none.
inline std::shared_ptr<Rule> RuleOf(const Router& r, const std::string& domain) {
  auto live = r.current();
  auto it = live->rules.find(domain);
  return it == live->rules.end() ? nullptr : it->second;
}

// A rule as text: its settings, endpoints and tables, endpoint lists as ID sets (their order
// depends on sorts).
inline std::string RuleShape(const Rule& r) {
  std::string out = r.FQDN + " id=" + std::to_string(r.DomainID);
  auto ids = [](const EndpointList& l) {
    std::set<int64_t> s;
    for (const auto& ep : l) {
      s.insert(ep->ID);
    }
    std::string t = "{";
    for (int64_t id : s) {
      t += std::to_string(id) + ",";
    }
    return t + "}";
  };
  Rule::EndpointsReadLock held(r);
  out += " eps=" + ids(r.Endpoints) + " score=" + ids(r.ScoreEndpoints);
  auto rr = ds::ToJSON(r.RoutingRules);
  out += " rules=" + (rr.ok() ? *rr : "?");
  for (const auto& [id, name] : r.Tags) {
    out += " tag" + std::to_string(id) + "=" + name;
  }
  for (const auto& ns : r.NameServers) {
    out += " ns=" + ns;
  }
  for (const auto& [route, m] : r.ASN.ASNToEndpoints) {
    for (const auto& [asn, l] : m) {
      out += " asn" + std::to_string(route) + "/" + std::to_string(asn) + "=" + ids(l);
    }
  }
  for (const auto& [route, m] : r.CIDR.CIDRToEndpoints) {
    for (const auto& [cidr, l] : m) {
      out += " cidr" + std::to_string(route) + "/" + cidr + "=" + ids(l);
    }
  }
  for (const auto& [id, t] : r.ExtTemplates) {
    out += " ext" + std::to_string(id);
  }
  out += r.History ? " history" : " no-history";
  return out;
}

inline std::map<std::string, std::string> TableShape(const Routing& t) {
  std::map<std::string, std::string> out;
  for (const auto& [k, r] : t.rules) {
    out[k] = RuleShape(*r);
  }
  for (const auto& [k, r] : t.wildcardRules) {
    out["wildcard " + k] = RuleShape(*r);
  }
  return out;
}

}  // namespace helmix::reqrouter
