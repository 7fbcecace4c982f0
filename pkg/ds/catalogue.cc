/*
 * Maps record type names to table names, converts the map and list value types to and from JSON
 * column text, reads durations and certificate location rows from driver column values, and holds
 * two record operations. Scans go through ScanJSON: ColumnText picks the JSON text out of a bytes
 * or text value, ReadJSON prefers a type's own FromJSON over the generic codec, and the result
 * replaces the target. The Value functions turn an absent (null) container into the database NULL,
 * while MarshalJSON writes it as {} or []. Certificate location rows are binary composites: the
 * first column is read to learn the type, then the whole row is read again into the matching
 * details record.
 */
#include "pkg/ds/catalogue.h"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "pkg/ds/codec.h"
#include "pkg/ds/pgbinary.h"
#include "pkg/file/file.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {
namespace {

// One row of the catalogue: a record's type name as the table macro spells it, and its table.
struct TableEntry {
  std::string_view record;
  std::string_view table;
};

// Looked up linearly by TableFor with exact, case-sensitive matching, so the first entry with a
// given record name is the one found.
constexpr std::array<TableEntry, 52> kTables = {{
    {"Account", "accounts"},
    {"ACMEAccount", "acme"},
    {"Agent", "agents"},
    {"AgentInvalidation", "agent_invalidation"},
    {"ASNRoute", "asn_routes"},
    {"ASNTag", "asn_tags"},
    {"CCLGroup", "ccl_groups"},
    {"CertificateTLS", "certificates_tls"},
    {"CGState", "cg_states"},
    {"CIDRRoute", "cidr_routes"},
    {"CIDRTag", "cidr_tags"},
    {"Config", "configs"},
    {"ConfigSet", "config_sets"},
    {"ConfigValue", "config_values"},
    {"DatabaseACMEDetails", "certificates_location_db_acme"},
    {"DatabaseDetails", "certificates_location_db"},
    {"Deploy", "deploys"},
    {"DeployLog", "deploy_logs"},
    {"DeployState", "deploy_states"},
    {"DiskDetails", "certificates_location_disk"},
    {"Domain", "domains"},
    {"DomainMap", "cidr_domain_maps"},
    {"ExternalRoute", "external_routes"},
    {"File", "files"},
    {"FileVersion", "file_versions"},
    {"GitConfig", "git_configs"},
    {"GitRepo", "git_repos"},
    {"LoadedCCL", "loaded_ccls"},
    {"LogEntry", "log_entries"},
    {"Org", "orgs"},
    {"Perm", "perms"},
    {"PluginGRPC", "plugin_grpcs"},
    {"PrivateToken", "private_tokens"},
    {"RegExpRoute", "regexp_routes"},
    {"RegExpTag", "regexp_tags"},
    {"RejectRoute", "reject_routes"},
    {"Role", "roles"},
    {"RollingUpgrade", "rolling_upgrades"},
    {"RollingUpgradeAgent", "rolling_upgrade_agents"},
    {"RouterRecord", "routers"},
    {"RouterState", "router_states"},
    {"RoutingPlugin", "routing_plugins"},
    {"RoutingRules", "routing_rules"},
    {"Session", "sessions"},
    {"SharedToken", "shared_tokens"},
    {"Tag", "tags"},
    {"TagRoute", "tag_routes"},
    {"GeolocationRoute", "geolocation_routes"},
    {"GeolocationTag", "geolocation_tags"},
    {"IDP", "idps"},
    {"Invalidation", "invalidations"},
    {"InvalidationError", "invalidation_errors"},
}};

// Text for error messages: NULL prints as <nil>, bytes print raw and floats go through
// FormatFloatV, so int64 5 gives the message "Failed to unmarshal JSONB value:5".
std::string DefaultText(const DBValue& col) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const DBBytes& b) const { return b.data; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return FormatFloatV(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, col);
}

// The JSON text of a bytes or text column, or nullptr.
const std::string* ColumnText(const DBValue& col) {
  // Returns a pointer into `col`, good only while the column value lives; every other alternative,
  // NULL included, gives nullptr.
  if (const auto* b = std::get_if<DBBytes>(&col)) {
    return &b->data;
  }
  return std::get_if<std::string>(&col);
}

