// The routing configuration document: everything a router deploys (agents, routing sets with
// their rules, routes, plugins, domains and tags, router records, the default certificate).
// Quorvex publishes it on the bus; the router keeps the deployed one in routing_manifest.json.
// Also the health records it carries (RoutingHealth, PluginGRPCHealth). See pkg/ds/record.h
// for the operations every record has (FromJSON, ToJSON, AppendJSON, ToBytes).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/ds/certificate.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"

namespace helmix::ds {

struct Tag {
  int64_t ID = 0;
  std::string Name;
  bool Static = false;
  int64_t OrgID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const Tag&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("ID", "id", &Tag::ID), F("Name", "name", &Tag::Name),
                           F("Static", "static", &Tag::Static), F("OrgID", "orgId", &Tag::OrgID),
                           F("CreatedAt", "createdAt", &Tag::CreatedAt),
                           F("UpdatedAt", "updatedAt", &Tag::UpdatedAt));
  }
};

// A CCL program loaded on an agent's cache server.
struct LoadedCCL {
  int64_t AgentID = 0;
  std::string Name;
  bool Label = false;
  std::string CCLName;
  std::string Temp;
  std::string Status;
  std::string State;
  double Busy = 0;
  bool operator==(const LoadedCCL&) const = default;
  static constexpr auto Fields() {
    using L = LoadedCCL;
    return std::make_tuple(F("AgentID", "agentId", &L::AgentID), F("Name", "name", &L::Name),
                           F("Label", "label", &L::Label), F("CCLName", "cclName", &L::CCLName),
                           F("Temp", "temp", &L::Temp), F("Status", "status", &L::Status),
                           F("State", "state", &L::State), F("Busy", "busy", &L::Busy));
  }
};

// An agent's routing data.
struct AgentConfig {
  int64_t AgentID = 0;
  std::string BaseURL;
  double Latitude = 0;
  double Longitude = 0;
  std::string IPv4;
  std::string IPv6;
  std::string CNAME;
  std::string CorvaneHost;
  int64_t CorvanePort = 0;
  double MaxMbpsHard = 0;
  std::string NICs;
  std::string UtilizationProbeURL;
  std::string UtilizationProbeMethod;
  Duration UtilizationProbeTimeout;
  Duration UtilizationProbeInterval;
  bool UtilizationProbeTLSVerify = false;
  bool SecureCreateFSPerms = false;
  std::string SecureCreateFSGroup;
  bool operator==(const AgentConfig&) const = default;
  static constexpr auto Fields() {
    using A = AgentConfig;
    return std::make_tuple(
        F("AgentID", "agentId", &A::AgentID), F("BaseURL", "baseURL", &A::BaseURL),
        F("Latitude", "latitude", &A::Latitude), F("Longitude", "longitude", &A::Longitude),
        F("IPv4", "ipv4", &A::IPv4), F("IPv6", "ipv6", &A::IPv6), F("CNAME", "cname", &A::CNAME),
        F("CorvaneHost", "corvaneHost", &A::CorvaneHost),
        F("CorvanePort", "corvanePort", &A::CorvanePort),
        F("MaxMbpsHard", "maxMbpsHard", &A::MaxMbpsHard), F("NICs", "nics", &A::NICs),
        F("UtilizationProbeURL", "utilizationProbeURL", &A::UtilizationProbeURL, kOmitEmpty),
        F("UtilizationProbeMethod", "utilizationProbeMethod", &A::UtilizationProbeMethod,
          kOmitEmpty),
        F("UtilizationProbeTimeout", "utilizationProbeTimeout", &A::UtilizationProbeTimeout,
          kOmitEmpty),
        F("UtilizationProbeInterval", "utilizationProbeInterval", &A::UtilizationProbeInterval,
          kOmitEmpty),
        F("UtilizationProbeTLSVerify", "utilizationProbeTLSVerify", &A::UtilizationProbeTLSVerify,
          kOmitEmpty),
        F("SecureCreateFSPerms", "secureCreateFSPerms", &A::SecureCreateFSPerms),
        F("SecureCreateFSGroup", "secureCreateFSGroup", &A::SecureCreateFSGroup));
  }
};

