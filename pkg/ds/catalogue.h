// The record catalogue of Quorvex's database: the table name of each record, the value types
// that Quorvex stores as JSON columns (with their database conversions), the conversion of a
// certificate's location row from PostgreSQL's binary composite form, and the few operations
// of catalogued records. The router itself only carries LoadedCCL; the rest is for the other
// components that share this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/ds/certificate.h"
#include "pkg/ds/records.h"
#include "pkg/helpers/result.h"

namespace helmix::ds {

// The table of a record, by the record's type name ("Agent" gives "agents"); empty for a name
// outside the catalogue.
std::string_view TableFor(std::string_view record);

// Defines Table(const T&) through TableFor (in the .cc files of this package).
#define HELMIX_DS_TABLE(T) \
  std::string_view Table(const T&) { return TableFor(#T); }

// Table of the catalogued records defined in this package.
std::string_view Table(const Agent&);
std::string_view Table(const ASNRoute&);
std::string_view Table(const ASNTag&);
std::string_view Table(const CertificateTLS&);
std::string_view Table(const CIDRRoute&);
std::string_view Table(const CIDRTag&);
std::string_view Table(const DatabaseACMEDetails&);
std::string_view Table(const DatabaseDetails&);
std::string_view Table(const DiskDetails&);
std::string_view Table(const Domain&);
std::string_view Table(const DomainMap&);
std::string_view Table(const ExternalRoute&);
std::string_view Table(const GeolocationRoute&);
std::string_view Table(const GeolocationTag&);
std::string_view Table(const LoadedCCL&);
std::string_view Table(const PluginGRPC&);
std::string_view Table(const RegExpRoute&);
std::string_view Table(const RegExpTag&);
std::string_view Table(const RejectRoute&);
std::string_view Table(const RouterRecord&);
std::string_view Table(const RoutingPlugin&);
std::string_view Table(const RoutingRules&);
std::string_view Table(const Tag&);
std::string_view Table(const TagRoute&);
// DomainMap answers its table through TableName too.
std::string_view TableName(const DomainMap&);

// ---- database values --------------------------------------------------------------------------

// Bytes as a column value (bytea, or a json/jsonb column read in binary).
struct DBBytes {
  std::string data;
};

// A column value as the database driver hands it over: NULL, bytes, text, or another scalar.
using DBValue = std::variant<std::monostate, DBBytes, std::string, int64_t, double, bool>;

// Integer to text. An absent map is written as {}.
class MapIntString : public Map<int64_t, std::string> {
 public:
  using Map<int64_t, std::string>::Map;
  MapIntString() = default;
};

// Domains of an invalidation, and tag sets (lists of lists of tags). Absent lists are written
// as [].
class DomainInvalidation : public List<Domain> {
 public:
  using List<Domain>::List;
  DomainInvalidation() = default;
};
class TagInvalidation : public List<List<Tag>> {
 public:
  using List<List<Tag>>::List;
  TagInvalidation() = default;
};
class TagSet : public List<List<Tag>> {
 public:
  using List<List<Tag>>::List;
  TagSet() = default;
};

// JSON forms of the value types.
std::string MarshalJSON(const MapIntString& v);
Result<std::string> MarshalJSON(const DomainInvalidation& v);
Result<std::string> MarshalJSON(const TagInvalidation& v);
Result<std::string> MarshalJSON(const TagSet& v);

// The column value of a database value: nullopt (the database's NULL) for an absent value,
// else its JSON text.
Result<std::optional<std::string>> Value(const MapStringString& v);
Result<std::optional<std::string>> Value(const MapIntString& v);
Result<std::optional<std::string>> Value(const DomainInvalidation& v);
Result<std::optional<std::string>> Value(const TagInvalidation& v);
Result<std::optional<std::string>> Value(const TagSet& v);

// Reads a column value: bytes or text are read as JSON into a new value that replaces the old
// one (also when reading fails). Other values, NULL included, fail with "Failed to unmarshal
// JSONB value:<value>"; a NULL MapStringString reads as {}.
Status Scan(MapStringString& v, const DBValue& col);
Status Scan(MapIntString& v, const DBValue& col);
Status Scan(DomainInvalidation& v, const DBValue& col);
Status Scan(TagInvalidation& v, const DBValue& col);
Status Scan(TagSet& v, const DBValue& col);

// Reads a duration column: an integer is nanoseconds, a float is cut toward zero, bytes or
// text are duration text; anything else, NULL included, fails with "invalid duration %v".
Status Scan(Duration& v, const DBValue& col);

// Reads a certificate's location row (binary composite: the location type first, then the
// columns of its details under their JSON keys). NULL leaves the details; text fails with
// "cannot scan plain text query result, binary query result required".
Status Scan(CertificateLocationDetails& v, const DBValue& col);

// ---- operations of catalogued records -------------------------------------------------------

// SHA-256 (lower-case hex) of Name, Label, CCLName, Temp, Status, State and Busy in their text
// forms, joined without separators (AgentID is not part of it).
std::string HashCode(const LoadedCCL& l);

// An agent's CorvaneState text as a number: "running" 1, "stopped" 2, "starting" 3,
// "stopping" 4, "died, (restarting)" 5, anything else 0.
int ConvertCorvaneState(const Agent& a);

}  // namespace helmix::ds
