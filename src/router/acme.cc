/*
 * Holds ACME DNS challenge values per normalised name. It counts per zone how many names have
 * values, so Pending answers for a zone while any of its names is deployed.
 */
#include "src/router/acme.h"

#include <algorithm>

#include "pkg/helpers/patterns.h"
#include "pkg/log/log.h"

namespace helmix::reqrouter {

// Trailing dots are all dropped before lowercasing, so "Example.COM.." and "example.com" share a
// key.
std::string ACMEStore::Key(std::string_view name) {
  while (!name.empty() && name.back() == '.') {
    name.remove_suffix(1);
  }
  return ToLowerASCII(name);
}

// Removes the first "_acme-challenge." found anywhere; "_acme-challenge.example.com" counts under
// zone "example.com".
std::string ACMEStore::ZoneOf(const std::string& key) {
  static constexpr std::string_view kPrefix = "_acme-challenge.";
  std::string zone = key;
  if (std::size_t at = zone.find(kPrefix); at != std::string::npos) {
    zone.erase(at, kPrefix.size());
  }
  return zone;
}

void ACMEStore::Deploy(const ds::ACMEChallengeSolution& s) {
  std::string domain = ToLowerASCII(s.Domain);
  log::Debug("Adding ACME DNS solution for %s", domain);
  std::string key = Key(domain);
  WriteGuard g(mu_);
  auto [it, fresh] = solutions_.try_emplace(key);
  // Counts a zone once per distinct name, not per value, matching Undeploy's decrement when a
  // name's last value goes.
  if (fresh) {
    zones_[ZoneOf(key)]++;
  }
  std::vector<std::string>& values = it->second;
  if (values.size() >= kMaxValuesPerDomain) {
    log::Warning("ACME challenge values for %s exceed %d, dropping the oldest", key,
                 static_cast<int>(kMaxValuesPerDomain));
    values.erase(values.begin());
  }
  values.push_back(s.Solution);
}

void ACMEStore::Undeploy(const ds::ACMEChallengeSolution& s) {
  std::string domain = ToLowerASCII(s.Domain);
  log::Debug("Removing ACME DNS solution for %s", domain);
  std::string key = Key(domain);
  WriteGuard g(mu_);
  auto it = solutions_.find(key);
  if (it == solutions_.end()) {
    return;
  }
  // Removes every copy of this value; the name and its zone count stay while other values remain.
  std::erase(it->second, s.Solution);
  if (!it->second.empty()) {
    return;
  }
  solutions_.erase(it);
  auto z = zones_.find(ZoneOf(key));
  if (z != zones_.end() && --z->second <= 0) {
    zones_.erase(z);
  }
}

std::optional<std::vector<std::string>> ACMEStore::Values(std::string_view name) const {
  std::string key = Key(name);
  ReadGuard g(mu_);
  auto it = solutions_.find(key);
  if (it == solutions_.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool ACMEStore::Pending(std::string_view zone) const {
  std::string key = Key(zone);
  ReadGuard g(mu_);
  return zones_.contains(key);
}

}  // namespace helmix::reqrouter
