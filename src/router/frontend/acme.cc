/*
 * Keeps ACME challenge values per canonical name under a read-write lock, plus a count of names
 * per zone for Pending. Deploy refuses a value too large alone, then drops the oldest values until
 * the set fits; Undeploy removes a value and, when a name empties, drops it and lowers its zone's
 * count.
 */
#include "src/router/frontend/acme.h"

#include <algorithm>

#include "pkg/helpers/patterns.h"
#include "pkg/log/log.h"

namespace helmix::reqrouter {

std::string ACMEStore::Key(std::string_view name) { return CanonicalDomain(name); }

std::string ACMEStore::ZoneOf(const std::string& key) {
  static constexpr std::string_view kPrefix = "_acme-challenge.";
  std::string zone = key;
  if (std::size_t at = zone.find(kPrefix); at != std::string::npos) {
    zone.erase(at, kPrefix.size());
  }
  return zone;
}

// A 43-byte value takes 12 + 43 + 0 + 1 = 56 bytes.
std::size_t ACMEStore::WireSize(std::string_view value) {
  constexpr std::size_t kFixed = 2 + 2 + 2 + 4 + 2;  // name pointer, type, class, TTL, length
  return kFixed + value.size() + value.size() / 255 + 1;
}

void ACMEStore::Deploy(const ds::ACMEChallengeSolution& s) {
  std::string domain = ToLowerASCII(s.Domain);
  log::Debug("Adding ACME DNS solution for %s", domain);
  std::string key = Key(domain);
  const std::size_t size = WireSize(s.Solution);
  if (size > kMaxValueBytes) {
    static log::Limited limit;
    limit.Warning(
        "ACME challenge value for %s takes %d bytes, more than a DNS answer carries, "
        "dropped",
        key, size);
    return;
  }
  WriteGuard g(mu_);
  auto [it, fresh] = solutions_.try_emplace(key);
  if (fresh) {
    zones_[ZoneOf(key)]++;
  }
  std::vector<std::string>& values = it->second;
  std::size_t total = size;
  for (const std::string& v : values) {
    total += WireSize(v);
  }
  std::size_t dropped = 0;
  // Ends before the list runs out: size alone is within kMaxValueBytes.
  while (total > kMaxValueBytes) {
    total -= WireSize(values[dropped]);
    dropped++;
  }
  if (dropped > 0) {
    static log::Limited limit;
    limit.Warning("ACME challenge values for %s exceed %d bytes, dropping the oldest %d", key,
                  kMaxValueBytes, dropped);
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(dropped));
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
  // Removes every equal copy, including duplicates Deploy stored.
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
