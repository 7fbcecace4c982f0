// The routing configuration document: a routing set's rule, the routing of one CCL group and
// everything a router deploys (Quorvex publishes it on the bus; the router keeps the deployed
// one in routing_manifest.json).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pkg/ds/agent.h"
#include "pkg/ds/certificate.h"
#include "pkg/ds/domain.h"
#include "pkg/ds/record.h"
#include "pkg/ds/router_record.h"
#include "pkg/ds/routes.h"

namespace helmix::ds {

// A routing set's rule.
struct RoutingRules {
  // Registered in Fields with an empty key and the kEmbed flag, the only member of this struct
  // handled that way. HealthCheckConf returns it by value, so changes to the returned object never
  // reach the rule.
  ds::HealthCheck HealthCheck;  // embedded
  int64_t ID = 0;
  std::string Name;
  bool DNS = false;
  bool HTTP = false;
  Duration RetryAfterHeader;
  bool DebugHeaders = false;
  std::string DebugHeader;
  Duration HistoryTTL;
  bool HistorySkipUtil = false;
  MapStringString Headers;
  List<RoutingType> LookupOrder;
  Duration DNSRecordTTL;
  int64_t DNSNoOfReplies = 0;
  int64_t IPv4MinMask = 0;
  int64_t IPv6MinMask = 0;
  // Optional, so a rule without a creation or update time stays distinct from one holding any Time
  // value.
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // This list belongs to one rule; RoutingConfig has its own ExcludeDomains under the same key.
  List<Domain> ExcludeDomains;
  List<ExternalRoute> ExternalRoutes;
  // Members without a key: never read or written as JSON; nothing here fills them.
  ds::TagRoute TagRoute;
  ds::ASNRoute ASNRoute;
  ds::CIDRRoute CIDRRoute;
  ds::GeolocationRoute GeoLocationRoute;
  ds::RegExpRoute RegExpRoute;
  ds::RejectRoute RejectRoute;
  ds::RoutingPlugin RoutingPlugin;
  ds::PluginGRPC PluginGRPC;
  // The embedded health check of a copy.
  ds::HealthCheck HealthCheckConf() const { return HealthCheck; }
  // Defaulted, so it compares every member, the eight keyless route members included. A rule with
  // any of those set therefore never equals a copy that went through JSON, where they stay
  // default-constructed.
  bool operator==(const RoutingRules&) const = default;
  // Describes each member as F(name, key, member pointer, optional flag). A member missing from
  // this tuple is unknown to anything that walks it, so a new member needs an entry here as well
  // as its declaration.
  static constexpr auto Fields() {
    using R = RoutingRules;
    // An empty key appears here only with kEmbed or kNoJSON. Keys such as dns, ipv4MinMask and
    // dnsRecordTTL lower-case a leading acronym whole.
    return std::make_tuple(
        F("HealthCheck", "", &R::HealthCheck, kEmbed), F("ID", "id", &R::ID),
        F("Name", "name", &R::Name), F("DNS", "dns", &R::DNS), F("HTTP", "http", &R::HTTP),
        F("RetryAfterHeader", "retryAfterHeader", &R::RetryAfterHeader),
        F("DebugHeaders", "debugHeaders", &R::DebugHeaders),
        F("DebugHeader", "debugHeader", &R::DebugHeader),
        F("HistoryTTL", "historyTTL", &R::HistoryTTL),
        F("HistorySkipUtil", "historySkipUtil", &R::HistorySkipUtil),
        F("Headers", "headers", &R::Headers), F("LookupOrder", "lookupOrder", &R::LookupOrder),
        F("DNSRecordTTL", "dnsRecordTTL", &R::DNSRecordTTL),
        F("DNSNoOfReplies", "dnsNoOfReplies", &R::DNSNoOfReplies),
        F("IPv4MinMask", "ipv4MinMask", &R::IPv4MinMask),
        F("IPv6MinMask", "ipv6MinMask", &R::IPv6MinMask),
        F("CreatedAt", "createdAt", &R::CreatedAt), F("UpdatedAt", "updatedAt", &R::UpdatedAt),
        F("ExcludeDomains", "excludeDomains", &R::ExcludeDomains),
        F("ExternalRoutes", "externalRoutes", &R::ExternalRoutes),
        F("TagRoute", "", &R::TagRoute, kNoJSON), F("ASNRoute", "", &R::ASNRoute, kNoJSON),
        F("CIDRRoute", "", &R::CIDRRoute, kNoJSON),
        F("GeoLocationRoute", "", &R::GeoLocationRoute, kNoJSON),
        F("RegExpRoute", "", &R::RegExpRoute, kNoJSON),
        F("RejectRoute", "", &R::RejectRoute, kNoJSON),
        F("RoutingPlugin", "", &R::RoutingPlugin, kNoJSON),
        F("PluginGRPC", "", &R::PluginGRPC, kNoJSON));
  }
};

// The routing of one CCL group.
struct RoutingSet {
  // The set's rule nests as a whole RoutingRules object under the key rule.
  RoutingRules Rule;
  int64_t CCLGroupID = 0;
  List<RoutingPlugin> Plugins;
  List<Domain> Domains;
  // RouterIDs and Agents hold only numeric IDs, while ValidateAgents holds full Agent records.
  List<int64_t> RouterIDs;
  List<int64_t> Agents;
  List<Agent> ValidateAgents;
  List<TagRoute> TagRoutes;
  List<ASNRoute> ASNs;
  List<CIDRRoute> CIDRs;
  List<RegExpRoute> RegExps;
  List<GeolocationRoute> Geolocations;
  List<ds::Tag> Tags;
  List<RejectRoute> Rejects;
  bool operator==(const RoutingSet&) const = default;
  static constexpr auto Fields() {
    using S = RoutingSet;
    // Several keys differ from member names. Plugins is routingPlugins; ASNs, CIDRs, RegExps and
    // Rejects gain a Routes suffix; and Geolocations is GeolocationRoutes, with an upper-case
    // start. Renaming a member leaves these keys as they are, and changing a key changes the
    // document.
    return std::make_tuple(
        F("Rule", "rule", &S::Rule), F("CCLGroupID", "cclGroupID", &S::CCLGroupID),
        F("Plugins", "routingPlugins", &S::Plugins), F("Domains", "domains", &S::Domains),
        F("RouterIDs", "routerIDs", &S::RouterIDs), F("Agents", "agents", &S::Agents),
        F("ValidateAgents", "validateAgents", &S::ValidateAgents),
        F("TagRoutes", "tagRoutes", &S::TagRoutes), F("ASNs", "asnRoutes", &S::ASNs),
        F("CIDRs", "cidrRoutes", &S::CIDRs), F("RegExps", "regExpRoutes", &S::RegExps),
        F("Geolocations", "GeolocationRoutes", &S::Geolocations), F("Tags", "tags", &S::Tags),
        F("Rejects", "rejectRoutes", &S::Rejects));
  }
};

// Everything a router deploys.
struct RoutingConfig {
  // Full Agent records, unlike the ID lists inside each RoutingSet.
  List<Agent> Agents;
  List<Agent> StopRoutingAgents;
  List<Domain> ExcludeDomains;
  List<RouterRecord> Routers;
  List<RoutingSet> RoutingSets;
  // Keyed certificate rather than by its member name.
  CertificateTLS DefaultCertificate;
  Map<std::string, List<std::string>> UpstreamValidations;
  std::string UID;
  std::string SHA;
  // IsDiff and the two removal lists are the only members flagged kOmitEmpty. Both lists hold
  // numeric IDs, one of rules and one of CCL groups.
  bool IsDiff = false;
  List<int64_t> RemovedRuleIDs;
  List<int64_t> RemovedCCLGroupIDs;
  // Defaulted comparison over all twelve members, so two configs that differ only in UID or SHA
  // are unequal.
  bool operator==(const RoutingConfig&) const = default;
  static constexpr auto Fields() {
    using C = RoutingConfig;
    return std::make_tuple(
        F("Agents", "agents", &C::Agents),
        F("StopRoutingAgents", "stopRoutingAgents", &C::StopRoutingAgents),
        F("ExcludeDomains", "excludeDomains", &C::ExcludeDomains),
        F("Routers", "routers", &C::Routers), F("RoutingSets", "routingSets", &C::RoutingSets),
        F("DefaultCertificate", "certificate", &C::DefaultCertificate),
        F("UpstreamValidations", "upstreamValidations", &C::UpstreamValidations),
        F("UID", "uid", &C::UID), F("SHA", "sha", &C::SHA),
        F("IsDiff", "isDiff", &C::IsDiff, kOmitEmpty),
        F("RemovedRuleIDs", "removedRuleIDs", &C::RemovedRuleIDs, kOmitEmpty),
        F("RemovedCCLGroupIDs", "removedCCLGroupIDs", &C::RemovedCCLGroupIDs, kOmitEmpty));
  }
};

// Each declaration here pairs with a HELMIX_DS_DEFINE line in routing.cc; adding a document type
// needs both.
HELMIX_DS_DECLARE(RoutingRules)
HELMIX_DS_DECLARE(RoutingSet)
HELMIX_DS_DECLARE(RoutingConfig)

}  // namespace helmix::ds