// JSON through the records' own operations where a record has them (their sources instantiate
// the codec once), through the codec only for the maps and nested lists that have none.
template <typename T>
Status ReadJSON(std::string_view json, T& out) {
  // The requires-expression looks for a FromJSON overload for the static type of `out`; ScanJSON
  // casts to Base first, so the choice depends on the base list or map type, not on the derived
  // wrapper.
  if constexpr (requires { FromJSON(json, out); }) {
    return FromJSON(json, out);
  } else {
    return codec::ReadDocument(json, out);
  }
}

template <typename T>
Result<std::string> WriteJSON(const T& v) {
  // Same choice as ReadJSON; on the codec path a failed write returns its error instead of a
  // partial text.
  if constexpr (requires { ToJSON(v); }) {
    return ToJSON(v);
  } else {
    std::string out;
    if (Status st = codec::WriteValue(out, v); !st.ok()) {
      return st.error();
    }
    return out;
  }
}

// Reads the column's JSON into a fresh `Base` value that replaces `v` whatever the outcome.
template <typename Base, typename T>
Status ScanJSON(T& v, const DBValue& col) {
  const std::string* text = ColumnText(col);
  // NULL and scalars fail here before `v` is touched, so they leave the old value in place.
  if (text == nullptr) {
    return Error("Failed to unmarshal JSONB value:" + DefaultText(col));
  }
  // A default-constructed value is filled, so members missing from the JSON never keep stale
  // contents from `v`.
  T fresh;
  Status st = ReadJSON(*text, static_cast<Base&>(fresh));
  // Assigned before the status is checked: a failed read still replaces `v` with whatever the
  // reader had filled, and the test relies on this.
  v = std::move(fresh);
  return st;
}

template <typename Base, typename T>
Result<std::string> ListJSON(const T& v) {
  // An absent list writes [] rather than null; the Value functions check IsNull first and return
  // NULL instead.
  if (v.IsNull()) {
    return std::string("[]");
  }
  return WriteJSON(static_cast<const Base&>(v));
}

template <typename T>
Result<std::optional<std::string>> ValueOf(const T& v) {
  if (v.IsNull()) {
    return std::optional<std::string>();
  }
  // Never reached for a null value, so the [] that ListJSON writes for absent lists does not show
  // up here.
  auto json = MarshalJSON(v);
  if (!json.ok()) {
    return json.error();
  }
  return std::optional<std::string>(std::move(*json));
}

// The row's field names: a placeholder per skipped field, then the JSON keys of the record's
// members in order (the member name where it has no key).
template <typename T>
std::vector<std::string> RowNames(size_t skip) {
  // Placeholders come first because the skipped columns lead the row; they are named Skip-0,
  // Skip-1 and so on.
  std::vector<std::string> names;
  for (size_t i = 0; i < skip; ++i) {
    names.push_back("Skip-" + std::to_string(i));
  }
  std::apply(
      [&](const auto&... f) {
        auto add = [&](const auto& field) {
          // Embedded members and members without a JSON form get no name and are left out of the
          // list.
          if ((field.flags & (kEmbed | kNoJSON)) == 0) {
            names.emplace_back(field.key.empty() ? field.name : field.key);
          }
        };
        (add(f), ...);
      },
      T::Fields());
  return names;
}

// Decodes a binary composite row into a record through its JSON form.
template <typename T>
Status ScanBinaryToStruct(std::string_view bytes, size_t skip, T& out) {
  // The row is turned into JSON using these names for its columns and then read like any other
  // JSON, so a details record's Fields order has to follow the composite's column order.
  auto json = pg::CompositeToJSON(bytes, RowNames<T>(skip));
  if (!json.ok()) {
    return json.error();
  }
  return ReadJSON(*json, out);
}

// The first field of a certificate location row.
struct LocationTypeRow {
  // Only the first column of a location row is named, so this read learns just the location type.
  CertificateLocation CertType{};
  static constexpr auto Fields() {
    return std::make_tuple(F("CertType", "CertType", &LocationTypeRow::CertType));
  }
};

