// Reading the JSON form of Stats.
#include <simdjson.h>

#include <charconv>

#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/routerstats/routerstats.h"

namespace helmix::routerstats {
namespace {

// Every numeric element type falls to "number" for the error text.
std::string_view KindName(simdjson::dom::element_type t) {
  using T = simdjson::dom::element_type;
  switch (t) {
    case T::ARRAY:
      return "array";
    case T::OBJECT:
      return "object";
    case T::STRING:
      return "string";
    case T::BOOL:
      return "bool";
    case T::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

// Builds the type-mismatch error from the kind found, the Stats field read and the type wanted.
Error WrongKind(simdjson::dom::element e, std::string_view field, std::string_view want) {
  return Errorf("json: cannot unmarshal %s into Go struct field Stats.%s of type %s",
                KindName(e.type()), field, want);
}

// A list of up to 37 counts: shorter lists leave the rest at 0, longer ones are cut.
Result<Counts> ReadCounts(simdjson::dom::element e, std::string_view field) {
  Counts c{};
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) {
    return WrongKind(e, field, "[37]int64");
  }
  size_t i = 0;
  for (simdjson::dom::element v : arr) {
    int64_t n = 0;
    // A null entry still takes its position, leaving that count at 0.
    if (v.is_null()) {
      ++i;
      continue;
    }
    // get_int64 fails on fractions such as 1.5 and on integers beyond int64, so both give a
    // wrong-kind error.
    if (v.get_int64().get(n) != simdjson::SUCCESS) {
      return WrongKind(v, field, "int64");
    }
    // Entries past 37 are still type-checked, so a bad 40th entry fails the read even though it is
    // never stored.
    if (i < c.size()) {
      c[i] = n;
    }
    ++i;
  }
  return c;
}

Result<std::optional<std::map<int64_t, Counts>>> ReadMap(simdjson::dom::element e,
                                                         std::string_view field) {
  // A null map stays nullopt and is written back as null; an empty object gives an empty map
  // instead.
  if (e.is_null()) {
    return std::optional<std::map<int64_t, Counts>>();
  }
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) {
    return WrongKind(e, field, "map[int64]*[37]int64");
  }
  std::map<int64_t, Counts> m;
  for (auto [key, value] : obj) {
    int64_t id = 0;
    auto r = std::from_chars(key.data(), key.data() + key.size(), id);
    // The key must be an entire decimal int64: "-4" passes, while "", "x", "1a", "+4" and
    // out-of-range values fail.
    if (key.empty() || r.ec != std::errc() || r.ptr != key.data() + key.size()) {
      return Errorf("json: cannot unmarshal number %s into Go value of type int64", key);
    }
    Counts c{};
    if (!value.is_null()) {
      auto counts = ReadCounts(value, field);
      if (!counts.ok()) {
        return counts.error();
      }
      c = *counts;
    }
    // Keys that parse to the same ID, such as "4" and "04", share one entry, and the later member
    // wins.
    m[id] = c;
  }
  return std::optional<std::map<int64_t, Counts>>(std::move(m));
}

// The member for `name`: the exact key first, else the first key equal ignoring case.
bool FindKey(simdjson::dom::object obj, std::string_view name, simdjson::dom::element& out) {
  bool found = false;
  for (auto [key, value] : obj) {
    // An exact match returns at once, even after an earlier case-insensitive match; otherwise the
    // first match ignoring case is kept.
    if (key == name) {
      out = value;
      return true;
    }
    if (!found && EqualFoldASCII(key, name)) {
      out = value;
      found = true;
    }
  }
  return found;
}

}  // namespace

Status FromJSON(std::string_view json, Stats& out) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // Passing true lets simdjson copy the input into a padded buffer, because a string_view carries
  // no padding.
  if (auto err = parser.parse(json.data(), json.size(), true).get(doc); err) {
    return Errorf("invalid JSON: %s", simdjson::error_message(err));
  }
  // A top-level null returns before Assign, so `out` keeps its content; any other non-object fails
  // below.
  if (doc.is_null()) {
    return OkStatus();
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    return Errorf("json: cannot unmarshal %s into Go value of type routerstats.Stats",
                  KindName(doc.type()));
  }
  std::string name;
  Counts global{};
  std::optional<std::map<int64_t, Counts>> domains, endpoints;

  simdjson::dom::element v;
  // A null Name or Counters is treated as absent and leaves the empty or zero default.
  if (FindKey(obj, "Name", v) && !v.is_null()) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) {
      return WrongKind(v, "Name", "string");
    }
    name = std::string(s);
  }
  if (FindKey(obj, "Counters", v) && !v.is_null()) {
    auto c = ReadCounts(v, "Counters");
    if (!c.ok()) {
      return c.error();
    }
    global = *c;
  }
  // A null map value is handed to ReadMap, which turns it into nullopt; an absent key leaves
  // nullopt too.
  if (FindKey(obj, "Domains", v)) {
    auto m = ReadMap(v, "Domains");
    if (!m.ok()) {
      return m.error();
    }
    domains = std::move(*m);
  }
  if (FindKey(obj, "Endpoints", v)) {
    auto m = ReadMap(v, "Endpoints");
    if (!m.ok()) {
      return m.error();
    }
    endpoints = std::move(*m);
  }
  // Assign runs only after every field has been read, so a failing read leaves `out` untouched.
  out.Assign(std::move(name), global, std::move(domains), std::move(endpoints));
  return OkStatus();
}

}  // namespace helmix::routerstats
