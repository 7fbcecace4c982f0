// The routing of one routed domain: its settings, the endpoints that may serve it in the orders
// the selections need, the lookup tables of its routes, the parsed lookup order, the decision
// history, the routing-plugin clients and the probes of its external routes. The deployment
// builds a Rule, fills it and publishes it in the live table; selections read it under the
// endpoint lock held shared, sorts and endpoint removals change its lists under it exclusively.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ds/enums.h"
#include "pkg/ds/records.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/stopper.h"
#include "src/router/engine/eplock.h"

namespace re2 {
class RE2;
}

namespace helmix::cidr {
class Storage;
}

namespace helmix::reqrouter {

class Endpoint;
class EndpointOwner;
class GRPC;
class HealthProbe;
class History;
class RouterIface;
class URLTemplate;

using EndpointPtr = std::shared_ptr<Endpoint>;
using EndpointList = std::vector<EndpointPtr>;

// One candidate of a match while the deployment builds a table: the endpoint and the weight of
// the tag entry that brought it.
struct EpData {
  EndpointPtr endpoint;
  int64_t weight = 0;
};

// A header made ready for the wire: checked name and value bytes.
struct PreparedHeader {
  std::string Key;
  std::string Value;
};

// The bytes of a reject answer.
struct RejectPrepared {
  std::vector<PreparedHeader> HTTPRespHeaders;
  std::string HTTPRespURL;
  std::string HTTPRespBody;
};

// A reject route with its prepared answer. Immutable once in a table; a result refers to it.
struct RejectEntry {
  ds::RejectRoute Route;
  RejectPrepared Prepared;
  // Prepared from Route: headers through the header sanitiser (`where` names the origin for
  // its warnings), URL and body as bytes.
  static RejectPrepared Prepare(const ds::RejectRoute& route, std::string_view where);
  // The table entry of a configured reject route, the one place where such entries are made:
  // the route with its DNS answers fit for their records (trimmed; IPv4-mapped texts among the
  // IPv4 answers as dotted quads; a text that is no address of its record type dropped with a
  // warning, since PowerDNS fails a whole answer on one) and its prepared answer. A status code
  // that is no final status is warned about here, once per deployment; HTTP answers it as 403.
  static std::shared_ptr<const RejectEntry> Make(const ds::RejectRoute& route,
                                                 std::string_view where);
  // Whether an HTTP status code can be sent as the answer of a reject (200 to 599).
  static bool FinalStatus(int64_t code) { return code >= 200 && code <= 599; }
};

// The rule's extra response headers and its Retry-After value, as bytes.
struct RoutingRulePrepared {
  std::vector<PreparedHeader> Headers;
  std::string RetryAfter;
};

// One parsed lookup-order entry.
struct RoutingDetail {
  ds::RoutingTypeIdentifier Identifier{};
  std::string Name;  // the type word in lower case
  int64_t ID = 0;    // the route or plugin ID after ":", 0 when none
  std::string DisplayName;
  bool operator==(const RoutingDetail&) const = default;
};

// The key of the regular-expression table: the pattern as configured, the lower-cased name of
// the header it applies to ("requesturi" and "method" name the request line), and the pattern
// compiled at deployment.
struct RegExpKey {
  std::string RegExp;
  std::string Header;
  std::shared_ptr<const re2::RE2> RegCompiled;
  bool operator<(const RegExpKey& o) const {
    return Header != o.Header ? Header < o.Header : RegExp < o.RegExp;
  }
};

// Addresses that DNS answers use when a CIDR route decided: endpoint ID, then domain name (lower
// case), then the endpoint's addresses inside the domain map's prefix.
using EPDomainMap =
    std::map<int64_t, std::map<std::string, std::vector<boost::asio::ip::address>, std::less<>>>;

// The lookup tables. Every endpoint list is in the order its route's subdecision needs; a route
// marked as reject has its match keys with empty lists.
struct ASNLookup {
  std::map<int64_t, std::map<int64_t, EndpointList>> ASNToEndpoints;  // route ID, ASN
  std::map<int64_t, ds::ASNRoute> IDToASNRoute;
  // {"ASNToEndpoints":{"<route>":{"<asn>":[names...]}}}
  std::string MarshalJSON() const;
};

struct CIDRLookup {
  // route ID, then the prefix text as configured (the text Storage's look-up returns)
  std::map<int64_t, std::map<std::string, EndpointList, std::less<>>> CIDRToEndpoints;
  std::map<int64_t, std::shared_ptr<const cidr::Storage>> Storage;
  std::map<int64_t, ds::CIDRRoute> IDToCIDRRoute;
  EPDomainMap EPDomainMapIPv4;
  EPDomainMap EPDomainMapIPv6;
  std::string MarshalJSON() const;
};

struct RegExpLookup {
  std::map<int64_t, std::map<RegExpKey, EndpointList>> RegExpToEndpoints;
  std::map<int64_t, ds::RegExpRoute> IDToRegExpRoute;
  // match keys are header + "_" + pattern
  std::string MarshalJSON() const;
};

struct GeolocationLookup {
  std::map<int64_t, std::map<int64_t, EndpointList>> GeolocationToEndpoints;  // route, geoname ID
  std::map<int64_t, ds::GeolocationRoute> IDToGeolocationRoute;
  std::string MarshalJSON() const;
};

struct RejectLookup {
  std::map<int64_t, std::shared_ptr<const RejectEntry>> IDToRejectRoute;
};

class Rule {
 public:
  Rule();
  ~Rule();
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;

