/*
 * Builds and maintains one domain's Rule, the reject answers it serves, and a debug JSON form of
 * its state. Start runs on an unpublished rule, usually after Inherit and AddTags. It clears the
 * lookup tables, derives the lookup order from the routing rules, and then starts or updates the
 * History, the gRPC plugin clients and the external health probes in that order. Components that
 * are no longer used go into a retired list under retiredMu_ and are stopped later by StopRetired
 * or Stop. Endpoint lists and lookup tables are guarded by the sharded lock epMutex_; they are
 * re-sorted by utilization or score, and endpoints are removed by ID.
 */
#include "src/router/engine/rule.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <set>
#include <utility>

#include "pkg/args/args.h"
#include "pkg/headersan/headersan.h"
#include "pkg/helpers/check.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/random.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/history.h"
#include "src/router/engine/urltemplate.h"
#include "src/router/health/healthprobe.h"
#include "src/router/plugin/grpc.h"

namespace helmix::reqrouter {

namespace {

// Parses a decimal 64-bit integer with an optional sign, the whole text.
bool ParseID(std::string_view s, int64_t* out) {
  // An empty text fails. Overflow fails too, because from_chars then reports result_out_of_range.
  if (s.empty()) {
    return false;
  }
  std::string_view digits = s;
  // from_chars takes a leading "-" but not "+", so one "+" is stripped by hand. "+42" gives 42,
  // while "+", "+-4" and "++4" fail.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+') {
      return false;
    }
  }
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // The whole text must be consumed, so "42x" fails even though 42 was read.
  return ec == std::errc() && p == digits.data() + digits.size();
}

// Headers keep the order SanitizeHeaders yields; `where` is passed through as its context text.
std::vector<PreparedHeader> PrepareHeaders(std::string_view where, const ds::MapStringString& m) {
  std::vector<PreparedHeader> out;
  for (auto& h : SanitizeHeaders(where, m)) {
    out.push_back(PreparedHeader{std::move(h.name), std::move(h.value)});
  }
  return out;
}

// The key array of a sort: each endpoint's value read once, so a heartbeat that changes a value
// mid-sort cannot break the comparator's order.
struct Keyed {
  double key;
  EndpointPtr ep;
};

template <typename Table>
void SortTable(Table& table, const auto& routes) {
  // Routes missing from the route map, or whose subdecision is neither Leastutilized nor Score,
  // keep their lists unsorted.
  for (auto& [routeID, keys] : table) {
    auto r = routes.find(routeID);
    if (r == routes.end()) {
      continue;
    }
    ds::Subdecision sd = r->second.Subdecision;
    if (sd != ds::Subdecision::Leastutilized && sd != ds::Subdecision::Score) {
      continue;
    }
    for (auto& [key, list] : keys) {
      doSort(list, sd);
    }
  }
}

// Removes the first entry with the ID, keeping the order of the rest.
bool EraseFirst(EndpointList& list, int64_t id) {
  auto it =
      std::find_if(list.begin(), list.end(), [id](const EndpointPtr& e) { return e->ID == id; });
  if (it == list.end()) {
    return false;
  }
  list.erase(it);
  return true;
}

