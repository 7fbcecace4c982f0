/*
 * Finds the wildcard rule covering a host name by dropping its first label and looking up the
 * rest; wildcardRule copies the shared pointer out of the entry that wildcardRuleEntry returns.
 */
#include "src/router/engine/routing.h"

namespace helmix::reqrouter {

const std::shared_ptr<Rule>* wildcardRuleEntry(const RuleMap& wildcard_rules,
                                               std::string_view name) {
  if (wildcard_rules.empty()) {
    return nullptr;
  }
  auto dot = name.find('.');
  if (dot == std::string_view::npos) {
    return nullptr;
  }
  std::string_view parent = name.substr(dot + 1);
  // "a.example.com" looks up "example.com"; for "a.com" the parent "com" holds no dot, so the
  // result is null.
  if (parent.find('.') == std::string_view::npos) {
    return nullptr;
  }
  auto it = wildcard_rules.find(parent);
  return it == wildcard_rules.end() ? nullptr : &it->second;
}

std::shared_ptr<Rule> wildcardRule(const RuleMap& wildcard_rules, std::string_view name) {
  const std::shared_ptr<Rule>* e = wildcardRuleEntry(wildcard_rules, name);
  return e != nullptr ? *e : nullptr;
}

}  // namespace helmix::reqrouter