// A cache node as Quorvex describes it; the router builds one endpoint per agent.
struct Agent {
  int64_t ID = 0;
  std::string Name;
  int64_t UptimeSeconds = 0;
  int64_t PrivateTokenID = 0;
  std::string CorvaneVersion;
  std::string CorvaneState;
  std::string AgentVersion;
  NodeState State{};
  bool StopRouting = false;
  double Mbps = 0;
  std::optional<Time> LastStateChange;
  std::optional<Time> LastHb;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  std::string SHA;
  std::string ConfigSHA;
  List<Tag> Tags;
  List<Tag> StaticTags;
  List<LoadedCCL> LoadedCCLs;
  CertificateTLS Certificate;
  AgentConfig Config;
  TokenType AccessLevel{};
  bool operator==(const Agent&) const = default;
  static constexpr auto Fields() {
    using A = Agent;
    return std::make_tuple(
        F("ID", "id", &A::ID), F("Name", "name", &A::Name),
        F("UptimeSeconds", "uptimeSeconds", &A::UptimeSeconds),
        F("PrivateTokenID", "privateTokenId", &A::PrivateTokenID),
        F("CorvaneVersion", "corvaneVersion", &A::CorvaneVersion),
        F("CorvaneState", "corvaneState", &A::CorvaneState),
        F("AgentVersion", "agentVersion", &A::AgentVersion), F("State", "state", &A::State),
        F("StopRouting", "stopRouting", &A::StopRouting), F("Mbps", "mbps", &A::Mbps),
        F("LastStateChange", "lastStateChange", &A::LastStateChange),
        F("LastHb", "lastHB", &A::LastHb), F("CreatedAt", "createdAt", &A::CreatedAt),
        F("UpdatedAt", "updatedAt", &A::UpdatedAt), F("SHA", "sha", &A::SHA),
        F("ConfigSHA", "configSHA", &A::ConfigSHA), F("Tags", "tags", &A::Tags),
        F("StaticTags", "staticTags", &A::StaticTags),
        F("LoadedCCLs", "loadedCCLs", &A::LoadedCCLs),
        F("Certificate", "certificate", &A::Certificate), F("Config", "config", &A::Config),
        F("AccessLevel", "accessLevel", &A::AccessLevel));
  }
};