  // ---- settings, set by the deployment before the rule is published ----
  std::string FQDN;
  int64_t DomainID = 0;
  std::vector<std::string> NameServers;
  std::map<int64_t, std::string> Tags;  // tag ID to name
  ds::RoutingRules RoutingRules;
  RoutingRulePrepared RRPrepared;
  std::map<int64_t, std::shared_ptr<const URLTemplate>> ExtTemplates;  // external route ID
  std::vector<ds::RoutingPlugin> Plugins;
  std::map<int64_t, ds::RoutingPluginType> PluginType;  // plugin ID
  std::map<int64_t, ds::TagRoute> TagRoutes;            // tag-route ID

  // ---- endpoint lists: guarded by the endpoint lock ----
  EndpointList Endpoints;       // ascending utilization
  EndpointList ScoreEndpoints;  // descending utilization score

  // Present exactly when the lookup order has a History entry.
  std::shared_ptr<::helmix::reqrouter::History> History;
  // The running plugin clients by plugin ID.
  std::map<int64_t, std::shared_ptr<::helmix::reqrouter::GRPC>> GRPC;

  // ---- lookup tables (their endpoint lists are guarded by the endpoint lock) ----
  ASNLookup ASN;
  CIDRLookup CIDR;
  RegExpLookup RegExp;
  GeolocationLookup Geolocation;
  RejectLookup Reject;

  std::vector<RoutingDetail> LookupOrderDetails;

  // ---- life cycle ----
  // Prepares a freshly built rule: empty tables, the parsed lookup order, the history (made,
  // updated or retired), the plugin clients (started, reset or retired), the prepared headers
  // and Retry-After, the external probes. After Inherit and AddTags, before the tables are
  // filled and the rule is published. Reads the options history-reap-interval and
  // history-max-entries; the external probes report to r.ProbeOwner().
  void Start(const std::vector<ds::RejectRoute>& rejects, RouterIface& r);
  // Shares the predecessor's history and plugin clients.
  void Inherit(const Rule& predecessor);
  void AddTags(const std::vector<ds::Tag>& tags);
  // The components Start replaced, to be stopped once the new rule is live; emptied.
  std::vector<std::shared_ptr<Stopper>> TakeRetired();
  void StopRetired();
  // Stops the retired components and the external probes; with `full` also the history and
  // the plugin clients (off when a successor inherited them).
  void Stop(bool full);