template <typename D>
Status ScanDetails(std::string_view bytes, CertificateLocationDetails& v) {
  D d{};
  // Skip 1 names the type column Skip-0 so it is not read into the details; as in ScanJSON, the
  // details are replaced even when reading fails.
  Status st = ScanBinaryToStruct(bytes, 1, d);
  v.Details = std::move(d);
  return st;
}

}  // namespace

// Example: "Agent" gives "agents" and "Nothing" gives an empty view; the returned view points into
// the static table.
std::string_view TableFor(std::string_view record) {
  for (const TableEntry& e : kTables) {
    if (e.record == record) {
      return e.table;
    }
  }
  return "";
}

// Each line stringifies its type name, so the macro argument must be spelled exactly as in
// kTables; a name missing from the table still compiles but yields an empty table name.
HELMIX_DS_TABLE(Agent)
HELMIX_DS_TABLE(ASNRoute)
HELMIX_DS_TABLE(ASNTag)
HELMIX_DS_TABLE(CertificateTLS)
HELMIX_DS_TABLE(CIDRRoute)
HELMIX_DS_TABLE(CIDRTag)
HELMIX_DS_TABLE(DatabaseACMEDetails)
HELMIX_DS_TABLE(DatabaseDetails)
HELMIX_DS_TABLE(DiskDetails)
HELMIX_DS_TABLE(Domain)
HELMIX_DS_TABLE(DomainMap)
HELMIX_DS_TABLE(ExternalRoute)
HELMIX_DS_TABLE(GeolocationRoute)
HELMIX_DS_TABLE(GeolocationTag)
HELMIX_DS_TABLE(LoadedCCL)
HELMIX_DS_TABLE(PluginGRPC)
HELMIX_DS_TABLE(RegExpRoute)
HELMIX_DS_TABLE(RegExpTag)
HELMIX_DS_TABLE(RejectRoute)
HELMIX_DS_TABLE(RouterRecord)
HELMIX_DS_TABLE(RoutingPlugin)
HELMIX_DS_TABLE(RoutingRules)
HELMIX_DS_TABLE(Tag)
HELMIX_DS_TABLE(TagRoute)

std::string_view TableName(const DomainMap& m) { return Table(m); }

// Absent maps become {} rather than the database NULL; Value(MapIntString) checks IsNull before
// calling this.
std::string MarshalJSON(const MapIntString& v) {
  if (v.IsNull()) {
    return "{}";
  }
  // Texts and integers always have a JSON form.
  return *WriteJSON(static_cast<const Map<int64_t, std::string>&>(v));
}

Result<std::string> MarshalJSON(const DomainInvalidation& v) { return ListJSON<List<Domain>>(v); }

Result<std::string> MarshalJSON(const TagInvalidation& v) { return ListJSON<List<List<Tag>>>(v); }

Result<std::string> MarshalJSON(const TagSet& v) { return ListJSON<List<List<Tag>>>(v); }

// Goes through WriteJSON on the wrapper itself, unlike the list Value functions, which go through
// MarshalJSON.
Result<std::optional<std::string>> Value(const MapStringString& v) {
  if (v.IsNull()) {
    return std::optional<std::string>();
  }
  auto json = WriteJSON(v);
  if (!json.ok()) {
    return json.error();
  }
  return std::optional<std::string>(std::move(*json));
}

Result<std::optional<std::string>> Value(const MapIntString& v) {
  if (v.IsNull()) {
    return std::optional<std::string>();
  }
  // MarshalJSON returns a plain string for this map, so it is wrapped without an error check.
  return std::optional<std::string>(MarshalJSON(v));
}

Result<std::optional<std::string>> Value(const DomainInvalidation& v) { return ValueOf(v); }

Result<std::optional<std::string>> Value(const TagInvalidation& v) { return ValueOf(v); }

Result<std::optional<std::string>> Value(const TagSet& v) { return ValueOf(v); }

Status Scan(MapStringString& v, const DBValue& col) {
  if (std::holds_alternative<std::monostate>(col)) {
    // NULL is read as the text {}, so the result is an empty, non-null map instead of the error
    // the other JSON types give.
    return ScanJSON<MapStringString>(v, DBValue(std::string("{}")));
  }
  return ScanJSON<MapStringString>(v, col);
}