// A router's listener, switch and DNS SOA settings.
struct RouterConfig {
  int64_t RouterID = 0;
  double Latitude = 0;
  double Longitude = 0;
  bool DNSRouting = false;
  bool HTTPRouting = false;
  bool HTTPSRouting = false;
  bool MgmtEnabled = false;
  int64_t MgmtPort = 0;
  std::string MgmtHost;
  int64_t HTTPPort = 0;
  std::string HTTPHost;
  int64_t HTTPSPort = 0;
  std::string HTTPSHost;
  int64_t DNSPort = 0;
  std::string DNSHost;
  bool RequestLog = false;
  bool ProxyHeaders = false;
  Duration HistoryReaperInterval;
  std::string IPv4;
  std::string IPv6;
  bool EndpointGrace = false;
  Duration SOATTL;
  std::string NS;
  std::string SOAMasterNS;
  std::string SOAContact;
  Duration SOARefresh;
  Duration SOARetry;
  Duration SOAMinimum;
  Duration SOAExpire;
  bool SecureCreateFSPerms = false;
  bool operator==(const RouterConfig&) const = default;
  static constexpr auto Fields() {
    using R = RouterConfig;
    return std::make_tuple(
        F("RouterID", "routerId", &R::RouterID), F("Latitude", "latitude", &R::Latitude),
        F("Longitude", "longitude", &R::Longitude), F("DNSRouting", "dnsRouting", &R::DNSRouting),
        F("HTTPRouting", "httpRouting", &R::HTTPRouting),
        F("HTTPSRouting", "httpsRouting", &R::HTTPSRouting),
        F("MgmtEnabled", "mgmtEnabled", &R::MgmtEnabled), F("MgmtPort", "mgmtPort", &R::MgmtPort),
        F("MgmtHost", "mgmtHost", &R::MgmtHost), F("HTTPPort", "httpPort", &R::HTTPPort),
        F("HTTPHost", "httpHost", &R::HTTPHost), F("HTTPSPort", "httpsPort", &R::HTTPSPort),
        F("HTTPSHost", "httpsHost", &R::HTTPSHost), F("DNSPort", "dnsPort", &R::DNSPort),
        F("DNSHost", "dnsHost", &R::DNSHost), F("RequestLog", "requestLog", &R::RequestLog),
        F("ProxyHeaders", "proxyHeaders", &R::ProxyHeaders),
        F("HistoryReaperInterval", "historyReaperInterval", &R::HistoryReaperInterval),
        F("IPv4", "ipv4", &R::IPv4), F("IPv6", "ipv6", &R::IPv6),
        F("EndpointGrace", "endpointGrace", &R::EndpointGrace), F("SOATTL", "soaTTL", &R::SOATTL),
        F("NS", "ns", &R::NS), F("SOAMasterNS", "soaMasterNS", &R::SOAMasterNS),
        F("SOAContact", "soaContact", &R::SOAContact),
        F("SOARefresh", "soaRefresh", &R::SOARefresh), F("SOARetry", "soaRetry", &R::SOARetry),
        F("SOAMinimum", "soaMinimum", &R::SOAMinimum), F("SOAExpire", "soaExpire", &R::SOAExpire),
        F("SecureCreateFSPerms", "secureCreateFSPerms", &R::SecureCreateFSPerms));
  }
};

// The health of one probe: one endpoint for one domain, or one external route.
struct RoutingHealth {
  int64_t RouterID = 0;
  std::string RouterName;
  int64_t AgentID = 0;
  std::string AgentName;
  int64_t DomainID = 0;
  std::string DomainName;
  std::string Method;
  std::string URL;
  int64_t ExpectedStatus = 0;
  bool Grace = false;
  int64_t WindowSize = 0;
  int64_t Healthy = 0;
  int64_t Threshold = 0;
  double UtilizationMbps = 0;
  double Score = 0;
  NodeState State{};
  std::string LastError;
  Duration AvgProbeTime;
  std::optional<Time> Started;
  std::optional<Time> UpdatedAt;
  bool operator==(const RoutingHealth&) const = default;
  static constexpr auto Fields() {
    using H = RoutingHealth;
    return std::make_tuple(
        F("RouterID", "routerId", &H::RouterID),
        F("RouterName", "routerName", &H::RouterName, kOmitEmpty),
        F("AgentID", "agentId", &H::AgentID),
        F("AgentName", "agentName", &H::AgentName, kOmitEmpty),
        F("DomainID", "domainId", &H::DomainID), F("DomainName", "domainName", &H::DomainName),
        F("Method", "method", &H::Method), F("URL", "url", &H::URL),
        F("ExpectedStatus", "expectedStatus", &H::ExpectedStatus), F("Grace", "grace", &H::Grace),
        F("WindowSize", "windowSize", &H::WindowSize), F("Healthy", "healthy", &H::Healthy),
        F("Threshold", "threshold", &H::Threshold),
        F("UtilizationMbps", "utilizationMbps", &H::UtilizationMbps),
        F("Score", "score", &H::Score), F("State", "state", &H::State),
        F("LastError", "lastError", &H::LastError),
        F("AvgProbeTime", "avgProbeTime", &H::AvgProbeTime), F("Started", "started", &H::Started),
        F("UpdatedAt", "updatedAt", &H::UpdatedAt));
  }
};

