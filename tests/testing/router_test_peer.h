// The router's friend in tests: what a test sees of its private deployment state, and the
// switches that make it deploy set by set.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/router/control/router.h"
#include "src/router/engine/rule.h"

namespace helmix::reqrouter {

class RouterTestPeer {
 public:
  explicit RouterTestPeer(Router& r) : r_(r) {}
  void SetBaseDir(std::string d) { r_.baseDir = std::move(d); }
  // Every deployment builds set by set, re-initialises the counters and encodes every set.
  void SetBySet() { r_.proportional = false; }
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

}  // namespace helmix::reqrouter
