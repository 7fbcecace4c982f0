// The router's request counters: 37 counters kept globally, per domain and per endpoint.
// The front ends and route kinds call Incr on every request (no lock, no allocation); each
// deployment calls Init with its domains and endpoints; the statistics report sends a Load
// copy to Quorvex (AppendJSON, AppendCanonicalBytes) and /metrics serves ToPrometheus.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"
#include "pkg/helpers/rwlock.h"

namespace helmix::routerstats {

// What is counted. Values outside 0..36 are never counted.
enum Counter : int32_t {
  Router_HistoryHit = 0,
  Router_HistoryMiss = 1,
  Router_Fallback = 2,
  Router_TagsHit = 3,
  Router_RandomHit = 4,
  Router_LeastUtilizedHit = 5,
  Router_GeoHit = 6,
  Router_GeoFail = 7,
  Router_GeoUnresolved = 8,
  Router_HTTPNoHealthy = 9,
  Router_HTTPBadFQDN = 10,
  Router_HTTPSuccess = 11,
  Router_DNSBadFQDN = 12,
  Router_DNSNoHealhty = 13,  // the name text keeps this spelling; see the alias below
  Router_DNSSuccess = 14,
  Router_DNSFail = 15,
  Router_ReqSuccess = 16,
  Router_ReqFail = 17,
  Router_ExternalHit = 18,
  Router_GRPCHit = 19,
  Router_GRPCMiss = 20,
  Router_GRPCFail = 21,
  Router_ASNHit = 22,
  Router_ASNFail = 23,
  Router_ASNMiss = 24,
  Router_CIDRHit = 25,
  Router_CIDRFail = 26,
  Router_CIDRMiss = 27,
  Router_GeolocationHit = 28,
  Router_GeolocationFail = 29,
  Router_GeolocationMiss = 30,
  Router_RegExpHit = 31,
  Router_RegExpFail = 32,
  Router_RegExpMiss = 33,
  Router_RejectHit = 34,
  Router_RejectFail = 35,
  Router_ScoreHit = 36,
  Router_DNSNoHealthy = Router_DNSNoHealhty,
};

inline constexpr int kNumCounters = 37;

// The counter's name ("Router_HistoryHit", ...) and help text; "unknown" for other values.
std::string_view String(Counter c);
std::string_view Descr(Counter c);

// One set of 37 counts (global, one domain or one endpoint).
using Counts = std::array<int64_t, kNumCounters>;

namespace internal {
// One set of counts on cache lines of its own.
struct alignas(64) AtomicCounts : std::array<std::atomic<int64_t>, kNumCounters> {};
// A domain's or endpoint's counts, spread over shards picked by the counting thread like the
// global ones (every request counts its domain and endpoint, so two threads answering one
// domain would otherwise fight over the same lines); readers sum the shards.
inline constexpr int kIdShards = 4;
struct IdCounts {
  std::array<AtomicCounts, kIdShards> shards;
};
}  // namespace internal

// The live counters of the router, and also the value that Load returns. A default Stats
// counts only globally until the first Init.
class Stats {
 public:
  Stats();
  ~Stats();
  // Copies are deep copies taken like Load.
  Stats(const Stats& other);
  Stats& operator=(const Stats& other);

  // Installs the domains (the IDs among `domains`' values) and endpoints of a new deployment:
  // IDs that stay keep their counts, new IDs start at zero, IDs no longer given are dropped.
  // Increments never wait for it. Safe to call from any thread.
  void Init(std::string name, const std::map<std::string, int64_t>& domains,
            const std::set<int64_t>& endpoints);

  // Counts one event globally, and for a non-zero domain or endpoint ID of the current
  // deployment also per domain or endpoint. Nothing when `skip` is set or `c` is not a
  // counter. Takes no lock and allocates nothing.
  void Incr(int64_t domain_id, int64_t endpoint_id, Counter c, bool skip = false);
  // Counts two events of one answer (a success and its kind, say) as two Incr calls would, in
  // one look-up of the domain and endpoint.
  void IncrPair(int64_t domain_id, int64_t endpoint_id, Counter a, Counter b);

  // A deep copy (name, global counts, per-domain and per-endpoint counts).
  Stats Load() const;

  // Prometheus text of a copy: per counter HELP and TYPE lines, the global value, then one
  // value per domain and per endpoint, named through the given maps.
  std::string ToPrometheus(std::string_view router_name,
                           const std::map<int64_t, std::string>& domain_names,
                           const std::map<int64_t, std::string>& endpoint_names) const;

  // Read access (each call takes the lock on its own; use a Load copy for consistent reads).
  std::string Name() const;
  int64_t Global(Counter c) const;
  std::optional<Counts> Domain(int64_t id) const;
  std::optional<Counts> Endpoint(int64_t id) const;
  std::vector<int64_t> DomainIDs() const;
  std::vector<int64_t> EndpointIDs() const;

  // Replaces the whole content (name, global counts, per-domain and per-endpoint counts);
  // used when a Stats value is read from JSON. A null map is kept as null.
  void Assign(std::string name, const Counts& global,
              std::optional<std::map<int64_t, Counts>> domains,
              std::optional<std::map<int64_t, Counts>> endpoints);

  // The JSON form {"Name":..,"Counters":[37],"Domains":{"<id>":[37]},"Endpoints":{..}}
  // appended to `out`. Maps are null for a Stats that was never given any.
  void AppendJSON(std::string& out) const;
  // The canonical bytes that signatures cover: "Name" name "Counters" 37 decimals
  // "Domains" (id text, 37 decimals)... "Endpoints" ..., keys in ascending text order.
  void AppendCanonicalBytes(std::string& out) const;

 private:
  struct CounterMaps;
  using AtomicCounts = internal::AtomicCounts;
  using IdCounts = internal::IdCounts;
  void Count(int64_t domain_id, int64_t endpoint_id, Counter a, Counter b, int n);
  // The global counts are spread over shards picked by the counting thread, so that threads
  // do not fight over the same cache lines; readers sum the shards.
  static constexpr int kShards = 16;
  using SharedCounts = std::shared_ptr<IdCounts>;
  using CountMap = std::map<int64_t, SharedCounts>;

  void CopyFrom(const Stats& other);
  Counts GlobalCounts() const;
  void Publish(const CountMap& domains, const CountMap& endpoints);

  mutable RWLock statsMutex_;
  std::string name_;      // guarded by statsMutex_
  CountMap domains_;      // guarded by statsMutex_
  CountMap endpoints_;    // guarded by statsMutex_
  bool hasMaps_ = false;  // guarded by statsMutex_; false: maps travel as null
  std::array<AtomicCounts, kShards> shards_;
  alignas(64) std::atomic<const CounterMaps*> live_{nullptr};
};

// Reads the JSON form written by AppendJSON into `out`, replacing its content (a JSON null
// leaves it as it is). Keys are matched exactly, then ignoring case; unknown keys are ignored;
// a value of the wrong kind fails; count lists shorter than 37 leave the rest at 0, longer
// ones are cut.
Status FromJSON(std::string_view json, Stats& out);

}  // namespace helmix::routerstats