template <typename Table>
void RemoveFromTable(Table& table, int64_t id) {
  // A key is erased only when this call removed the ID and left its list empty. A list that was
  // already empty stays, and the route entry stays even with no keys.
  for (auto& [routeID, keys] : table) {
    for (auto it = keys.begin(); it != keys.end();) {
      if (EraseFirst(it->second, id) && it->second.empty()) {
        it = keys.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// JSON of a table of endpoint lists: {"<Name>":{"<route>":{"<key>":[names...]}}}, keys in
// ascending text order.
template <typename Table, typename KeyText>
std::string TableJSON(std::string_view name, const Table& table, KeyText key_text) {
  // Nested std::maps order route IDs as text, so route "10" comes before "9". Endpoint names keep
  // their list order.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> by_text;
  for (const auto& [routeID, keys] : table) {
    auto& route = by_text[std::to_string(routeID)];
    for (const auto& [key, list] : keys) {
      auto& names = route[key_text(key)];
      for (const auto& ep : list) {
        names.push_back(ep->WithState([](const EpState& s) { return s.Name; }));
      }
    }
  }
  std::string out = "{" + JSONString(name) + ":{";
  bool first_route = true;
  for (const auto& [route, keys] : by_text) {
    if (!first_route) {
      out += ",";
    }
    first_route = false;
    out += JSONString(route) + ":{";
    bool first_key = true;
    for (const auto& [key, names] : keys) {
      if (!first_key) {
        out += ",";
      }
      first_key = false;
      out += JSONString(key) + ":[";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
          out += ",";
        }
        out += JSONString(names[i]);
      }
      out += "]";
    }
    out += "}";
  }
  out += "}}";
  return out;
}

}  // namespace

// ---- prepared forms ----

RejectPrepared RejectEntry::Prepare(const ds::RejectRoute& route, std::string_view where) {
  RejectPrepared p;
  // Only the headers are sanitized; the URL and the body are copied verbatim.
  p.HTTPRespHeaders = PrepareHeaders(where, route.HTTPRespHeaders);
  p.HTTPRespURL = route.HTTPRespURL;
  p.HTTPRespBody = route.HTTPRespBody;
  return p;
}

namespace {

// The answers of one record type, A (`ipv4`) or AAAA, as PowerDNS takes them.
ds::List<std::string> AnswerAddresses(const ds::List<std::string>& texts, bool ipv4,
                                      std::string_view where, std::string_view key) {
  // A null input list gives a null output rather than an empty one.
  ds::List<std::string> out = ds::List<std::string>::Empty();
  if (texts.IsNull()) {
    out.SetNull();
  }
  for (const std::string& text : texts) {
    // Entries are trimmed, and the trimmed text, not a canonical form, is what gets stored.
    std::string_view t = TrimSpace(text);
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(t), ec);
    bool ok = !ec;
    if (ok && ipv4 && addr.is_v6() && addr.to_v6().is_v4_mapped()) {
      out.push_back(
          boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string());
      continue;
    }
    // An AAAA entry is refused if it carries a scope, either as a parsed scope ID or as a "%" in
    // the text. Any entry of the wrong family is logged and dropped, not failed.
    ok = ok && (ipv4 ? addr.is_v4()
                     : addr.is_v6() && addr.to_v6().scope_id() == 0 &&
                           t.find('%') == std::string_view::npos);
    if (!ok) {
      log::Warning("%s: %s entry %q is not an %s address, dropped", where, key, text,
                   ipv4 ? "IPv4" : "IPv6");
      continue;
    }
    out.emplace_back(t);
  }
  return out;
}

}  // namespace

std::shared_ptr<const RejectEntry> RejectEntry::Make(const ds::RejectRoute& route,
                                                     std::string_view where) {
  auto r = std::make_shared<RejectEntry>();
  // The whole route is copied first, and then only its two DNS lists are replaced by their
  // filtered forms.
  r->Route = route;
  r->Route.DNSRespIPv4s = AnswerAddresses(route.DNSRespIPv4s, true, where, "dnsRespIPv4s");
  r->Route.DNSRespIPv6s = AnswerAddresses(route.DNSRespIPv6s, false, where, "dnsRespIPv6s");
  // A status outside 200-599 only logs a warning; the entry is still built.
  if (!FinalStatus(route.HTTPRespCode)) {
    log::Warning(
        "%s: httpRespCode %d is not a final status (200-599), HTTP requests it rejects "
        "are answered 403",
        where, route.HTTPRespCode);
  }
  // Prepare reads r->Route, so it sees the filtered route, not the caller's.
  r->Prepared = Prepare(r->Route, where);
  return r;
}

std::string RetryAfter(const ds::Duration& d) {
  // Converts nanoseconds to seconds as float text; 1500000000 ns gives the text of 1.5.
  return FormatFloatV(static_cast<double>(d.ns) / 1e9);
}

// ---- lookup order ----