// One router's connection to one gRPC plugin. The member order is part of the signed bytes.
struct PluginGRPCHealth {
  int64_t RouterID = 0;
  int64_t PluginGRPCID = 0;
  std::string LastConnError;
  std::string LastReqError;
  std::optional<Time> LastConnErrorAt;
  std::optional<Time> LastReqErrorAt;
  bool Connected = false;
  std::optional<Time> UpdatedAt;
  bool operator==(const PluginGRPCHealth&) const = default;
  static constexpr auto Fields() {
    using H = PluginGRPCHealth;
    return std::make_tuple(F("RouterID", "routerId", &H::RouterID),
                           F("PluginGRPCID", "pluginGRPCId", &H::PluginGRPCID),
                           F("LastConnError", "lastConnError", &H::LastConnError),
                           F("LastReqError", "lastReqError", &H::LastReqError),
                           F("LastConnErrorAt", "lastConnErrorAt", &H::LastConnErrorAt),
                           F("LastReqErrorAt", "lastReqErrorAt", &H::LastReqErrorAt),
                           F("Connected", "connected", &H::Connected),
                           F("UpdatedAt", "updatedAt", &H::UpdatedAt));
  }
};

// Quorvex's record of a router.
struct RouterRecord {
  int64_t ID = 0;
  std::string Name;
  int64_t UptimeSeconds = 0;
  int64_t PrivateTokenID = 0;
  TokenType AccessLevel{};
  std::string SHA;
  std::string ConfigSHA;
  std::string RouterVersion;
  NodeState State{};
  std::optional<Time> LastStateChange;
  std::optional<Time> LastHb;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  RouterConfig Config;
  List<Tag> Tags;
  List<Tag> StaticTags;
  CertificateTLS Certificate;
  List<ds::RoutingHealth> RoutingHealth;
  bool operator==(const RouterRecord&) const = default;
  static constexpr auto Fields() {
    using R = RouterRecord;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("Name", "name", &R::Name),
        F("UptimeSeconds", "uptimeSeconds", &R::UptimeSeconds),
        F("PrivateTokenID", "privateTokenId", &R::PrivateTokenID),
        F("AccessLevel", "accessLevel", &R::AccessLevel), F("SHA", "sha", &R::SHA),
        F("ConfigSHA", "configSHA", &R::ConfigSHA),
        F("RouterVersion", "routerVersion", &R::RouterVersion), F("State", "state", &R::State),
        F("LastStateChange", "lastStateChange", &R::LastStateChange),
        F("LastHb", "lastHB", &R::LastHb), F("CreatedAt", "createdAt", &R::CreatedAt),
        F("UpdatedAt", "updatedAt", &R::UpdatedAt), F("Config", "config", &R::Config),
        F("Tags", "tags", &R::Tags), F("StaticTags", "staticTags", &R::StaticTags),
        F("Certificate", "certificate", &R::Certificate),
        F("RoutingHealth", "routingHealth", &R::RoutingHealth));
  }
};

struct Domain {
  int64_t ID = 0;
  std::string FQDN;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  CertificateTLS Certificate;
  // "*." followed by a valid multi-label name without a further "*".
  bool IsWildcard() const;
  bool operator==(const Domain&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("ID", "id", &Domain::ID), F("FQDN", "fqdn", &Domain::FQDN, kOmitEmpty),
                           F("CreatedAt", "createdAt", &Domain::CreatedAt, kOmitEmpty),
                           F("UpdatedAt", "updatedAt", &Domain::UpdatedAt, kOmitEmpty),
                           F("Certificate", "certificate", &Domain::Certificate));
  }
};

// Quorvex's cross references of a certificate; carried, never read by the router.
struct ExtendedInformation {
  List<Agent> LinkedAgents;
  List<Agent> PossibleAgents;
  List<RouterRecord> LinkedRouters;
  List<RouterRecord> PossibleRouters;
  List<Domain> LinkedDomains;
  List<Domain> PossibleDomains;
  List<std::string> PossibleFQDNs;
  bool operator==(const ExtendedInformation&) const = default;
  static constexpr auto Fields() {
    using E = ExtendedInformation;
    return std::make_tuple(F("LinkedAgents", "linkedAgents", &E::LinkedAgents),
                           F("PossibleAgents", "possibleAgents", &E::PossibleAgents),
                           F("LinkedRouters", "linkedRouters", &E::LinkedRouters),
                           F("PossibleRouters", "possibleRouters", &E::PossibleRouters),
                           F("LinkedDomains", "linkedDomains", &E::LinkedDomains),
                           F("PossibleDomains", "possibleDomains", &E::PossibleDomains),
                           F("PossibleFQDNs", "possibleFQDNs", &E::PossibleFQDNs));
  }
};