  // ---- status ----
  // The external probe of `base_url` reports healthy; false without one.
  bool Healthy(const std::string& base_url) const;
  std::vector<ds::RoutingHealth> Status() const;
  std::vector<ds::PluginGRPCHealth> GRPCStatus() const;

  // ---- endpoint lists ----
  // Re-sorts Endpoints (utilization ascending), ScoreEndpoints (score descending, equal runs
  // shuffled) and the Leastutilized and Score lists of the tables, under the lock exclusively.
  void SortEndpoints();
  // Removes the first entry with the endpoint's ID from both lists and from every table list
  // (keeping the order of the others; a key whose list becomes empty leaves its table), under
  // the lock exclusively. Returns how many endpoints the rule has left.
  std::size_t RemoveEndpoint(int64_t endpoint_id);

  // Holds the endpoint lock shared for its scope: readers of Endpoints, ScoreEndpoints and the
  // tables' lists outside the rule's own methods.
  class EndpointsReadLock {
   public:
    explicit EndpointsReadLock(const Rule& rule) : rule_(rule) { rule_.epMutex_.lock_shared(); }
    ~EndpointsReadLock() { rule_.epMutex_.unlock_shared(); }
    EndpointsReadLock(const EndpointsReadLock&) = delete;
    EndpointsReadLock& operator=(const EndpointsReadLock&) = delete;

   private:
    const Rule& rule_;
  };

  // The endpoint object is in Endpoints (identity). Under the lock held shared.
  bool hasEndpoint(const Endpoint* ep) const;

  // The debug JSON of the rule (the fields that the debug report shows). Takes the endpoint
  // lock shared itself: do not hold it.
  std::string MarshalJSON() const;

  // ---- publication ----
  // The deployment marks the rules it built just before it publishes their table. Until then
  // the building thread alone sees a rule, so it sets the settings, fills the tables and the
  // endpoint lists without the endpoint lock; from then on request threads read it, the settings
  // and tables stay as they are and the lists change under the lock only. What fills a rule
  // checks (debug builds) that it is not published yet.
  void MarkPublished() { published_.store(true, std::memory_order_release); }
  bool IsPublished() const { return published_.load(std::memory_order_acquire); }

 private:
  // The steps of Start: the history the lookup order asks for (made, updated, or retired into
  // `retired`); the plugins the reject routes and the lookup order name (PluginType filled),
  // in that order; their clients started or reset, the others retired; the prepared headers and
  // the external probes.
  void StartHistory(std::vector<std::shared_ptr<Stopper>>& retired);
  std::vector<const ds::RoutingPlugin*> PluginsInUse(const std::vector<ds::RejectRoute>& rejects);
  void StartPlugins(const std::vector<const ds::RoutingPlugin*>& queue,
                    std::vector<std::shared_ptr<Stopper>>& retired);
  void StartExternalProbes(RouterIface& r);

  mutable ShardedRWLock epMutex_;
  mutable RWLock extProbeMutex_;
  std::map<std::string, std::shared_ptr<HealthProbe>> extProbes_;  // guarded by extProbeMutex_
  std::mutex retiredMu_;
  std::vector<std::shared_ptr<Stopper>> retired_;  // guarded by retiredMu_
  std::atomic<bool> published_{false};
};

// The parser of a lookup order: known kinds in configured order; an entry with a bad ID is
// skipped with the error "failed to parse %s as an ID", an unknown kind silently.
std::vector<RoutingDetail> createLookupOrderDetails(const std::vector<std::string>& entries);

// Sorts a list in place: kind 1 (Leastutilized) by utilization ascending, kind 5 (Score) by
// score descending with runs of equal scores shuffled; other kinds leave it. Each value is
// read once before the sort.
void doSort(EndpointList& list, ds::Subdecision kind);

// The Retry-After text: seconds in the shortest decimal form (30, 1.5, 1e+06).
std::string RetryAfter(const ds::Duration& d);

}  // namespace helmix::reqrouter
