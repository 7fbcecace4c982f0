// The enumerations of the shared records: node states, route kinds, subdecisions, certificate
// locations, ACME states, token kinds and those of the other components. Numeric ones travel
// as numbers; each has its text form (String / NodeStateText) with the documented fallbacks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/tokens/tokens.h"

namespace helmix::ds {

// The state of a router, an agent or a health probe.
enum class NodeState : int64_t {
  Unknown = 0,
  Running = 1,
  Failing = 2,
  Down = 3,
  ReadOnly = 4,
  Locked = 5,
};
std::string NodeStateText(NodeState s);
inline std::string String(NodeState s) { return NodeStateText(s); }

// How a matched route picks among its endpoints.
enum class Subdecision : int64_t {
  Healthy = 0,
  Leastutilized = 1,
  Random = 2,
  Weight = 3,
  NotApplicable = 4,
  Score = 5,
};
std::string String(Subdecision s);

// A route kind as written in a lookup order ("CIDR", "Tags:3").
using RoutingType = std::string;

// The route kinds.
enum class RoutingTypeIdentifier : int64_t {
  History = 1,
  Tags = 2,
  GeoIP = 3,
  LeastUtilized = 4,
  Random = 5,
  External = 6,
  Plugin = 7,
  ASN = 8,
  CIDR = 9,
  Geolocation = 10,
  Reject = 11,
  RegExp = 12,
  Score = 13,
};
// The kind's text; "unknown" for any other value.
RoutingType Type(RoutingTypeIdentifier id);
std::string String(RoutingTypeIdentifier id);
// A new map from each kind's lower-case text to its identifier.
std::map<std::string, RoutingTypeIdentifier> GetRoutingTypeToIdentifier();
// With `with_id`: the kinds that can name one route ("CIDR", "CIDR:12", ...); without: the
// kinds that never do ("History", "Random", ...). Compared ignoring case.
bool ValidRoutingType(std::string_view entry, bool with_id);

// The kind of a routing plugin; only "grpc".
using RoutingPluginType = std::string;
bool ValidRoutingPluginType(std::string_view t);

// Where a certificate's material lives.
enum class CertificateLocation : int64_t {
  Database = 1,
  Disk = 2,
  DatabaseACME = 3,
};
std::string String(CertificateLocation l);

enum class AcmeState : int64_t {
  PrepareCheck = 1,
  Obtaining = 2,
  Obtained = 3,
  Failed = 4,
  Revoked = 5,
  Expired = 6,
};
std::string String(AcmeState s);

// The status word of a node's health answer: "healthy", "maintenance" or "down".
using HealthCheckStatus = std::string;

// The kind of a node's token (an unsigned byte on the wire); pkg/tokens owns it.
using TokenType = ::helmix::tokens::TokenType;

// The kind of geolocation a geolocation tag matches (a number on the wire; the values are the
// GeoIP package's).
using GeolocationType = int64_t;

// The kind of a component ("router", ...): a text; its values are the option package's.
using ComponentType = std::string;

// Enumerations of the other components.
enum class DeployMethod : int64_t { Random = 1, All = 2, Agents = 3, Tag = 4, TagAll = 5 };
std::string String(DeployMethod m);
enum class DeployStatus : int64_t { Running = 1, Success = 2, Fail = 3 };
std::string String(DeployStatus s);
enum class RollingUpgradeStatus : int64_t {
  Pending = 0,
  Running = 1,
  Success = 2,
  Failed = 3,
  Aborted = 4
};
std::string String(RollingUpgradeStatus s);
enum class CGRollingUpgradeStatus : int64_t { None = 0, Pending = 1, Ongoing = 2, Applied = 3 };
std::string String(CGRollingUpgradeStatus s);

}  // namespace helmix::ds