// How the nodes of a rule or an external route are probed. Embedded: its keys stand at the
// level of the record that holds it.
struct HealthCheck {
  std::string HealthCheckMethod;
  std::string HealthCheckPath;
  int64_t HealthCheckStatus = 0;
  int64_t HealthCheckWindowSize = 0;
  int64_t HealthCheckThreshold = 0;
  bool HealthCheckStartHealthy = false;
  Duration HealthCheckInterval;
  bool HealthCheckVerifyTLS = false;
  Duration HealthCheckTimeout;
  MapStringString HealthCheckHeaders;
  bool operator==(const HealthCheck&) const = default;
  static constexpr auto Fields() {
    using H = HealthCheck;
    return std::make_tuple(
        F("HealthCheckMethod", "healthCheckMethod", &H::HealthCheckMethod),
        F("HealthCheckPath", "healthCheckPath", &H::HealthCheckPath),
        F("HealthCheckStatus", "healthCheckStatus", &H::HealthCheckStatus),
        F("HealthCheckWindowSize", "healthCheckWindowSize", &H::HealthCheckWindowSize),
        F("HealthCheckThreshold", "healthCheckThreshold", &H::HealthCheckThreshold),
        F("HealthCheckStartHealthy", "healthCheckStartHealthy", &H::HealthCheckStartHealthy),
        F("HealthCheckInterval", "healthCheckInterval", &H::HealthCheckInterval),
        F("HealthCheckVerifyTLS", "healthCheckVerifyTLS", &H::HealthCheckVerifyTLS),
        F("HealthCheckTimeout", "healthCheckTimeout", &H::HealthCheckTimeout),
        F("HealthCheckHeaders", "healthCheckHeaders", &H::HealthCheckHeaders));
  }
};

// An endpoint outside the fleet, probed with its own health check.
struct ExternalRoute {
  ds::HealthCheck HealthCheck;  // embedded
  int64_t ID = 0;
  int64_t Weight = 0;
  std::string Name;
  std::string BaseURL;
  std::string Template;
  std::string IPv4;
  std::string IPv6;
  std::string CNAME;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // The embedded health check of a copy.
  ds::HealthCheck HealthCheckConf() const { return HealthCheck; }
  bool operator==(const ExternalRoute&) const = default;
  static constexpr auto Fields() {
    using E = ExternalRoute;
    return std::make_tuple(
        F("HealthCheck", "", &E::HealthCheck, kEmbed), F("ID", "id", &E::ID),
        F("Weight", "weight", &E::Weight), F("Name", "name", &E::Name),
        F("BaseURL", "baseURL", &E::BaseURL), F("Template", "template", &E::Template),
        F("IPv4", "ipv4", &E::IPv4), F("IPv6", "ipv6", &E::IPv6), F("CNAME", "cname", &E::CNAME),
        F("CreatedAt", "createdAt", &E::CreatedAt), F("UpdatedAt", "updatedAt", &E::UpdatedAt));
  }
};

