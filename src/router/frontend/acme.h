// The ACME DNS-01 store: challenge values that Quorvex deploys over the bus for the DNS front
// end to answer as TXT records, and the zones that have a pending challenge (which get NS and
// SOA answers although no rule routes them). In memory only. One lock serialises every change
// (deploy and undeploy arrive on different subscriptions); look-ups read under it shared.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ds/reports.h"
#include "pkg/helpers/rwlock.h"

namespace helmix::reqrouter {

class ACMEStore {
 public:
  // What one domain's values may take in a DNS answer, together: a DNS message carries at most
  // 65535 bytes even over TCP, and the answer also holds the question, the NS record and any
  // upstream values. Beyond it the oldest values are dropped with a warning.
  static constexpr std::size_t kMaxValueBytes = 60 << 10;
  // The bytes a value takes in an answer: the TXT record's fixed part (a compressed owner name,
  // type, class, TTL and length) and its character strings (one length byte per 255 bytes).
  static std::size_t WireSize(std::string_view value);

  // Appends the solution's value to its domain's list (duplicates stay) and marks the zone
  // pending; a value larger than one answer carries is dropped with a warning. Logs "Adding ACME
  // DNS solution for %s".
  void Deploy(const ds::ACMEChallengeSolution& s);
  // Removes every value equal to the solution's; the last one gone removes the domain and,
  // once no other domain names it, its zone. Logs "Removing ACME DNS solution for %s".
  void Undeploy(const ds::ACMEChallengeSolution& s);

  // The stored values of a challenge name, in arrival order; names are compared in lower case
  // with and without a trailing dot. None when the name has no value.
  std::optional<std::vector<std::string>> Values(std::string_view name) const;
  // A zone with a pending challenge (compared as Values compares).
  bool Pending(std::string_view zone) const;

  // The key of a name: lower case, without trailing dots.
  static std::string Key(std::string_view name);
  // The zone of a challenge domain's key: the key without its first "_acme-challenge.".
  static std::string ZoneOf(const std::string& key);

 private:
  mutable RWLock mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> solutions_;  // guarded by mu_
  std::map<std::string, int, std::less<>> zones_;  // guarded by mu_: zone, domains naming it
};

}  // namespace helmix::reqrouter
