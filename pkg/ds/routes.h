// The routes of a routing rule: the health check, external and reject routes, the tag
// routes with their ASN, CIDR, pattern and geolocation tags, and the routing plugins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/ds/agent.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"
#include "pkg/ds/router_record.h"

namespace helmix::ds {

// How the nodes of a rule or an external route are probed. Embedded: its keys stand at the
// level of the record that holds it.
struct HealthCheck {
  // Every key carries the healthCheck prefix. Because the struct is embedded, its keys share one
  // JSON object with the holder's own keys (id, name, weight and so on in ExternalRoute), and the
  // prefix keeps the two sets from colliding.
  std::string HealthCheckMethod;
  std::string HealthCheckPath;
  // HealthCheckStatus, HealthCheckWindowSize and HealthCheckThreshold are plain int64_t values,
  // and this record enforces no range on any of them.
  int64_t HealthCheckStatus = 0;
  int64_t HealthCheckWindowSize = 0;
  int64_t HealthCheckThreshold = 0;
  bool HealthCheckStartHealthy = false;
  // The interval and timeout are Duration values, encoded by the Duration codec like the SOA
  // timings in RouterConfig.
  Duration HealthCheckInterval;
  bool HealthCheckVerifyTLS = false;
  Duration HealthCheckTimeout;
  MapStringString HealthCheckHeaders;
  bool operator==(const HealthCheck&) const = default;
  // The ten F entries match the ten members. A member left out of this tuple would not appear
  // among the holder's keys.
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
  // The member is flagged kEmbed with an empty key, so the health check's keys are spliced into
  // the route's own object instead of nesting under a key.
  ds::HealthCheck HealthCheck;  // embedded
  int64_t ID = 0;
  // Weight is a plain int64_t, and no range or total across routes is checked here.
  int64_t Weight = 0;
  std::string Name;
  std::string BaseURL;
  std::string Template;
  // IPv4, IPv6 and CNAME are free strings; none of them is parsed or validated in this record.
  std::string IPv4;
  std::string IPv6;
  std::string CNAME;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // The embedded health check of a copy.
  ds::HealthCheck HealthCheckConf() const { return HealthCheck; }
  // Defaulted equality includes the embedded health check, so two routes that differ only in their
  // probe settings compare unequal.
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
  // DecisionID and DecisionType are stored as given, and this record does not look either of them
  // up.
  int64_t ID = 0;
  std::string Name;
  int64_t DecisionID = 0;
  RoutingTypeIdentifier DecisionType{};
  // The HTTP members and the DNS members form two separate answers, each with its own reject-all
  // switch (HTTPRejectAll, DNSRejectAll).
  bool HTTPRejectAll = false;
  std::string HTTPRespURL;
  int64_t HTTPRespCode = 0;
  std::string HTTPRespBody;
  MapStringString HTTPRespHeaders;
  bool DNSRejectAll = false;
  // These are lists of address strings; nothing here parses them as IPv4 or IPv6.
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

// Unlike the ASN, CIDR, pattern and geolocation routes below, a tag route has no Reject flag and
// no list of tags, only its Subdecision.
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

// An ASN is linked to a tag with a weight. The tag is carried both as TagID and as the nested Tag
// record, each under its own key.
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
  // The CIDR is kept as text under the key cidr, and nothing here parses it.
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
  // RegExp is kept as uncompiled source text next to a Header string.
  std::string RegExp;
  std::string Header;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;
  // A place for the compiled pattern; never read or written, nothing here fills it.
  Opaque RegCompiled;
  // Defaulted equality also compares RegCompiled, even though the JSON never carries it.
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
  // The initializer 0 shows GeolocationType accepts an integer, so it is not an enum type, since
  // neither kind of enum converts implicitly from int.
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
  // DomainMap carries its CIDRRouteID under the key cidrRouteId, the same key CIDRTag uses.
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

// The ASN, CIDR, pattern and geolocation routes share the same six leading members and keys (id,
// name, reject, subdecision, createdAt, updatedAt) and differ only in their lists.
struct ASNRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  // Subdecision is value-initialized with {}, so a new route starts at that type's zero value.
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // The member is ASNToTags but the key is asnTags, and the other routes' lists are shortened the
  // same way (cidrTags, regExpTags, geolocationTags).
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
  // Only the CIDR route also holds DomainMaps, a second list beside its tags, under the key
  // domainMaps.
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
  // PluginGRPC has JSON keys of its own, though RoutingPlugin's copy of it is kept out of
  // RoutingPlugin's JSON.
  int64_t ID = 0;
  std::string Name;
  std::string URI;
  int64_t MaxURILength = 0;
  bool VerifyTLS = false;
  List<std::string> AllowedHeaders;
  // ConnectTimeout and RequestTimeout are separate Duration values.
  Duration ConnectTimeout;
  Duration RequestTimeout;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Health reuses PluginGRPCHealth from router_record.h, the same record routers send in their
  // heartbeats.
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

// A routing plugin's settings are held twice: Plugin keeps the JSON as sent, and PluginGRPC holds
// a parsed form that the JSON codec never touches.
struct RoutingPlugin {
  int64_t ID = 0;
  std::string Name;
  int64_t PluginID = 0;
  // PluginType has no initializer, so its starting value is whatever RoutingPluginType's default
  // construction gives.
  RoutingPluginType PluginType;
  bool Reject = false;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  RawJSON Plugin;             // the plugin's settings as sent
  ds::PluginGRPC PluginGRPC;  // parsed at run time; never read or written as JSON
  // Defaulted equality compares PluginGRPC too, so a plugin whose parsed settings were filled in
  // compares unequal to the same plugin freshly decoded from JSON.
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

// Every type declared here has a matching HELMIX_DS_DEFINE in routes.cc, listed in the same order.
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

}  // namespace helmix::ds