// How a rejected client is answered.
struct RejectRoute {
  int64_t ID = 0;
  std::string Name;
  int64_t DecisionID = 0;
  RoutingTypeIdentifier DecisionType{};
  bool HTTPRejectAll = false;
  std::string HTTPRespURL;
  int64_t HTTPRespCode = 0;
  std::string HTTPRespBody;
  MapStringString HTTPRespHeaders;
  bool DNSRejectAll = false;
  List<std::string> DNSRespIPv4s;
  List<std::string> DNSRespIPv6s;
  std::string DNSRespCNAME;
  bool PluginResp = false;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const RejectRoute&) const = default;
  static constexpr auto Fields() {
    using R = RejectRoute;
    return std::make_tuple(F("ID", "id", &R::ID), F("Name", "name", &R::Name),
                           F("DecisionID", "decisionID", &R::DecisionID),
                           F("DecisionType", "decisionType", &R::DecisionType),
                           F("HTTPRejectAll", "httpRejectAll", &R::HTTPRejectAll),
                           F("HTTPRespURL", "httpRespURL", &R::HTTPRespURL),
                           F("HTTPRespCode", "httpRespCode", &R::HTTPRespCode),
                           F("HTTPRespBody", "httpRespBody", &R::HTTPRespBody),
                           F("HTTPRespHeaders", "httpRespHeaders", &R::HTTPRespHeaders),
                           F("DNSRejectAll", "dnsRejectAll", &R::DNSRejectAll),
                           F("DNSRespIPv4s", "dnsRespIPv4s", &R::DNSRespIPv4s),
                           F("DNSRespIPv6s", "dnsRespIPv6s", &R::DNSRespIPv6s),
                           F("DNSRespCNAME", "dnsRespCNAME", &R::DNSRespCNAME),
                           F("PluginResp", "pluginResp", &R::PluginResp),
                           F("CreatedAt", "createdAt", &R::CreatedAt),
                           F("UpdatedAt", "updatedAt", &R::UpdatedAt));
  }
};

struct TagRoute {
  int64_t ID = 0;
  std::string Name;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const TagRoute&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("ID", "id", &TagRoute::ID), F("Name", "name", &TagRoute::Name),
                           F("Subdecision", "subdecision", &TagRoute::Subdecision),
                           F("CreatedAt", "createdAt", &TagRoute::CreatedAt),
                           F("UpdatedAt", "updatedAt", &TagRoute::UpdatedAt));
  }
};

struct ASNTag {
  int64_t ASNRouteID = 0;
  int64_t ASN = 0;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
  bool operator==(const ASNTag&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("ASNRouteID", "asnRouteId", &ASNTag::ASNRouteID),
                           F("ASN", "asn", &ASNTag::ASN), F("TagID", "tagId", &ASNTag::TagID),
                           F("Weight", "weight", &ASNTag::Weight), F("Tag", "tag", &ASNTag::Tag));
  }
};

struct CIDRTag {
  int64_t CIDRRouteID = 0;
  std::string CIDR;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
  bool operator==(const CIDRTag&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("CIDRRouteID", "cidrRouteId", &CIDRTag::CIDRRouteID),
                           F("CIDR", "cidr", &CIDRTag::CIDR), F("TagID", "tagId", &CIDRTag::TagID),
                           F("Weight", "weight", &CIDRTag::Weight), F("Tag", "tag", &CIDRTag::Tag));
  }
};

struct RegExpTag {
  int64_t RegExpRouteID = 0;
  std::string RegExp;
  std::string Header;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
  // A place for the compiled pattern; never read or written, nothing here fills it.
  Opaque RegCompiled;
  bool operator==(const RegExpTag&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(
        F("RegExpRouteID", "regExpRouteId", &RegExpTag::RegExpRouteID),
        F("RegExp", "regExp", &RegExpTag::RegExp), F("Header", "header", &RegExpTag::Header),
        F("TagID", "tagId", &RegExpTag::TagID), F("Weight", "weight", &RegExpTag::Weight),
        F("Tag", "tag", &RegExpTag::Tag), F("RegCompiled", "", &RegExpTag::RegCompiled, kNoJSON));
  }
};

struct GeolocationTag {
  int64_t GeolocationRouteID = 0;
  std::string LocationName;
  GeolocationType LocationType = 0;
  int64_t GeonameID = 0;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
  bool operator==(const GeolocationTag&) const = default;
  static constexpr auto Fields() {
    using G = GeolocationTag;
    return std::make_tuple(F("GeolocationRouteID", "geolocationRouteId", &G::GeolocationRouteID),
                           F("LocationName", "locationName", &G::LocationName),
                           F("LocationType", "locationType", &G::LocationType),
                           F("GeonameID", "geonameId", &G::GeonameID),
                           F("TagID", "tagId", &G::TagID), F("Weight", "weight", &G::Weight),
                           F("Tag", "tag", &G::Tag));
  }
};

