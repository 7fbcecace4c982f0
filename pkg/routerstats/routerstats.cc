/*
 * Keeps a router's request counters, globally and per domain and endpoint ID, and lets request
 * threads increment them without taking a lock. Each increment goes to a shard chosen by the
 * thread's hazard-slot index, so threads mostly write different cells, and readers sum the shards.
 * The per-ID cell arrays are owned by domains_ and endpoints_ under statsMutex_. A read-only
 * CounterMaps index built from them is published through live_; the increment path reaches it by
 * announcing the pointer in its hazard slot. Init and Assign rebuild the maps under the write
 * lock, and Publish swaps the index, waiting for announcing readers before it frees the old one.
 */
#include "pkg/routerstats/routerstats.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/routerstats/hazard.h"

namespace helmix::routerstats {
namespace {

struct CounterText {
  std::string_view name;
  std::string_view descr;
};

// Indexed by Counter value: entry i is the name and help text of counter i, so entries must follow
// the enum's order, one per counter.
constexpr std::array<CounterText, kNumCounters> kCounterTexts = {{
    {"Router_HistoryHit", "Number of requests that hit history and previously selected endpoint."},
    {"Router_HistoryMiss", "Number of requests that missed history and had to lookup an endpoint."},
    {"Router_Fallback", "No other rules matches an endpoint and the fallback rule where used."},
    {"Router_TagsHit", "Number of requests that found an endpoint using the tag based method."},
    {"Router_RandomHit", "Number of requests that found an endpoint using the random method."},
    {"Router_LeastUtilizedHit",
     "Number of requests that found an endpoint using the least utilized method."},
    {"Router_GeoHit", "Number of requests that found an endpoint using the GeoIP method."},
    {"Router_GeoFail",
     "Number of requests using GeoIP method that failed to lookup based on GeoIP."},
    {"Router_GeoUnresolved",
     "Number of requests using GeoIP method that failed to resolve location."},
    {"Router_HTTPNoHealthy", "Number of HTTP requests that did not find any healthy endpoint."},
    {"Router_HTTPBadFQDN", "Number of HTTP requests with unknown FQDN."},
    {"Router_HTTPSuccess", "Number of successful HTTP redirects."},
    {"Router_DNSBadFQDN", "Number of DNS requests with unknown FQDN."},
    {"Router_DNSNoHealhty", "Number of DNS requests that did not find any healthy endpoint."},
    {"Router_DNSSuccess", "Number of successful DNS redirects."},
    {"Router_DNSFail", "Number of DNS requests that failed."},
    {"Router_ReqSuccess", "Number of successful requests."},
    {"Router_ReqFail", "Number of failed requests."},
    {"Router_ExternalHit",
     "Number of requests that found an external endpoint using the external method."},
    {"Router_GRPCHit", "Number of requests that found an endpoint using the gRPC method."},
    {"Router_GRPCMiss", "Number of requests that did not find an endpoint using the gRPC method."},
    {"Router_GRPCFail", "Number of requests that failed to use the gRPC method."},
    {"Router_ASNHit", "Number of requests that found an endpoint using the ASNRoute method."},
    {"Router_ASNFail",
     "Number of requests using ASNRoute method that failed to do lookup based on ASN."},
    {"Router_ASNMiss", "Number of requests using ASNRoute method that failed to resolve ASN."},
    {"Router_CIDRHit", "Number of requests that found an endpoint using the CIDRRoute method."},
    {"Router_CIDRFail",
     "Number of requests using CIDRRoute method that failed to do lookup based on CIDR."},
    {"Router_CIDRMiss", "Number of requests using CIDRRoute method that failed to resolve CIDR."},
    {"Router_GeolocationHit",
     "Number of requests that found an endpoint using the GeolocationRoute method."},
    {"Router_GeolocationFail",
     "Number of requests using GeolocationRoute method that failed to do lookup based on "
     "Geolocation."},
    {"Router_GeolocationMiss",
     "Number of requests using GeolocationRoute method that failed to resolve location."},
    {"Router_RegExpHit", "Number of requests that found an endpoint using the RegExpRoute method."},
    {"Router_RegExpFail",
     "Number of requests using RegExpRoute method that failed to do lookup based on regular "
     "expression."},
    {"Router_RegExpMiss",
     "Number of requests using RegExpRoute method that failed to resolve regular expression."},
    {"Router_RejectHit", "Number of requests that were rejected using the RejectRoute method."},
    {"Router_RejectFail", "Number of requests using RejectRoute method that failed to reject."},
    {"Router_ScoreHit", "Number of requests that found an endpoint using the score-based method."},
}};

// The cast to unsigned turns a negative value into a large one, so one comparison rejects both
// ends of the range.
bool Valid(Counter c) { return static_cast<uint32_t>(c) < static_cast<uint32_t>(kNumCounters); }

using CountCells = internal::IdCounts;

// An open-addressing table from a non-zero ID to its counts, built once and then only read.
class IdIndex {
 public:
  // Capacity is the smallest power of two that is at least 4 and at least twice the entry count;
  // for example n=3 gives 4, then 8. At most half the slots are ever filled, so probing always
  // reaches an empty slot.
  explicit IdIndex(size_t n) {
    size_t cap = 4;
    while (cap < 2 * n) {
      cap <<= 1;
    }
    slots_.resize(cap);
    mask_ = cap - 1;
  }
  // Linear probing from the hashed slot to the first empty one. There is no check for an entry
  // with the same id; Find would return whichever of them it probes first.
  void Insert(int64_t id, CountCells* counts) {
    for (size_t i = Hash(id) & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].id == 0) {
        slots_[i] = {id, counts};
        return;
      }
    }
  }
  // An ID of 0 marks an empty slot, so 0 can never be found; the probe ends at the first empty
  // slot, which the half-empty table guarantees exists.
  CountCells* Find(int64_t id) const {
    for (size_t i = Hash(id) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == id) {
        return s.counts;
      }
      if (s.id == 0) {
        return nullptr;
      }
    }
  }

 private:
  struct Slot {
    int64_t id = 0;
    CountCells* counts = nullptr;
  };
  // Folds the high bits into the low ones before the mask keeps only the low bits, so IDs that
  // differ only in high bits still spread over the table.
  static size_t Hash(int64_t id) {
    uint64_t x = static_cast<uint64_t>(id);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// The sum of an ID's shards.
Counts Snapshot(const CountCells& a) {
  // Relaxed loads: increments racing with this sum may or may not be included, and each shard is
  // read at a slightly different moment.
  Counts c{};
  for (const auto& shard : a.shards) {
    for (int i = 0; i < kNumCounters; ++i) {
      c[i] += shard[i].load(std::memory_order_relaxed);
    }
  }
  return c;
}

// Prometheus label values: backslash, double quote and newline are escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  // For example a"b becomes "a\"b", quotes included.
  out.push_back('"');
  for (char ch : v) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Map keys in ascending text order of their decimal form, as the JSON and byte forms want.
template <typename M>
std::vector<std::pair<std::string, const typename M::mapped_type*>> TextOrdered(const M& m) {
  // Text order, not numeric: 10 sorts before 9, and -1 before 1. The pointers refer into `m`, so
  // the caller must keep `m` unchanged while using them.
  std::vector<std::pair<std::string, const typename M::mapped_type*>> v;
  v.reserve(m.size());
  for (const auto& [id, value] : m) {
    v.emplace_back(std::to_string(id), &value);
  }
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return v;
}

}  // namespace

