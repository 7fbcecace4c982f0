// The live routing table: the rules of plain and wildcard domains and the upstream validations
// of the ACME answers. Immutable once published; each deployment stores a new one whole, and
// the front ends read the current one without a lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/router/engine/rule.h"

namespace helmix::reqrouter {

using RuleMap = std::map<std::string, std::shared_ptr<Rule>, std::less<>>;

struct Routing {
  RuleMap rules;          // by domain name
  RuleMap wildcardRules;  // by the wildcard domain without its leading "*."
  std::map<std::string, std::vector<std::string>> upstream;
};

// The wildcard rule that covers `name`, or null: the part after the first "." is looked up,
// only when that part itself holds a "." (a name of two labels never finds a rule stored under
// its last label).
std::shared_ptr<Rule> wildcardRule(const RuleMap& wildcard_rules, std::string_view name);

}  // namespace helmix::reqrouter