// An FQDN tied to a CIDR inside a CIDR route.
struct DomainMap {
  int64_t CIDRRouteID = 0;
  std::string FQDN;
  std::string CIDR;
  bool operator==(const DomainMap&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("CIDRRouteID", "cidrRouteId", &DomainMap::CIDRRouteID),
                           F("FQDN", "fqdn", &DomainMap::FQDN),
                           F("CIDR", "cidr", &DomainMap::CIDR));
  }
};

struct ASNRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<ASNTag> ASNToTags;
  bool operator==(const ASNRoute&) const = default;
  static constexpr auto Fields() {
    using R = ASNRoute;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("Name", "name", &R::Name), F("Reject", "reject", &R::Reject),
        F("Subdecision", "subdecision", &R::Subdecision),
        F("CreatedAt", "createdAt", &R::CreatedAt), F("UpdatedAt", "updatedAt", &R::UpdatedAt),
        F("ASNToTags", "asnTags", &R::ASNToTags));
  }
};

struct CIDRRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<CIDRTag> CIDRToTags;
  List<DomainMap> DomainMaps;
  bool operator==(const CIDRRoute&) const = default;
  static constexpr auto Fields() {
    using R = CIDRRoute;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("Name", "name", &R::Name), F("Reject", "reject", &R::Reject),
        F("Subdecision", "subdecision", &R::Subdecision),
        F("CreatedAt", "createdAt", &R::CreatedAt), F("UpdatedAt", "updatedAt", &R::UpdatedAt),
        F("CIDRToTags", "cidrTags", &R::CIDRToTags), F("DomainMaps", "domainMaps", &R::DomainMaps));
  }
};

struct RegExpRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<RegExpTag> RegExpToTags;
  bool operator==(const RegExpRoute&) const = default;
  static constexpr auto Fields() {
    using R = RegExpRoute;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("Name", "name", &R::Name), F("Reject", "reject", &R::Reject),
        F("Subdecision", "subdecision", &R::Subdecision),
        F("CreatedAt", "createdAt", &R::CreatedAt), F("UpdatedAt", "updatedAt", &R::UpdatedAt),
        F("RegExpToTags", "regExpTags", &R::RegExpToTags));
  }
};

struct GeolocationRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<GeolocationTag> GeolocationToTags;
  bool operator==(const GeolocationRoute&) const = default;
  static constexpr auto Fields() {
    using R = GeolocationRoute;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("Name", "name", &R::Name), F("Reject", "reject", &R::Reject),
        F("Subdecision", "subdecision", &R::Subdecision),
        F("CreatedAt", "createdAt", &R::CreatedAt), F("UpdatedAt", "updatedAt", &R::UpdatedAt),
        F("GeolocationToTags", "geolocationTags", &R::GeolocationToTags));
  }
};

// The settings of a gRPC routing plugin (read from a plugin's free settings value).
struct PluginGRPC {
  int64_t ID = 0;
  std::string Name;
  std::string URI;
  int64_t MaxURILength = 0;
  bool VerifyTLS = false;
  List<std::string> AllowedHeaders;
  Duration ConnectTimeout;
  Duration RequestTimeout;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<PluginGRPCHealth> Health;
  bool operator==(const PluginGRPC&) const = default;
  static constexpr auto Fields() {
    using P = PluginGRPC;
    return std::make_tuple(
        F("ID", "id", &P::ID), F("Name", "name", &P::Name), F("URI", "uri", &P::URI),
        F("MaxURILength", "maxURILength", &P::MaxURILength),
        F("VerifyTLS", "verifyTLS", &P::VerifyTLS),
        F("AllowedHeaders", "allowedHeaders", &P::AllowedHeaders),
        F("ConnectTimeout", "connectTimeout", &P::ConnectTimeout),
        F("RequestTimeout", "requestTimeout", &P::RequestTimeout),
        F("CreatedAt", "createdAt", &P::CreatedAt), F("UpdatedAt", "updatedAt", &P::UpdatedAt),
        F("Health", "health", &P::Health));
  }
};