std::vector<RoutingDetail> createLookupOrderDetails(const std::vector<std::string>& entries) {
  // The map is built on the first call and shared by every later call.
  static const auto& kinds =
      *new std::map<std::string, ds::RoutingTypeIdentifier>(ds::GetRoutingTypeToIdentifier());
  std::vector<RoutingDetail> out;
  for (const auto& entry : entries) {
    std::string_view word = entry;
    int64_t id = 0;
    // "ASN:12" gives kind "asn" with ID 12. Text after a second colon is ignored, so "plugin:7:x"
    // gives ID 7. An entry without a colon keeps ID 0.
    auto colon = word.find(':');
    if (colon != std::string_view::npos) {
      std::string_view rest = word.substr(colon + 1);
      std::string_view piece = rest.substr(0, rest.find(':'));
      word = word.substr(0, colon);
      // An entry with an unparsable ID is logged and skipped. An unknown kind is skipped silently.
      if (!ParseID(piece, &id)) {
        log::Error("failed to parse %s as an ID", piece);
        continue;
      }
    }
    std::string name = ToLowerASCII(word);
    auto it = kinds.find(name);
    if (it == kinds.end()) {
      continue;
    }
    // Name is the lowercased kind, while DisplayName keeps the entry exactly as written.
    out.push_back(RoutingDetail{it->second, std::move(name), id, entry});
  }
  return out;
}

// ---- sorting ----

void doSort(EndpointList& list, ds::Subdecision kind) {
  // Lists of zero or one endpoint, and other subdecisions, are left as they are.
  if (list.size() < 2 ||
      (kind != ds::Subdecision::Leastutilized && kind != ds::Subdecision::Score)) {
    return;
  }
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  bool score = kind == ds::Subdecision::Score;
  for (auto& ep : list) {
    // Score sorts descending by utilization score, and Leastutilized sorts ascending by
    // utilization.
    keyed.push_back(Keyed{score ? ep->GetUtilizationScore() : ep->GetUtilization(), ep});
  }
  // NaN keys sort last in both orders, so the comparison stays a strict weak order.
  auto nan_last = [](double a, double b, bool desc) {
    bool an = a != a;
    bool bn = b != b;
    if (an || bn) {
      return !an && bn;
    }
    return desc ? a > b : a < b;
  };
  std::sort(keyed.begin(), keyed.end(),
            [&](const Keyed& a, const Keyed& b) { return nan_last(a.key, b.key, score); });
  // For Score, each run of equal keys is shuffled, and all NaN keys count as one run. Scores [0.9,
  // 0.5, 0.9] sort to [0.9, 0.9, 0.5], and then the two 0.9 endpoints are shuffled so ties are
  // spread across requests.
  if (score) {
    auto& rng = ThreadRng();
    for (std::size_t i = 0; i < keyed.size();) {
      std::size_t j = i + 1;
      while (j < keyed.size() && (keyed[j].key == keyed[i].key ||
                                  (keyed[j].key != keyed[j].key && keyed[i].key != keyed[i].key))) {
        ++j;
      }
      if (j - i > 1) {
        std::shuffle(keyed.begin() + static_cast<std::ptrdiff_t>(i),
                     keyed.begin() + static_cast<std::ptrdiff_t>(j), rng);
      }
      i = j;
    }
  }
  // Writes the endpoints back in place, so the list keeps its size and only its order changes.
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    list[i] = std::move(keyed[i].ep);
  }
}

void ShardedRWLock::lock() {
  // writersMu_ lets one writer in at a time. The writer flag is set before the slots are drained.
  writersMu_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  for (auto& s : slots_) {
    // Spins with yield until every slot's reader count reads zero; only then does the writer own
    // the lock.
    while (s.readers.load(std::memory_order_seq_cst) != 0) {
      std::this_thread::yield();
    }
  }
}

void ShardedRWLock::unlock() {
  HELMIX_DCHECK_MSG(writer_.load(std::memory_order_relaxed),
                    "exclusive release of an endpoint lock not held exclusively");
  // The flag is cleared before notify_all, so threads woken from a wait on writer_ see false.
  // writersMu_ is released last, letting the next writer in.
  writer_.store(false, std::memory_order_seq_cst);
  writer_.notify_all();
  writersMu_.unlock();
}

// ---- Rule ----

Rule::Rule() = default;
Rule::~Rule() = default;

// Carries the History and the gRPC clients over, so that Start updates or resets them instead of
// creating new ones. This must happen before the rule is published.
void Rule::Inherit(const Rule& predecessor) {
  HELMIX_DCHECK_MSG(!IsPublished(), "a published rule inherits");
  History = predecessor.History;
  GRPC = predecessor.GRPC;
}