// Out-of-range counters get "unknown" instead of indexing past the table.
std::string_view String(Counter c) { return Valid(c) ? kCounterTexts[c].name : "unknown"; }

std::string_view Descr(Counter c) { return Valid(c) ? kCounterTexts[c].descr : "unknown"; }

// The maps that increments read: published whole, never changed, freed only once no
// increment uses them any more. The shared arrays keep the counts alive for that long.
struct Stats::CounterMaps {
  // `keep` holds a reference to every cell array, including those under ID 0, which are not
  // indexed. The raw pointers in the two indexes therefore stay valid after Init replaces domains_
  // and endpoints_, until Publish deletes this object.
  CounterMaps(const CountMap& d, const CountMap& e) : domains(d.size()), endpoints(e.size()) {
    keep.reserve(d.size() + e.size());
    for (const auto& [id, counts] : d) {
      keep.push_back(counts);
      if (id != 0) {
        domains.Insert(id, counts.get());
      }
    }
    for (const auto& [id, counts] : e) {
      keep.push_back(counts);
      if (id != 0) {
        endpoints.Insert(id, counts.get());
      }
    }
  }
  IdIndex domains;
  IdIndex endpoints;
  std::vector<SharedCounts> keep;
};

Stats::Stats() = default;

Counts Stats::GlobalCounts() const {
  Counts c{};
  for (const AtomicCounts& shard : shards_) {
    for (int i = 0; i < kNumCounters; ++i) {
      c[i] += shard[i].load(std::memory_order_relaxed);
    }
  }
  return c;
}

