#include "src/router/engine/routing.h"

namespace helmix::reqrouter {

std::shared_ptr<Rule> wildcardRule(const RuleMap& wildcard_rules, std::string_view name) {
  if (wildcard_rules.empty()) {
    return nullptr;
  }
  auto dot = name.find('.');
  if (dot == std::string_view::npos) {
    return nullptr;
  }
  std::string_view parent = name.substr(dot + 1);
  if (parent.find('.') == std::string_view::npos) {
    return nullptr;
  }
  auto it = wildcard_rules.find(parent);
  return it == wildcard_rules.end() ? nullptr : it->second;
}

}  // namespace helmix::reqrouter
