// The live routing table: the rules of plain and wildcard domains and the upstream validations
// of the ACME answers. Immutable once published; each deployment stores a new one whole, and
// the front ends read the current one without a lock.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/router/engine/rule.h"

namespace helmix::reqrouter {

using RuleMap = std::map<std::string, std::shared_ptr<Rule>, std::less<>>;

// Ready once its owner is freed; a copy has a signal of its own. A routing table's tells the
// deployment that the last request that read the table has let go of it.
class FreeSignal {
 public:
  FreeSignal() = default;
  FreeSignal(const FreeSignal& /*other*/) : FreeSignal() {}
  FreeSignal& operator=(const FreeSignal& /*other*/) { return *this; }
  ~FreeSignal() { done_.set_value(); }
  std::shared_future<void> Freed() const { return freed_; }

 private:
  std::promise<void> done_;
  std::shared_future<void> freed_ = done_.get_future().share();
};

struct Routing {
  RuleMap rules;          // by domain name
  RuleMap wildcardRules;  // by the wildcard domain without its leading "*."
  std::map<std::string, std::vector<std::string>> upstream;
  FreeSignal freed;
};

// The wildcard rule that covers `name`, or null: the part after the first "." is looked up,
// only when that part itself holds a "." (a name of two labels never finds a rule stored under
// its last label).
std::shared_ptr<Rule> wildcardRule(const RuleMap& wildcard_rules, std::string_view name);
// The same rule as the map's own entry (null when none): no reference count is taken.
const std::shared_ptr<Rule>* wildcardRuleEntry(const RuleMap& wildcard_rules,
                                               std::string_view name);

}  // namespace helmix::reqrouter