void Rule::AddTags(const std::vector<ds::Tag>& tags) {
  HELMIX_DCHECK_MSG(!IsPublished(), "tags added to a published rule");
  // A tag ID seen again overwrites the earlier name.
  for (const auto& t : tags) {
    Tags[t.ID] = t.Name;
  }
}

void Rule::Start(const std::vector<ds::RejectRoute>& rejects, RouterIface& r) {
  HELMIX_DCHECK_MSG(!IsPublished(), "a published rule started again");
  // Every lookup table and PluginType are cleared here. PluginsInUse refills PluginType, and
  // StartPlugins uses it to decide which clients to retire.
  Reject = RejectLookup{};
  ASN = ASNLookup{};
  CIDR = CIDRLookup{};
  RegExp = RegExpLookup{};
  Geolocation = GeolocationLookup{};
  PluginType.clear();
  TagRoutes.clear();

  // This must come before StartHistory and PluginsInUse, because both read LookupOrderDetails.
  LookupOrderDetails = createLookupOrderDetails(RoutingRules.LookupOrder);

  std::vector<std::shared_ptr<Stopper>> retired;
  StartHistory(retired);
  StartPlugins(PluginsInUse(rejects), retired);
  {
    // Retired components are only queued here. They keep running until StopRetired or Stop takes
    // and stops them.
    std::lock_guard<std::mutex> g(retiredMu_);
    for (auto& s : retired) {
      retired_.push_back(std::move(s));
    }
  }
  StartExternalProbes(r);
}

void Rule::StartHistory(std::vector<std::shared_ptr<Stopper>>& retired) {
  bool has_history = false;
  // Each "history" entry is handled. Repeated entries update the same History again with the same
  // values.
  for (const auto& d : LookupOrderDetails) {
    if (d.Name != "history") {
      continue;
    }
    std::chrono::nanoseconds ttl(RoutingRules.HistoryTTL.ns);
    std::chrono::nanoseconds reap(args::GetRouterHistoryReaperInterval());
    int64_t max_entries = args::GetRouterHistoryMaxEntries();
    // A missing or stopped History is made anew, while a live inherited one is updated in place.
    if (!History || History->Stopped()) {
      History = ::helmix::reqrouter::History::Make();
      History->Init(ttl, reap, max_entries);
    } else {
      History->Update(ttl, reap, max_entries);
    }
    has_history = true;
  }
  // When the lookup order has no history entry, the current History is queued for retirement
  // rather than stopped here.
  if (!has_history && History) {
    retired.push_back(History);
    History.reset();
  }
}

std::vector<const ds::RoutingPlugin*> Rule::PluginsInUse(
    const std::vector<ds::RejectRoute>& rejects) {
  auto find_plugin = [this](int64_t id) -> const ds::RoutingPlugin* {
    for (const auto& p : Plugins) {
      if (p.ID == id) {
        return &p;
      }
    }
    return nullptr;
  };
  std::vector<const ds::RoutingPlugin*> queue;
  // Plugins named by reject routes with a Plugin decision come first, then those in the lookup
  // order. IDs not found in Plugins are skipped, and the queue may hold one plugin more than once.
  for (const auto& rr : rejects) {
    if (rr.DecisionType != ds::RoutingTypeIdentifier::Plugin) {
      continue;
    }
    if (const auto* p = find_plugin(rr.DecisionID)) {
      PluginType[rr.DecisionID] = p->PluginType;
      queue.push_back(p);
    }
  }
  for (const auto& d : LookupOrderDetails) {
    if (d.Name != "plugin") {
      continue;
    }
    if (const auto* p = find_plugin(d.ID)) {
      PluginType[d.ID] = p->PluginType;
      queue.push_back(p);
    }
  }
  // The pointers point into Plugins and stay valid only while Plugins is unchanged.
  return queue;
}

