/*
 * Helpers behind the payload templates: one turns a qualified C++ type name into a dotted
 * package-style name, the other cuts a JSON array body into the compact JSON text of each element.
 */
#include "pkg/cnats/payload.h"

#include <simdjson.h>

namespace helmix::cnats::payload_internal {

std::string GoStyleTypeName(std::string name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // Every occurrence of the prefix is dropped, not only a leading one:
    // "std::vector<helmix::ds::Config>" becomes "std.vector<ds.Config>".
    if (name.compare(i, 8, "helmix::") == 0) {
      i += 8;
    } else if (name.compare(i, 2, "::") == 0) {
      out += '.';
      i += 2;
    } else {
      out += name[i++];
    }
  }
  return out;
}

Status EmptyBodyError() { return Error("unexpected end of JSON input"); }

Result<std::vector<std::string>> SplitJSONArray(std::string_view body) {
  if (body.empty()) {
    return EmptyBodyError().error();
  }
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto err = parser.parse(body.data(), body.size()).get(doc); err) {
    return Error(simdjson::error_message(err));
  }
  std::vector<std::string> out;
  // A top-level null decodes as an empty list rather than an error.
  if (doc.is_null()) {
    return out;
  }
  simdjson::dom::array arr;
  if (auto err = doc.get_array().get(arr); err) {
    return Error(simdjson::error_message(err));
  }
  for (simdjson::dom::element elem : arr) {
    out.push_back(simdjson::minify(elem));
  }
  return out;
}

}  // namespace helmix::cnats::payload_internal