struct RoutingPlugin {
  int64_t ID = 0;
  std::string Name;
  int64_t PluginID = 0;
  RoutingPluginType PluginType;
  bool Reject = false;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  RawJSON Plugin;             // the plugin's settings as sent
  ds::PluginGRPC PluginGRPC;  // parsed at run time; never read or written as JSON
  bool operator==(const RoutingPlugin&) const = default;
  static constexpr auto Fields() {
    using P = RoutingPlugin;
    return std::make_tuple(
        F("ID", "id", &P::ID), F("Name", "name", &P::Name), F("PluginID", "pluginId", &P::PluginID),
        F("PluginType", "pluginType", &P::PluginType), F("Reject", "reject", &P::Reject),
        F("CreatedAt", "createdAt", &P::CreatedAt), F("UpdatedAt", "updatedAt", &P::UpdatedAt),
        F("Plugin", "plugin", &P::Plugin), F("PluginGRPC", "", &P::PluginGRPC, kNoJSON));
  }
};

// A routing set's rule.
struct RoutingRules {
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
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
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
  bool operator==(const RoutingRules&) const = default;
  static constexpr auto Fields() {
    using R = RoutingRules;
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
  RoutingRules Rule;
  int64_t CCLGroupID = 0;
  List<RoutingPlugin> Plugins;
  List<Domain> Domains;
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
  List<Agent> Agents;
  List<Agent> StopRoutingAgents;
  List<Domain> ExcludeDomains;
  List<RouterRecord> Routers;
  List<RoutingSet> RoutingSets;
  CertificateTLS DefaultCertificate;
  Map<std::string, List<std::string>> UpstreamValidations;
  std::string UID;
  std::string SHA;
  bool IsDiff = false;
  List<int64_t> RemovedRuleIDs;
  List<int64_t> RemovedCCLGroupIDs;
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

HELMIX_DS_DECLARE(Tag)
HELMIX_DS_DECLARE(LoadedCCL)
HELMIX_DS_DECLARE(AgentConfig)
HELMIX_DS_DECLARE(Agent)
HELMIX_DS_DECLARE(RouterConfig)
HELMIX_DS_DECLARE(RoutingHealth)
HELMIX_DS_DECLARE(PluginGRPCHealth)
HELMIX_DS_DECLARE(RouterRecord)
HELMIX_DS_DECLARE(Domain)
HELMIX_DS_DECLARE(ExtendedInformation)
HELMIX_DS_DECLARE(CertificateTLS)
HELMIX_DS_DECLARE(DatabaseDetails)
HELMIX_DS_DECLARE(DiskDetails)
HELMIX_DS_DECLARE(DatabaseACMEDetails)
HELMIX_DS_DECLARE(HealthCheck)
HELMIX_DS_DECLARE(ExternalRoute)
HELMIX_DS_DECLARE(RejectRoute)
HELMIX_DS_DECLARE(TagRoute)
HELMIX_DS_DECLARE(ASNTag)
HELMIX_DS_DECLARE(CIDRTag)
HELMIX_DS_DECLARE(RegExpTag)
HELMIX_DS_DECLARE(GeolocationTag)
HELMIX_DS_DECLARE(DomainMap)
HELMIX_DS_DECLARE(ASNRoute)
HELMIX_DS_DECLARE(CIDRRoute)
HELMIX_DS_DECLARE(RegExpRoute)
HELMIX_DS_DECLARE(GeolocationRoute)
HELMIX_DS_DECLARE(PluginGRPC)
HELMIX_DS_DECLARE(RoutingPlugin)
HELMIX_DS_DECLARE(RoutingRules)
HELMIX_DS_DECLARE(RoutingSet)
HELMIX_DS_DECLARE(RoutingConfig)

}  // namespace helmix::ds