void Rule::StartPlugins(const std::vector<const ds::RoutingPlugin*>& queue,
                        std::vector<std::shared_ptr<Stopper>>& retired) {
  std::set<int64_t> started;
  for (const auto* p : queue) {
    // `started` removes duplicates from the queue. Only plugins of type "grpc" with a config that
    // is neither null nor the text "null" are run.
    if (started.count(p->ID) != 0 || p->PluginType != "grpc" || p->Plugin.IsNull() ||
        p->Plugin.text == "null") {
      continue;
    }
    auto it = GRPC.find(p->ID);
    // A running client is reset with the new config. A missing or stopped one is replaced by a
    // fresh client, and if that start fails the ID is removed from GRPC.
    if (it != GRPC.end() && it->second && !it->second->Stopped()) {
      it->second->Reset(*p);
    } else {
      auto client = std::make_shared<::helmix::reqrouter::GRPC>();
      auto st = client->Start(std::nullopt, *p);
      if (!st.ok()) {
        log::Warning("failed to start GRPC plugin, %v", st.error().Text());
        GRPC.erase(p->ID);
      } else {
        GRPC[p->ID] = std::move(client);
      }
    }
    started.insert(p->ID);
  }
  // Clients whose ID is no longer in PluginType are queued for retirement and removed from GRPC.
  for (auto it = GRPC.begin(); it != GRPC.end();) {
    if (PluginType.count(it->first) == 0) {
      if (it->second) {
        retired.push_back(it->second);
      }
      it = GRPC.erase(it);
    } else {
      ++it;
    }
  }
}

