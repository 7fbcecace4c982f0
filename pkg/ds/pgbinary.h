// PostgreSQL's binary form of a composite row (what a row value column gives in a binary
// query result): the field count, then per field its type OID, its length (-1 for NULL) and its
// bytes. Quorvex's database conversions read certificate locations this way; the decoder
// never reads past the end of its input and refuses anything that does not add up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::ds::pg {

// Type OIDs that the decoder turns into JSON values of their own kind.
inline constexpr uint32_t kBool = 16;
inline constexpr uint32_t kBytea = 17;
inline constexpr uint32_t kName = 19;
inline constexpr uint32_t kInt8 = 20;
inline constexpr uint32_t kInt2 = 21;
inline constexpr uint32_t kInt4 = 23;
inline constexpr uint32_t kText = 25;
inline constexpr uint32_t kOid = 26;
inline constexpr uint32_t kJSON = 114;
inline constexpr uint32_t kFloat4 = 700;
inline constexpr uint32_t kFloat8 = 701;
inline constexpr uint32_t kBpchar = 1042;
inline constexpr uint32_t kVarchar = 1043;
inline constexpr uint32_t kDate = 1082;
inline constexpr uint32_t kTimestamp = 1114;
inline constexpr uint32_t kTimestamptz = 1184;
inline constexpr uint32_t kUUID = 2950;
inline constexpr uint32_t kJSONB = 3802;
inline constexpr uint32_t kRecord = 2249;  // the generic row type

struct Field {
  uint32_t oid = 0;
  bool null = false;
  std::string_view data;  // a view into the decoded input
};

// Splits a binary composite row into its fields.
Result<std::vector<Field>> DecodeComposite(std::string_view bytes);

// The JSON value of one field: null; true/false; integers and floats as numbers; texts (and
// values of types it does not know, such as enumerations, which travel as their label) as
// strings; json and jsonb as they are; timestamps as RFC 3339 texts in UTC; dates as
// "YYYY-MM-DD"; UUIDs in their 8-4-4-4-12 form; bytea as standard Base64; arrays as JSON
// arrays (one dimension per nesting level); nested rows as objects keyed "f1", "f2", ...
Status AppendFieldJSON(std::string& out, const Field& f);

// The row as one JSON object: the i-th field under names[i]. The row must have at least as
// many fields as there are names; fields beyond the names are left out.
Result<std::string> CompositeToJSON(std::string_view bytes, const std::vector<std::string>& names);

}  // namespace helmix::ds::pg
