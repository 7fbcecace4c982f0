// The record of a router as Quorvex keeps it: its settings, the health of its routing rules
// and plugins, its tags and certificate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/ds/agent.h"
#include "pkg/ds/certificate.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"

namespace helmix::ds {

// A router's listener, switch and DNS SOA settings.
struct RouterConfig {
  // The JSON keys come from the second argument of each F entry in Fields, not from the member
  // names, so renaming a member leaves the JSON unchanged as long as that string is kept.
  int64_t RouterID = 0;
  double Latitude = 0;
  double Longitude = 0;
  // There is one switch per listener kind, each paired by name with the port and host members
  // below (DNSRouting with DNSPort and DNSHost, and so on).
  bool DNSRouting = false;
  bool HTTPRouting = false;
  bool HTTPSRouting = false;
  bool MgmtEnabled = false;
  int64_t MgmtPort = 0;
  std::string MgmtHost;
  // Ports are plain int64_t values, and nothing in this record limits them to a port range.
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
  // The SOA timings are Duration values rather than raw second counts, so their JSON form follows
  // the Duration codec, as HistoryReaperInterval above does.
  Duration SOATTL;
  std::string NS;
  std::string SOAMasterNS;
  std::string SOAContact;
  Duration SOARefresh;
  Duration SOARetry;
  Duration SOAMinimum;
  Duration SOAExpire;
  bool SecureCreateFSPerms = false;
  // Defaulted equality compares every member in declaration order, so two configs are equal only
  // if all thirty members match.
  bool operator==(const RouterConfig&) const = default;
  // The thirty F entries mirror the thirty members. A member added to the struct without an entry
  // here still counts for equality but does not appear in the JSON.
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
  // RoutingHealth is carried inside Heartbeat::RoutingHealth, and heartbeats are signed over their
  // canonical bytes. Changing these members or their order therefore changes what a heartbeat's
  // signature covers.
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
  // A freshly built record holds the value-initialized NodeState.
  NodeState State{};
  std::string LastError;
  Duration AvgProbeTime;
  // Both times stay empty optionals until set; no default time is filled in here.
  std::optional<Time> Started;
  std::optional<Time> UpdatedAt;
  bool operator==(const RoutingHealth&) const = default;
  // Only RouterName and AgentName carry kOmitEmpty. The IDs beside them are emitted even when
  // zero.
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
  // The same record is listed in Heartbeat::GRPCHealth, RouterDebug::GRPCHealth and
  // PluginGRPC::Health, so a change to its members reaches all three.
  int64_t RouterID = 0;
  int64_t PluginGRPCID = 0;
  std::string LastConnError;
  std::string LastReqError;
  // Each error string has a matching optional time: LastConnError with LastConnErrorAt, and
  // LastReqError with LastReqErrorAt.
  std::optional<Time> LastConnErrorAt;
  std::optional<Time> LastReqErrorAt;
  bool Connected = false;
  std::optional<Time> UpdatedAt;
  bool operator==(const PluginGRPCHealth&) const = default;
  static constexpr auto Fields() {
    using H = PluginGRPCHealth;
    // Key casing is mixed across records (pluginGRPCId here, decisionID in RejectRoute), so keys
    // must be copied exactly rather than derived from member names.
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
  // AccessLevel is a TokenType, value-initialized like State.
  TokenType AccessLevel{};
  std::string SHA;
  std::string ConfigSHA;
  std::string RouterVersion;
  NodeState State{};
  // All four times are optional and start empty.
  std::optional<Time> LastStateChange;
  std::optional<Time> LastHb;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  RouterConfig Config;
  // Tags and StaticTags hold full Tag records, whereas Heartbeat::StaticTags and
  // RouterDebug::StaticTags carry plain strings. Moving static tags between these records
  // therefore needs a conversion.
  List<Tag> Tags;
  List<Tag> StaticTags;
  // The certificate is held by value; its type comes through pkg/ds/certificate.h, and
  // router_record.cc also includes pkg/ds/domain.h for the certificate's extended information.
  CertificateTLS Certificate;
  List<ds::RoutingHealth> RoutingHealth;
  bool operator==(const RouterRecord&) const = default;
  static constexpr auto Fields() {
    using R = RouterRecord;
    // The last-heartbeat key is spelled lastHB while the member is LastHb, and readers of this
    // JSON must use the key as spelled here.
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

// Each type declared here has its matching HELMIX_DS_DEFINE in router_record.cc. A record added
// here is defined the same way there.
HELMIX_DS_DECLARE(RouterConfig)
HELMIX_DS_DECLARE(RoutingHealth)
HELMIX_DS_DECLARE(PluginGRPCHealth)
HELMIX_DS_DECLARE(RouterRecord)

}  // namespace helmix::ds