void Rule::StartExternalProbes(RouterIface& r) {
  // Holds the write lock for the whole pass, so Healthy and Status never see a half-updated probe
  // set.
  WriteGuard g(extProbeMutex_);
  RRPrepared.RetryAfter = RetryAfter(RoutingRules.RetryAfterHeader);
  RRPrepared.Headers = PrepareHeaders("rule " + FQDN, RoutingRules.Headers);
  std::set<std::string> handled;
  for (const auto& ext : RoutingRules.ExternalRoutes) {
    // Each base URL gets one probe. With duplicate routes only the first route's health check
    // config is used.
    if (handled.count(ext.BaseURL) != 0) {
      continue;
    }
    auto& probe = extProbes_[ext.BaseURL];
    if (!probe) {
      log::Debug("creating NEW (external) probe for %s", ext.BaseURL);
      probe = HealthProbe::Make(SharedIoPool(), SharedWorkerPool(), r.ProbeOutbound());
    }
    // Existing probes are initialized and started again with the current config.
    probe->Init(ext.BaseURL, nullptr, std::make_shared<ds::HealthCheck>(ext.HealthCheckConf()),
                r.ProbeOwner(), nullptr);
    probe->Start();
    handled.insert(ext.BaseURL);
  }
  for (auto it = extProbes_.begin(); it != extProbes_.end();) {
    // A probe no longer listed is stopped and removed unless GetGrace() is true, in which case it
    // stays in extProbes_.
    if (handled.count(it->first) == 0 && !it->second->GetGrace()) {
      log::Debug("removing OLD (external) probe for %s", it->first);
      it->second->Stop();
      it = extProbes_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::shared_ptr<Stopper>> Rule::TakeRetired() {
  std::lock_guard<std::mutex> g(retiredMu_);
  // The list is swapped out under the lock, so the Stop calls run outside it and each retired
  // component is taken once.
  return std::exchange(retired_, {});
}

void Rule::StopRetired() {
  for (auto& s : TakeRetired()) {
    s->Stop();
  }
}

void Rule::Stop(bool full) {
  StopRetired();
  // A partial stop leaves the History and the gRPC clients running, and these are what Inherit
  // copies to a successor. Probes and retired components are stopped in both cases.
  if (full) {
    if (History) {
      History->Stop();
    }
    for (auto& [id, client] : GRPC) {
      log::Debug("stopping grpc (%d) for %s", id, FQDN);
      if (client) {
        client->Stop();
      }
    }
  }
  WriteGuard g(extProbeMutex_);
  for (auto& [url, probe] : extProbes_) {
    log::Debug("stopping (external) probe for %s", url);
    probe->Stop();
  }
}

bool Rule::Healthy(const std::string& base_url) const {
  ReadGuard g(extProbeMutex_);
  auto it = extProbes_.find(base_url);
  // An unknown base URL counts as unhealthy.
  return it != extProbes_.end() && it->second->Healthy();
}

std::vector<ds::RoutingHealth> Rule::Status() const {
  std::vector<ds::RoutingHealth> out;
  ReadGuard g(extProbeMutex_);
  for (const auto& [url, probe] : extProbes_) {
    ds::RoutingHealth h = probe->Status();
    // AgentName carries the probe's base URL.
    h.AgentName = url;
    h.DomainName = FQDN;
    h.DomainID = DomainID;
    out.push_back(std::move(h));
  }
  return out;
}

std::vector<ds::PluginGRPCHealth> Rule::GRPCStatus() const {
  std::vector<ds::PluginGRPCHealth> out;
  for (const auto& [id, client] : GRPC) {
    if (client) {
      if (auto s = client->Status()) {
        out.push_back(std::move(*s));
      }
    }
  }
  return out;
}

void Rule::SortEndpoints() {
  // Exclusive lock: the sort rewrites lists that readers iterate.
  std::lock_guard<ShardedRWLock> g(epMutex_);
  doSort(Endpoints, ds::Subdecision::Leastutilized);
  doSort(ScoreEndpoints, ds::Subdecision::Score);
  SortTable(ASN.ASNToEndpoints, ASN.IDToASNRoute);
  SortTable(CIDR.CIDRToEndpoints, CIDR.IDToCIDRRoute);
  SortTable(RegExp.RegExpToEndpoints, RegExp.IDToRegExpRoute);
  SortTable(Geolocation.GeolocationToEndpoints, Geolocation.IDToGeolocationRoute);
}

std::size_t Rule::RemoveEndpoint(int64_t endpoint_id) {
  std::lock_guard<ShardedRWLock> g(epMutex_);
  // Only the first entry with the ID is removed from each list. The result counts what is left in
  // Endpoints alone.
  EraseFirst(Endpoints, endpoint_id);
  EraseFirst(ScoreEndpoints, endpoint_id);
  RemoveFromTable(ASN.ASNToEndpoints, endpoint_id);
  RemoveFromTable(CIDR.CIDRToEndpoints, endpoint_id);
  RemoveFromTable(RegExp.RegExpToEndpoints, endpoint_id);
  RemoveFromTable(Geolocation.GeolocationToEndpoints, endpoint_id);
  return Endpoints.size();
}

bool Rule::hasEndpoint(const Endpoint* ep) const {
  // Compares by pointer identity and takes no lock.
  return std::any_of(Endpoints.begin(), Endpoints.end(),
                     [ep](const EndpointPtr& e) { return e.get() == ep; });
}

// ---- debug JSON ----

std::string ASNLookup::MarshalJSON() const {
  return TableJSON("ASNToEndpoints", ASNToEndpoints, [](int64_t k) { return std::to_string(k); });
}

std::string CIDRLookup::MarshalJSON() const {
  return TableJSON("CIDRToEndpoints", CIDRToEndpoints, [](const std::string& k) { return k; });
}

std::string RegExpLookup::MarshalJSON() const {
  // Key text is Header + "_" + RegExp; header "Host" with regexp "^a" gives "Host_^a".
  return TableJSON("RegExpToEndpoints", RegExpToEndpoints,
                   [](const RegExpKey& k) { return k.Header + "_" + k.RegExp; });
}

std::string GeolocationLookup::MarshalJSON() const {
  return TableJSON("GeolocationToEndpoints", GeolocationToEndpoints,
                   [](int64_t k) { return std::to_string(k); });
}

namespace {

// Byte strings of the debug form are written as standard Base64 text.
void AppendBase64(std::string& out, std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL. For 5 bytes the
  // buffer holds 9 and n is 8, so the resize drops the NUL.
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  b64.resize(static_cast<std::size_t>(n));
  AppendJSONString(out, b64);
}

void AppendPrepared(std::string& out, const std::vector<PreparedHeader>& headers) {
  out += '[';
  for (std::size_t i = 0; i < headers.size(); ++i) {
    out += i > 0 ? ",{\"Key\":" : "{\"Key\":";
    AppendBase64(out, headers[i].Key);
    out += ",\"Value\":";
    AppendBase64(out, headers[i].Value);
    out += '}';
  }
  out += ']';
}

// An object keyed by the decimal text of each ID, keys in ascending text order.
template <typename M, typename F>
void AppendIDMap(std::string& out, const M& m, F&& value) {
  // Values are held by pointer and read during the same call. IDs order as text, so "10" comes
  // before "2".
  std::map<std::string, const typename M::mapped_type*> by_text;
  for (const auto& [id, v] : m) {
    by_text.emplace(std::to_string(id), &v);
  }
  out += '{';
  bool first = true;
  for (const auto& [key, v] : by_text) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendJSONString(out, key);
    out += ':';
    value(*v);
  }
  out += '}';
}

template <typename T>
void AppendRecord(std::string& out, const T& v) {
  if (!ds::AppendJSON(out, v).ok()) {
    out += "null";  // only non-finite floats are refused
  }
}

}  // namespace

std::string Rule::MarshalJSON() const {
  std::string out = "{\"FQDN\":";
  AppendJSONString(out, FQDN);
  out += ",\"DomainID\":" + std::to_string(DomainID);
  out += ",\"NameServers\":[";
  for (std::size_t i = 0; i < NameServers.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    AppendJSONString(out, NameServers[i]);
  }
  out += "],\"Tags\":";
  AppendIDMap(out, Tags, [&](const std::string& name) { AppendJSONString(out, name); });
  out += ",\"RoutingRules\":";
  AppendRecord(out, RoutingRules);
  out += ",\"RRPrepared\":{\"Headers\":";
  AppendPrepared(out, RRPrepared.Headers);
  out += ",\"RetryAfter\":";
  AppendBase64(out, RRPrepared.RetryAfter);
  out += "},\"ExtTemplates\":";
  AppendIDMap(out, ExtTemplates, [&](const std::shared_ptr<const URLTemplate>& t) {
    if (t) {
      AppendJSONString(out, t->Text());
    } else {
      out += "null";
    }
  });
  out += ",\"Plugins\":[";
  for (std::size_t i = 0; i < Plugins.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    AppendRecord(out, Plugins[i]);
  }
  out += "],\"PluginType\":";
  AppendIDMap(out, PluginType, [&](const std::string& t) { AppendJSONString(out, t); });
  out += ",\"TagRoutes\":";
  AppendIDMap(out, TagRoutes, [&](const ds::TagRoute& t) { AppendRecord(out, t); });
  // Only whether a History exists is shown, never its contents.
  out += History ? ",\"History\":{}" : ",\"History\":null";
  out += ",\"GRPC\":";
  AppendIDMap(out, GRPC, [&](const std::shared_ptr<::helmix::reqrouter::GRPC>& c) {
    out += c ? c->MarshalJSON() : "null";
  });
  {
    // Only the four lookup tables are read under the shared endpoint lock; the other fields are
    // read without it.
    std::shared_lock<ShardedRWLock> g(epMutex_);
    out += ",\"ASN\":" + ASN.MarshalJSON();
    out += ",\"CIDR\":" + CIDR.MarshalJSON();
    out += ",\"RegExp\":" + RegExp.MarshalJSON();
    out += ",\"Geolocation\":" + Geolocation.MarshalJSON();
  }
  out += ",\"Reject\":{\"IDToRejectRoute\":";
  AppendIDMap(out, Reject.IDToRejectRoute, [&](const std::shared_ptr<const RejectEntry>& r) {
    if (!r) {
      out += "null";
      return;
    }
    out += "{\"Route\":";
    AppendRecord(out, r->Route);
    out += ",\"Prepared\":{\"HTTPRespHeaders\":";
    AppendPrepared(out, r->Prepared.HTTPRespHeaders);
    out += ",\"HTTPRespURL\":";
    AppendBase64(out, r->Prepared.HTTPRespURL);
    out += ",\"HTTPRespBody\":";
    AppendBase64(out, r->Prepared.HTTPRespBody);
    out += "}}";
  });
  out += "},\"LookupOrderDetails\":[";
  for (std::size_t i = 0; i < LookupOrderDetails.size(); ++i) {
    const RoutingDetail& d = LookupOrderDetails[i];
    out += i > 0 ? ",{\"Identifier\":" : "{\"Identifier\":";
    out += std::to_string(static_cast<int64_t>(d.Identifier));
    out += ",\"Name\":";
    AppendJSONString(out, d.Name);
    out += ",\"ID\":" + std::to_string(d.ID) + ",\"DisplayName\":";
    AppendJSONString(out, d.DisplayName);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace helmix::reqrouter