// Deletes without waiting for hazard slots, so no Count call on this object may still be running.
Stats::~Stats() { delete live_.load(std::memory_order_acquire); }

Stats::Stats(const Stats& other) : Stats() { CopyFrom(other); }

Stats& Stats::operator=(const Stats& other) {
  if (this != &other) {
    CopyFrom(other);
  }
  return *this;
}

// Sums `other` into plain maps while holding only its read lock, and takes this object's write
// lock afterwards in Assign, so the two locks are never held together. If `other` has no maps,
// both optionals stay empty and the copy's hasMaps_ ends up false.
void Stats::CopyFrom(const Stats& other) {
  std::string name;
  Counts global{};
  std::optional<std::map<int64_t, Counts>> domains, endpoints;
  {
    ReadGuard g(other.statsMutex_);
    name = other.name_;
    global = other.GlobalCounts();
    if (other.hasMaps_) {
      domains.emplace();
      endpoints.emplace();
      for (const auto& [id, counts] : other.domains_) {
        (*domains)[id] = Snapshot(*counts);
      }
      for (const auto& [id, counts] : other.endpoints_) {
        (*endpoints)[id] = Snapshot(*counts);
      }
    }
  }
  Assign(std::move(name), global, std::move(domains), std::move(endpoints));
}

// Stores every total in shard 0 and zeroes the other shards, so a later Snapshot or GlobalCounts
// sum returns exactly the given values. The per-ID cell arrays are freshly allocated, not shared
// with the previous maps.
void Stats::Assign(std::string name, const Counts& global,
                   std::optional<std::map<int64_t, Counts>> domains,
                   std::optional<std::map<int64_t, Counts>> endpoints) {
  auto make = [](const std::optional<std::map<int64_t, Counts>>& src) {
    CountMap m;
    if (src) {
      for (const auto& [id, counts] : *src) {
        auto a = std::make_shared<IdCounts>();
        for (int i = 0; i < kNumCounters; ++i) {
          a->shards[0][i].store(counts[i], std::memory_order_relaxed);
        }
        m.emplace(id, std::move(a));
      }
    }
    return m;
  };
  WriteGuard g(statsMutex_);
  name_ = std::move(name);
  for (int s = 0; s < kShards; ++s) {
    for (int i = 0; i < kNumCounters; ++i) {
      shards_[s][i].store(s == 0 ? global[i] : 0, std::memory_order_relaxed);
    }
  }
  domains_ = make(domains);
  endpoints_ = make(endpoints);
  // Whether maps were supplied at all; AppendJSON writes null for both maps when this is false.
  hasMaps_ = domains.has_value() || endpoints.has_value();
  Publish(domains_, endpoints_);
}

// Called with statsMutex_ held for writing. Waiting there cannot wait on a reader that needs the
// lock, because Count never takes it. The old index is deleted only after no slot announces it.
void Stats::Publish(const CountMap& domains, const CountMap& endpoints) {
  const CounterMaps* fresh = new CounterMaps(domains, endpoints);
  const CounterMaps* old = live_.exchange(fresh, std::memory_order_seq_cst);
  if (old != nullptr) {
    WaitUntilUnprotected(old);
    delete old;
  }
}

void Stats::Init(std::string name, const std::map<std::string, int64_t>& domains,
                 const std::set<int64_t>& endpoints) {
  WriteGuard g(statsMutex_);
  name_ = std::move(name);
  // Reuses the existing cell array for an ID that is still present, so counts survive a redeploy.
  // New IDs start from zero, and IDs that are no longer listed drop out. The early return makes a
  // repeated ID count once: two names that map to domain 5 give a single entry.
  auto carry = [](const CountMap& old, int64_t id, CountMap& into) {
    if (into.count(id) != 0) {
      return;
    }
    auto it = old.find(id);
    into.emplace(id, it != old.end() ? it->second : std::make_shared<IdCounts>());
  };
  CountMap new_domains, new_endpoints;
  for (const auto& [fqdn, id] : domains) {
    carry(domains_, id, new_domains);
  }
  for (int64_t id : endpoints) {
    carry(endpoints_, id, new_endpoints);
  }
  domains_ = std::move(new_domains);
  endpoints_ = std::move(new_endpoints);
  hasMaps_ = true;
  Publish(domains_, endpoints_);
}