Status Scan(MapIntString& v, const DBValue& col) {
  // Unlike the MapStringString case, NULL reaches ScanJSON and fails with "Failed to unmarshal
  // JSONB value:<nil>".
  return ScanJSON<Map<int64_t, std::string>>(v, col);
}

Status Scan(DomainInvalidation& v, const DBValue& col) { return ScanJSON<List<Domain>>(v, col); }

Status Scan(TagInvalidation& v, const DBValue& col) { return ScanJSON<List<List<Tag>>>(v, col); }

Status Scan(TagSet& v, const DBValue& col) { return ScanJSON<List<List<Tag>>>(v, col); }

Status Scan(Duration& v, const DBValue& col) {
  // Integers are taken as nanoseconds as they stand.
  if (const auto* i = std::get_if<int64_t>(&col)) {
    v.ns = *i;
    return OkStatus();
  }
  if (const auto* d = std::get_if<double>(&col)) {
    // Truncation toward zero: 1.9 gives 1 and -1.9 gives -1.
    const double t = std::trunc(*d);
    // The int64 range is [-2^63, 2^63); both bounds are exact doubles.
    if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
      // NaN fails both comparisons and lands here too, as does any value outside the int64 range;
      // CutForError shortens the value's text in the message.
      return Error("invalid duration " + CutForError(FormatFloatV(*d)));
    }
    v.ns = static_cast<int64_t>(t);
    return OkStatus();
  }
  // Bytes or text go through ParseDuration, whose error is returned as is; on every path `v`
  // changes only on success.
  if (const std::string* text = ColumnText(col)) {
    auto ns = ParseDuration(*text);
    if (!ns.ok()) {
      return ns.error();
    }
    v.ns = *ns;
    return OkStatus();
  }
  // Booleans and NULL end here.
  return Error("invalid duration " + CutForError(DefaultText(col)));
}

Status Scan(CertificateLocationDetails& v, const DBValue& col) {
  // NULL leaves `v` and its details untouched and succeeds.
  if (std::holds_alternative<std::monostate>(col)) {
    return OkStatus();
  }
  const auto* bytes = std::get_if<DBBytes>(&col);
  if (bytes == nullptr) {
    return Error("cannot scan plain text query result, binary query result required");
  }
  LocationTypeRow head;
  if (Status st = ScanBinaryToStruct(bytes->data, 0, head); !st.ok()) {
    return st;
  }
  // The type is compared as its integer value: 1 reads database, 2 disk and 3 ACME details, each
  // by reading the whole row again with the type column skipped; 0 and any other value fail
  // without changing `v`.
  switch (static_cast<int64_t>(head.CertType)) {
    case 0:
      return Error("no certificate location type found");
    case 1:
      return ScanDetails<DatabaseDetails>(bytes->data, v);
    case 2:
      return ScanDetails<DiskDetails>(bytes->data, v);
    case 3:
      return ScanDetails<DatabaseACMEDetails>(bytes->data, v);
    default:
      return Error("unknown certificate location type");
  }
}

// Fields are concatenated in a fixed order with no separator, and AgentID is left out, so records
// differing only in AgentID hash alike. Example: Name n, Label true, CCLName c, Temp t, Status s,
// State st and Busy 0.5 give the text ntruectsst0.5 before hashing.
std::string HashCode(const LoadedCCL& l) {
  std::string s = l.Name;
  s += l.Label ? "true" : "false";
  s += l.CCLName;
  s += l.Temp;
  s += l.Status;
  s += l.State;
  s += FormatFloatV(l.Busy);
  return file::SHABuf(s);
}

// Exact, case-sensitive comparison; the number is the table position plus one, so "stopping" at
// index 3 gives 4 and "Running" gives 0.
int ConvertCorvaneState(const Agent& a) {
  static constexpr std::array<std::string_view, 5> kStates = {"running", "stopped", "starting",
                                                              "stopping", "died, (restarting)"};
  for (size_t i = 0; i < kStates.size(); ++i) {
    if (a.CorvaneState == kStates[i]) {
      return static_cast<int>(i) + 1;
    }
  }
  return 0;
}

}  // namespace helmix::ds