// Nothing is counted when `skip` is set or the counter is out of range.
void Stats::Incr(int64_t domain_id, int64_t endpoint_id, Counter c, bool skip) {
  if (skip || !Valid(c)) {
    return;
  }
  Count(domain_id, endpoint_id, c, c, 1);
}

// If either counter is invalid, the call falls back to two Incr calls, each of which drops an
// invalid counter, so the valid one is still counted once.
void Stats::IncrPair(int64_t domain_id, int64_t endpoint_id, Counter a, Counter b) {
  if (!Valid(a) || !Valid(b)) {
    Incr(domain_id, endpoint_id, a);
    Incr(domain_id, endpoint_id, b);
    return;
  }
  Count(domain_id, endpoint_id, a, b, 2);
}

// The first `n` (1 or 2) of the valid counters `a` and `b`, globally and for the domain and
// endpoint.
void Stats::Count(int64_t domain_id, int64_t endpoint_id, Counter a, Counter b, int n) {
  // The slot is taken first because its index also chooses the shard for the global add below.
  HazardSlot& slot = ThisThreadSlot();
  auto add = [n, a, b](internal::AtomicCounts& cells) {
    cells[a].fetch_add(1, std::memory_order_relaxed);
    if (n == 2) {
      cells[b].fetch_add(1, std::memory_order_relaxed);
    }
  };
  // The hazard slot is touched only when there is an ID to look up; ID 0 means none.
  if (domain_id != 0 || endpoint_id != 0) {
    // Protect yields null before the first Init or Assign, and then only the global counters are
    // counted. IDs missing from the index are skipped silently.
    if (const CounterMaps* maps = Protect(slot, live_)) {
      // The same thread always lands on the same per-ID shard, so concurrent threads rarely share
      // a cell.
      const std::size_t shard = slot.index % internal::kIdShards;
      if (domain_id != 0) {
        if (CountCells* cells = maps->domains.Find(domain_id)) {
          add(cells->shards[shard]);
        }
      }
      if (endpoint_id != 0) {
        if (CountCells* cells = maps->endpoints.Find(endpoint_id)) {
          add(cells->shards[shard]);
        }
      }
    }
    // Cleared even when no map was found, so the slot never keeps an old index announced and
    // Publish never waits on it. The global add below needs no hazard.
    Release(slot);
  }
  add(shards_[slot.index % kShards]);
}

// A full copy taken under this object's read lock, so callers can format it without holding the
// lock.
Stats Stats::Load() const { return Stats(*this); }

std::string Stats::Name() const {
  ReadGuard g(statsMutex_);
  return name_;
}

// Lock-free sum of the shards; an invalid counter reads as 0.
int64_t Stats::Global(Counter c) const { return Valid(c) ? GlobalCounts()[c] : 0; }

std::optional<Counts> Stats::Domain(int64_t id) const {
  ReadGuard g(statsMutex_);
  auto it = domains_.find(id);
  if (it == domains_.end()) {
    return std::nullopt;
  }
  return Snapshot(*it->second);
}

std::optional<Counts> Stats::Endpoint(int64_t id) const {
  ReadGuard g(statsMutex_);
  auto it = endpoints_.find(id);
  if (it == endpoints_.end()) {
    return std::nullopt;
  }
  return Snapshot(*it->second);
}

std::vector<int64_t> Stats::DomainIDs() const {
  ReadGuard g(statsMutex_);
  std::vector<int64_t> ids;
  for (const auto& [id, counts] : domains_) {
    ids.push_back(id);
  }
  return ids;
}

std::vector<int64_t> Stats::EndpointIDs() const {
  ReadGuard g(statsMutex_);
  std::vector<int64_t> ids;
  for (const auto& [id, counts] : endpoints_) {
    ids.push_back(id);
  }
  return ids;
}

std::string Stats::ToPrometheus(std::string_view router_name,
                                const std::map<int64_t, std::string>& domain_names,
                                const std::map<int64_t, std::string>& endpoint_names) const {
  // Works on one consistent copy, so every series reflects the same moment and no lock is held
  // while the text is built.
  Stats copy = Load();
  struct Series {
    std::string labels;  // everything between the braces
    const Counts* counts;
  };
  std::string router_label = "router=";
  AppendLabelValue(router_label, router_name);
  // An ID without a name is labelled by its number under a label of its own, so it never
  // collides with the global series or with a named one.
  auto labelled = [&](const char* kind, int64_t id, const std::map<int64_t, std::string>& names) {
    // Each series gets the router label, plus either domain="name" or domain_id="7" when the ID
    // has no name.
    std::string l = router_label;
    l += ", ";
    l += kind;
    auto it = names.find(id);
    if (it != names.end()) {
      l += '=';
      AppendLabelValue(l, it->second);
    } else {
      l += "_id=\"";
      AppendDecimal(l, id);
      l += '"';
    }
    return l;
  };
  Counts global = copy.GlobalCounts();
  std::vector<Series> series;
  // The global series carries only the router label. Series keep pointers to these locals and map
  // values, which live until `out` is returned.
  series.push_back({router_label, &global});
  std::map<int64_t, Counts> domains, endpoints;
  for (const auto& [id, counts] : copy.domains_) {
    domains[id] = Snapshot(*counts);
  }
  for (const auto& [id, counts] : copy.endpoints_) {
    endpoints[id] = Snapshot(*counts);
  }
  for (const auto& [id, counts] : domains) {
    series.push_back({labelled("domain", id, domain_names), &counts});
  }
  for (const auto& [id, counts] : endpoints) {
    series.push_back({labelled("endpoint", id, endpoint_names), &counts});
  }

  std::string out;
  // For each counter, in enum order, this writes the HELP and TYPE lines for its lower-cased name
  // and then one sample per series, for example router_historyhit{router="r"} 3.
  for (int i = 0; i < kNumCounters; ++i) {
    const std::string metric = ToLowerASCII(kCounterTexts[i].name);
    out += "# HELP ";
    out += metric;
    out += ' ';
    out += kCounterTexts[i].descr;
    out += "\n# TYPE ";
    out += metric;
    out += " counter\n";
    for (const Series& s : series) {
      out += metric;
      out += '{';
      out += s.labels;
      out += "} ";
      AppendDecimal(out, (*s.counts)[i]);
      out += '\n';
    }
  }
  return out;
}

// Plain concatenation with no separators between the numbers. Unlike AppendJSON it ignores
// hasMaps_, so having no maps and having empty maps give the same bytes.
void Stats::AppendCanonicalBytes(std::string& out) const {
  ReadGuard g(statsMutex_);
  out += "Name";
  out += name_;
  out += "Counters";
  for (int64_t c : GlobalCounts()) {
    AppendDecimal(out, c);
  }
  auto map = [&](const char* key, const CountMap& m) {
    out += key;
    for (const auto& [id, counts] : TextOrdered(m)) {
      out += id;
      // For an ID whose shared cell pointer is null, only the ID is written.
      if (*counts) {
        for (int64_t c : Snapshot(**counts)) {
          AppendDecimal(out, c);
        }
      }
    }
  };
  map("Domains", domains_);
  map("Endpoints", endpoints_);
}

void Stats::AppendJSON(std::string& out) const {
  ReadGuard g(statsMutex_);
  out += "{\"Name\":";
  AppendJSONString(out, name_);
  out += ",\"Counters\":";
  auto list = [&](const Counts& counts) {
    out += '[';
    for (int i = 0; i < kNumCounters; ++i) {
      if (i != 0) {
        out += ',';
      }
      AppendDecimal(out, counts[i]);
    }
    out += ']';
  };
  list(GlobalCounts());
  auto map = [&](const char* key, const CountMap& m) {
    out += key;
    // null distinguishes "never given maps" from an empty map {}. Inside a map, an ID with a null
    // cell pointer is written as null rather than a list.
    if (!hasMaps_) {
      out += "null";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [id, counts] : TextOrdered(m)) {
      if (!first) {
        out += ',';
      }
      first = false;
      out += '"';
      out += id;
      out += "\":";
      if (*counts) {
        list(Snapshot(**counts));
      } else {
        out += "null";
      }
    }
    out += '}';
  };
  map(",\"Domains\":", domains_);
  map(",\"Endpoints\":", endpoints_);
  out += '}';
}

}  // namespace helmix::routerstats
