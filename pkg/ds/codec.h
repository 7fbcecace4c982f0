// The generic JSON reader (over simdjson's DOM), JSON writer, canonical bytes and field walks
// behind every record of helmix::ds. Include it only in .cc files: those that define a record's
// operations (HELMIX_DS_DEFINE) or wrap another package's record for a report (ForeignOf).
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/ds/record.h"
#include "pkg/helpers/result.h"

namespace helmix::ds {
namespace codec {

// ---- text forms (pkg/ds/codec.cc, over pkg/helpers) ------------------------------------------

void AppendString(std::string& out, std::string_view s);
bool AppendFloat(std::string& out, double v);  // false for NaN and the infinities
void AppendFloatFixed(std::string& out, double v);
void AppendDuration(std::string& out, int64_t ns);
Result<int64_t> ParseDuration(std::string_view text);
void AppendTime(std::string& out, const Time& t);
Result<Time> ParseTime(std::string_view text);
Error UnsupportedFloat(double v);
// Go's default print form of a decoded JSON value (for "invalid duration %v").
std::string PrintJSONValue(simdjson::dom::element v);
// The canonical bytes of a free JSON value (as its decoded form: objects by sorted key).
void AppendFreeBytes(std::string& out, std::string_view json);
// A value quoted in an error text, cut to a few hundred bytes (CutForError of pkg/helpers).
std::string CutValue(std::string_view s);
// The readers of the Foreign kinds that this package can reach (pkg/ds/reports.cc).
void RegisterBuiltinForeignReaders(std::map<std::string, ForeignReader, std::less<>>& into);
// Compacts a JSON value's text (whitespace outside strings removed).
Result<std::string> Compact(std::string_view json);

// A 24-character buffer holds the longest 64-bit decimal (20 characters, as in
// -9223372036854775808), so the to_chars result is used without an error check.
template <typename T>
void AppendInt(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// ---- traits ---------------------------------------------------------------------------------

template <typename T>
struct IsList : std::false_type {};
// The traits match only these exact templates, so MapStringString is named on its own wherever
// maps are handled below.
template <typename U>
struct IsList<List<U>> : std::true_type {};
template <typename T>
struct IsMapT : std::false_type {};
template <typename K, typename V>
struct IsMapT<Map<K, V>> : std::true_type {};
template <typename T>
struct IsOpt : std::false_type {};
template <typename U>
struct IsOpt<std::optional<U>> : std::true_type {};
template <typename T>
struct IsBox : std::false_type {};
template <typename U>
struct IsBox<Box<U>> : std::true_type {};
template <typename T>
struct IsVariant : std::false_type {};
template <typename... U>
struct IsVariant<std::variant<U...>> : std::true_type {};

// A record with its own reading: `static Status ReadJSONCustom(simdjson::dom::element, T&)`,
// given the record's JSON object.
template <typename T>
concept HasCustomRead = requires(simdjson::dom::element v, T& out) {
  { T::ReadJSONCustom(v, out) } -> std::same_as<Status>;
};

// The number of entries in the tuple a record's static Fields() returns; AddEntries uses it to
// build the index sequence that walks every field by position.
template <typename T>
constexpr size_t FieldCount() {
  return std::tuple_size_v<decltype(T::Fields())>;
}

// ---- empty values (omitted when empty) ------------------------------------------------------

template <typename T>
bool IsEmpty(const T& v) {
  // Decides kOmitEmpty. bool is tested before the arithmetic branch because bool is itself
  // arithmetic.
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    // An enum is empty when its underlying integer is 0, whatever name that value carries.
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.ns == 0;
  } else if constexpr (IsOpt<T>::value || IsBox<T>::value) {
    return !v.has_value();
  } else if constexpr (IsList<T>::value || IsMapT<T>::value || std::is_same_v<T, MapStringString>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJSON> || std::is_same_v<T, Foreign>) {
    return v.IsNull();
  } else if constexpr (IsVariant<T>::value) {
    // A variant counts as empty while it holds its first alternative, whatever that alternative's
    // value is.
    return v.index() == 0;
  } else if constexpr (std::is_same_v<T, JSONNull> || std::is_same_v<T, Opaque>) {
    // These kinds are always empty, so an omitempty field of either kind is never written.
    return true;
  } else if constexpr (requires { v.IsEmpty(); }) {
    return v.IsEmpty();  // a record that says when it is empty
  } else {
    return false;  // records and plain times are never empty
  }
}

// ---- JSON writing ---------------------------------------------------------------------------

template <typename T>
Status WriteValue(std::string& out, const T& v);

// Declared ahead because WriteValue and WriteFields call each other when a record nests.
template <typename T>
Status WriteFields(std::string& out, const T& rec, bool& first);

template <typename K>
std::string KeyText(const K& k) {
  // String keys pass through; integer keys become decimal text, so 42 gives "42".
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else {
    std::string s;
    AppendInt(s, k);
    return s;
  }
}

// Map entries in ascending text order of their keys.
template <typename K, typename V, typename Fn>
void ForEachSorted(const std::map<K, V>& m, Fn&& fn) {
  // A string-keyed std::map already iterates in byte order, so no copy is made. Other keys are
  // sorted by their text, not their number: keys 2 and 10 give "10" before "2".
  if constexpr (std::is_same_v<K, std::string>) {
    for (const auto& [k, v] : m) {
      fn(k, v);
    }
  } else {
    // The pointers refer into m, which is not changed while fn runs.
    std::vector<std::pair<std::string, const V*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) {
      items.emplace_back(KeyText(k), &v);
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : items) {
      fn(k, *v);
    }
  }
}

template <typename K, typename V>
Status WriteMap(std::string& out, const std::map<K, V>& m) {
  out.push_back('{');
  bool first = true;
  Status st;
  // After the first failing value, later entries are skipped. The closing '}' is still appended,
  // so out holds a partial object next to the error.
  ForEachSorted(m, [&](const std::string& k, const V& v) {
    if (!st.ok()) {
      return;
    }
    if (!first) {
      out.push_back(',');
    }
    first = false;
    AppendString(out, k);
    out.push_back(':');
    st = WriteValue(out, v);
  });
  out.push_back('}');
  return st;
}

template <typename T>
Status WriteValue(std::string& out, const T& v) {
  // bool is matched before the integral branch because bool is integral. An enum is written as its
  // underlying integer.
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    AppendInt(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendInt(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    // AppendFloat refuses NaN and the infinities, which turns the whole write into an
    // UnsupportedFloat error.
    if (!AppendFloat(out, static_cast<double>(v))) {
      return UnsupportedFloat(static_cast<double>(v));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    // JSON carries a duration in the text form of AppendDuration. The canonical bytes use the raw
    // nanosecond count instead.
    AppendDuration(out, v.ns);
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendTime(out, v);
  } else if constexpr (IsOpt<T>::value || IsBox<T>::value) {
    if (!v.has_value()) {
      out.append("null");
    } else {
      return WriteValue(out, *v);
    }
  } else if constexpr (std::is_same_v<T, MapStringString>) {
    // Unlike Map and List, this branch never checks for null, so an empty MapStringString is
    // written as {}.
    return WriteMap(out, static_cast<const std::map<std::string, std::string>&>(v));
  } else if constexpr (IsMapT<T>::value) {
    // Map keeps null apart from empty: a null map writes null, and a present empty map writes {}.
    if (v.IsNull()) {
      out.append("null");
    } else {
      return WriteMap(out, v);
    }
  } else if constexpr (IsList<T>::value) {
    // As with Map, a null list writes null, and a filled but empty list writes [].
    if (v.IsNull()) {
      out.append("null");
      return OkStatus();
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      if (Status st = WriteValue(out, e); !st.ok()) {
        return st;
      }
    }
    out.push_back(']');
  } else if constexpr (std::is_same_v<T, JSONNull> || std::is_same_v<T, Opaque>) {
    out.append("null");
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    // The stored text is appended as it stands. It is not checked or compacted here.
    out.append(v.IsNull() ? std::string_view("null") : std::string_view(v.text));
  } else if constexpr (std::is_same_v<T, Foreign>) {
    if (v.IsNull()) {
      out.append("null");
    } else {
      return v.get()->AppendJSON(out);
    }
  } else if constexpr (IsVariant<T>::value) {
    Status st;
    std::visit(
        [&](const auto& alt) {
          using A = std::decay_t<decltype(alt)>;
          // The monostate alternative writes null, which matches IsEmpty treating index 0 as
          // empty.
          if constexpr (std::is_same_v<A, std::monostate>) {
            out.append("null");
          } else {
            st = WriteValue(out, alt);
          }
        },
        v);
    return st;
  } else if constexpr (IsRecord<T>) {
    // A record's fields go between one pair of braces. The shared `first` flag lets embedded
    // records add their fields to the same object.
    out.push_back('{');
    bool first = true;
    Status st = WriteFields(out, v, first);
    out.push_back('}');
    return st;
  } else {
    // The condition depends on T, so the assertion only fires for a member type that reaches this
    // branch.
    static_assert(sizeof(T) == 0, "no JSON form for this member type");
  }
  return OkStatus();
}

// Writes the key of a field that is not embedded, unless the field is left out: false then.
template <typename T, typename FieldT>
bool WriteFieldKey(std::string& out, const T& rec, const FieldT& f, bool& first) {
  // A field is left out for kNoJSON, for kOmitEmpty when IsEmpty holds, or when its omitted_when
  // test returns true. The key is then appended raw, without AppendString escaping, so field keys
  // must need no escaping.
  if ((f.flags & kNoJSON) || ((f.flags & kOmitEmpty) && IsEmpty(rec.*(f.ptr))) ||
      (f.omitted_when != nullptr && f.omitted_when(rec))) {
    return false;
  }
  if (!first) {
    out.push_back(',');
  }
  first = false;
  out.push_back('"');
  out.append(f.key);
  out.append("\":");
  return true;
}

template <typename T, typename FieldT>
Status WriteField(std::string& out, const T& rec, const FieldT& f, bool& first) {
  using M = typename FieldT::Member;
  // kNoJSON is checked before kEmbed, so a field with both flags writes nothing at all.
  if (f.flags & kNoJSON) {
    return OkStatus();
  }
  const M& m = rec.*(f.ptr);
  if constexpr (IsRecord<M>) {
    // An embedded record's fields are written inline into the parent. WriteFieldKey is never
    // called for it, so kOmitEmpty and omitted_when are not consulted for the embedded member
    // itself.
    if (f.flags & kEmbed) {
      return WriteFields(out, m, first);
    }
  }
  if (!WriteFieldKey(out, rec, f, first)) {
    return OkStatus();
  }
  return WriteValue(out, m);
}

template <typename T>
Status WriteFields(std::string& out, const T& rec, bool& first) {
  Status st;
  // The fold visits the fields in declaration order. Once st holds an error, the remaining fields
  // are skipped.
  std::apply(
      [&](const auto&... f) {
        ((st.ok() ? (void)(st = WriteField(out, rec, f, first)) : (void)0), ...);
      },
      T::Fields());
  return st;
}

// ---- canonical bytes ------------------------------------------------------------------------

template <typename T>
void AppendBytes(std::string& out, const T& v) {
  // The canonical bytes are plain concatenation, with no quotes, separators or lengths. Each
  // record field contributes its name followed by its value's bytes.
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (std::is_enum_v<T>) {
    AppendInt(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    AppendInt(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    // The fixed float form reports no failure, so canonical bytes are produced for every float,
    // unlike WriteValue.
    AppendFloatFixed(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.append(v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    AppendInt(out, v.ns);
  } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, JSONNull> ||
                       std::is_same_v<T, Opaque>) {
    // Nothing inside a time value (or a run-time holder) counts.
  } else if constexpr (IsOpt<T>::value || IsBox<T>::value) {
    // An empty optional or box contributes nothing, so its bytes match those of a present value
    // that also writes nothing.
    if (v.has_value()) {
      AppendBytes(out, *v);
    }
  } else if constexpr (IsMapT<T>::value || std::is_same_v<T, MapStringString>) {
    using V = typename T::mapped_type;
    // Entries go in the same text order as in JSON, as key then value with no separator. For a map
    // of string to string, {"a":"b"} gives "ab".
    ForEachSorted(static_cast<const std::map<typename T::key_type, V>&>(v),
                  [&](const std::string& k, const V& e) {
                    out.append(k);
                    AppendBytes(out, e);
                  });
  } else if constexpr (IsList<T>::value) {
    // A null list and an empty list both contribute nothing here, although their JSON differs.
    for (const auto& e : v) {
      AppendBytes(out, e);
    }
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (!v.IsNull()) {
      AppendFreeBytes(out, v.text);
    }
  } else if constexpr (std::is_same_v<T, Foreign>) {
    if (!v.IsNull()) {
      v.get()->AppendBytes(out);
    }
  } else if constexpr (IsVariant<T>::value) {
    std::visit(
        [&](const auto& alt) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(alt)>, std::monostate>) {
            AppendBytes(out, alt);
          }
        },
        v);
  } else if constexpr (IsRecord<T>) {
    // f.name is used here, not the JSON key. Every field is included whatever its flags, so
    // kNoJSON and omitted fields still count toward the bytes.
    std::apply([&](const auto&... f) { ((out.append(f.name), AppendBytes(out, v.*(f.ptr))), ...); },
               T::Fields());
  } else {
    static_assert(sizeof(T) == 0, "no canonical bytes for this member type");
  }
}

// ---- JSON reading ---------------------------------------------------------------------------

using Element = simdjson::dom::element;
using ElementType = simdjson::dom::element_type;

Error SyntaxError(simdjson::error_code e);

// The array or object of an element whose type was checked.
inline simdjson::dom::array ArrayOf(Element v) {
  // On a type mismatch a default-constructed array comes back instead of an error. ReadValue
  // checks the element type before calling this.
  simdjson::dom::array a;
  if (v.get(a) != simdjson::SUCCESS) {
    return simdjson::dom::array();
  }
  return a;
}
inline simdjson::dom::object ObjectOf(Element v) {
  // Same fallback as ArrayOf; ReadRecordFields and the map branch check for OBJECT first.
  simdjson::dom::object o;
  if (v.get(o) != simdjson::SUCCESS) {
    return simdjson::dom::object();
  }
  return o;
}

// "json: cannot unmarshal <JSON kind> into <what>"
Error KindError(Element v, std::string_view what);

template <typename T>
Status ReadValue(Element v, T& out, std::string_view what);

// Only a DOUBLE with the sign bit set and value zero matches. "-0" and "-0.0" pass, while "0.0" is
// a DOUBLE with a clear sign bit and does not.
inline bool IsNegativeZero(Element v) {
  if (v.type() != ElementType::DOUBLE) {
    return false;
  }
  const double d = v.get_double().value_unsafe();
  return d == 0 && std::signbit(d);
}

template <typename T>
Status ReadInteger(Element v, T& out, std::string_view what) {
  // Integers must arrive as INT64 or UINT64 elements. A fractional or exponent form such as 1.0 is
  // a DOUBLE and fails with KindError, except for negative zero.
  const ElementType t = v.type();
  if constexpr (std::is_signed_v<T>) {
    if (t != ElementType::INT64) {
      if (IsNegativeZero(v)) {  // "-0", which the parser is given as a float to keep its sign
        out = 0;
        return OkStatus();
      }
      return KindError(v, what);
    }
    const int64_t x = v.get_int64().value_unsafe();
    // Range check against the target width: for int8_t, 300 is an INT64 in the document but above
    // 127, so it is rejected. A value above INT64 max arrives as UINT64 and fails the type test
    // above.
    if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        x > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      return KindError(v, what);
    }
    out = static_cast<T>(x);
  } else {
    uint64_t x = 0;
    if (t == ElementType::UINT64) {
      x = v.get_uint64().value_unsafe();
    } else if (t == ElementType::INT64 && v.get_int64().value_unsafe() >= 0) {
      x = static_cast<uint64_t>(v.get_int64().value_unsafe());
    } else if (IsNegativeZero(v)) {
      x = 0;
    } else {
      return KindError(v, what);
    }
    // For uint8_t, 256 passes the type tests but exceeds 255 and is rejected here.
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return KindError(v, what);
    }
    out = static_cast<T>(x);
  }
  return OkStatus();
}

// ReadValue calls this only after checking the element is one of the three number types.
double NumberOf(Element v);
Status ReadDuration(Element v, Duration& out);
Status ReadTime(Element v, Time& out, std::string_view what);
Status ReadRaw(Element v, RawJSON& out, std::string_view what);
// A Foreign member: into a value of its kind when a reader is registered for it, else kept as
// its JSON text.
Status ReadForeign(Element v, Foreign& out, std::string_view what, std::string_view kind = {});
// Writes a decoded value back as compact JSON (free values are kept as this text).
Status WriteElement(std::string& out, Element v);

// How a record's keys find their members: the flattened table of one record type.
struct KeyEntry {
  // The JSON key this entry answers to; for an embedded field, it is the inner field's own key.
  std::string_view key;
  // Fills one member, given a pointer to the record that directly declares it, which is the end of
  // the base chain.
  Status (*read)(void* rec, Element v);
  // Each step maps a record pointer to its embedded member. There are three slots, so embedding
  // may nest at most three deep.
  void* (*base[3])(void*);  // embedded records between the record and the member
  // The number of base steps in use; 0 for a field declared on the record itself.
  int depth;
};

class KeyTable {
 public:
  // Entries follow declaration order, with an embedded record's entries inserted in place of the
  // embedding field.
  std::vector<KeyEntry> entries;
  // Exact match first (trying `hint` first: documents usually follow declaration order), then
  // ignoring ASCII case.
  const KeyEntry* Find(std::string_view key, size_t& hint) const;
};

template <typename T, size_t I>
Status ReadFieldFn(void* rec, Element v) {
  // Fields() is evaluated at compile time here, so a record's field table must be constexpr.
  constexpr auto f = std::get<I>(T::Fields());
  if constexpr (std::is_same_v<typename decltype(f)::Member, Foreign>) {
    // Only a direct Foreign member passes its declared kind (f.foreign), letting a registered
    // reader decode it. Foreign reached through ReadValue gets no kind.
    return ReadForeign(v, static_cast<T*>(rec)->*(f.ptr), f.key, f.foreign);
  } else {
    return ReadValue(v, static_cast<T*>(rec)->*(f.ptr), f.key);
  }
}

template <typename T, size_t I>
void* EmbedBase(void* rec) {
  constexpr auto f = std::get<I>(T::Fields());
  return &(static_cast<T*>(rec)->*(f.ptr));
}

template <typename T>
void AddEntries(KeyTable& t, const KeyEntry& proto);

template <typename T, size_t I>
void AddEntry(KeyTable& t, const KeyEntry& proto) {
  constexpr auto f = std::get<I>(T::Fields());
  using M = typename decltype(f)::Member;
  // kNoJSON fields get no entry, so their keys are skipped when read.
  if constexpr ((f.flags & kNoJSON) != 0) {
    return;
  } else if constexpr ((f.flags & kEmbed) != 0) {
    static_assert(IsRecord<M>, "only records can be embedded");
    // Example: if record A embeds B at field index 2 and B has key "x", the entry for "x" gets
    // base[0] = EmbedBase<A,2> and depth 1.
    KeyEntry inner = proto;
    inner.base[inner.depth] = &EmbedBase<T, I>;
    inner.depth++;
    AddEntries<M>(t, inner);
  } else {
    KeyEntry e = proto;
    e.key = f.key;
    e.read = &ReadFieldFn<T, I>;
    t.entries.push_back(e);
  }
}

template <typename T, size_t... I>
void AddEntriesImpl(KeyTable& t, const KeyEntry& proto, std::index_sequence<I...>) {
  (AddEntry<T, I>(t, proto), ...);
}

template <typename T>
void AddEntries(KeyTable& t, const KeyEntry& proto) {
  AddEntriesImpl<T>(t, proto, std::make_index_sequence<FieldCount<T>()>{});
}

template <typename T>
const KeyTable& KeyTableFor() {
  // The table is built once per record type on first use. Initialising the function-local static
  // is thread-safe.
  static const KeyTable table = [] {
    KeyTable t;
    KeyEntry proto{};
    AddEntries<T>(t, proto);
    return t;
  }();
  return table;
}

template <typename T>
Status ReadRecordFields(Element v, T& out, std::string_view what) {
  // Keys with no entry are ignored. Members whose keys are absent keep whatever value out held
  // before, since out is never reset.
  if (v.type() != ElementType::OBJECT) {
    return KindError(v, what);
  }
  const KeyTable& table = KeyTableFor<T>();
  size_t hint = 0;
  for (simdjson::dom::key_value_pair kv : ObjectOf(v)) {
    const KeyEntry* entry = table.Find(kv.key, hint);
    if (entry == nullptr) {
      continue;
    }
    // The chain is walked from the outer record inward, one embedded record per step, to reach the
    // record that owns the member.
    void* target = &out;
    for (int i = 0; i < entry->depth; i++) {
      target = entry->base[i](target);
    }
    // The first failing field stops the read, but fields before it have already been assigned.
    if (Status st = entry->read(target, kv.value); !st.ok()) {
      return st;
    }
  }
  return OkStatus();
}

template <typename T>
Status ReadValue(Element v, T& out, std::string_view what) {
  const ElementType type = v.type();
  const bool null = type == ElementType::NULL_VALUE;
  // These kinds skip the element entirely, whatever its JSON type.
  if constexpr (std::is_same_v<T, JSONNull> || std::is_same_v<T, Opaque>) {
    return OkStatus();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return ReadDuration(v, out);  // null fails too
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return ReadRaw(v, out, what);
  } else if constexpr (std::is_same_v<T, Foreign>) {
    return ReadForeign(v, out, what);
  } else if constexpr (IsOpt<T>::value || IsBox<T>::value) {
    if (null) {
      out.reset();
      return OkStatus();
    }
    // An existing value is kept and read into, so a present record merges the document into its
    // current fields rather than starting fresh.
    if (!out.has_value()) {
      out.emplace();
    }
    return ReadValue(v, *out, what);
  } else if constexpr (IsList<T>::value) {
    if (null) {
      out.SetNull();
      return OkStatus();
    }
    if (type != ElementType::ARRAY) {
      return KindError(v, what);
    }
    simdjson::dom::array arr = ArrayOf(v);
    // Old elements are dropped, and each new one starts from a value-initialised item. On a
    // failing element, out keeps only the items read before it.
    out.clear();
    out.SetFilled();
    out.reserve(arr.size());
    for (Element e : arr) {
      typename T::value_type item{};
      if (Status st = ReadValue(e, item, what); !st.ok()) {
        return st;
      }
      out.push_back(std::move(item));
    }
    return OkStatus();
  } else if constexpr (IsMapT<T>::value || std::is_same_v<T, MapStringString>) {
    if (null) {
      out.SetNull();
      return OkStatus();
    }
    if (type != ElementType::OBJECT) {
      return KindError(v, what);
    }
    // The map is not cleared: earlier entries stay, and a key in the document replaces the entry
    // with the same key.
    out.SetPresent();
    for (simdjson::dom::key_value_pair kv : ObjectOf(v)) {
      typename T::key_type k{};
      if constexpr (std::is_same_v<typename T::key_type, std::string>) {
        k = std::string(kv.key);
      } else {
        // The whole key must parse. For integer keys, "12a", " 1" and "+1" are rejected, and "-1"
        // fails for an unsigned key type.
        auto r = std::from_chars(kv.key.data(), kv.key.data() + kv.key.size(), k);
        if (r.ec != std::errc() || r.ptr != kv.key.data() + kv.key.size()) {
          return Error("json: cannot unmarshal number " + CutValue(kv.key) + " into field \"" +
                       std::string(what) + "\" of integer keys");
        }
      }
      typename T::mapped_type item{};
      if (Status st = ReadValue(kv.value, item, what); !st.ok()) {
        return st;
      }
      out.insert_or_assign(std::move(k), std::move(item));
    }
    return OkStatus();
  } else {
    if (null) {
      // For null, only a record with its own reading is called. Any other type keeps its previous
      // value.
      if constexpr (HasCustomRead<T>) {
        return T::ReadJSONCustom(v, out);  // a record with its own reading decides itself
      }
      return OkStatus();  // scalars, plain times and records keep their value
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (type != ElementType::BOOL) {
        return KindError(v, what);
      }
      out = v.get_bool().value_unsafe();
      return OkStatus();
    } else if constexpr (std::is_enum_v<T>) {
      std::underlying_type_t<T> x{};
      if (Status st = ReadInteger(v, x, what); !st.ok()) {
        return st;
      }
      out = static_cast<T>(x);
      return OkStatus();
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInteger(v, out, what);
    } else if constexpr (std::is_floating_point_v<T>) {
      // Integers are accepted for float members as well as decimal numbers.
      if (type != ElementType::DOUBLE && type != ElementType::INT64 &&
          type != ElementType::UINT64) {
        return KindError(v, what);
      }
      out = static_cast<T>(NumberOf(v));
      return OkStatus();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (type != ElementType::STRING) {
        return KindError(v, what);
      }
      std::string_view s = v.get_string().value_unsafe();
      out.assign(s.data(), s.size());
      return OkStatus();
    } else if constexpr (std::is_same_v<T, Time>) {
      return ReadTime(v, out, what);
    } else if constexpr (IsVariant<T>::value) {
      // Outside ReadJSONCustom, a variant member ignores any non-null value.
      return OkStatus();  // a holder is filled by its record's own reading
    } else if constexpr (HasCustomRead<T>) {
      // A non-null value must be an object before the record's own reading is called.
      if (type != ElementType::OBJECT) {
        return KindError(v, what);
      }
      return T::ReadJSONCustom(v, out);
    } else if constexpr (IsRecord<T>) {
      return ReadRecordFields(v, out, what);
    } else {
      static_assert(sizeof(T) == 0, "no JSON reading for this member type");
    }
  }
}

// Parses a whole document into `out` (a record or a list of records).
Status ParseDocument(std::string_view json, Status (*fn)(Element root, void* out), void* out);

// What the parser of documents above 1 MiB holds between documents, in bytes of document it
// could parse without allocating (for tests: none once a document has been read).
std::size_t LargeDocumentParserCapacity();

template <typename T>
Status ReadDocument(std::string_view json, T& out) {
  // The lambda captures nothing, so it converts to the plain function pointer ParseDocument takes.
  // The root is read with an empty field name.
  return ParseDocument(
      json,
      [](Element root, void* p) -> Status { return ReadValue(root, *static_cast<T*>(p), ""); },
      &out);
}

}  // namespace codec

// Wraps a record of another package for a Foreign member: it writes and hashes itself through
// that record's field table.
template <typename T>
class ForeignOf : public ForeignValue {
 public:
  // Holds its own T. AppendJSON and AppendBytes run the same field walks as a record of this
  // package, through T's field table.
  explicit ForeignOf(T v) : v_(std::move(v)) {}
  Status AppendJSON(std::string& out) const override { return codec::WriteValue(out, v_); }
  void AppendBytes(std::string& out) const override { codec::AppendBytes(out, v_); }
  // The clone copy-constructs v_, so T must be copyable.
  std::unique_ptr<ForeignValue> Clone() const override {
    return std::make_unique<ForeignOf<T>>(v_);
  }
  const T& value() const { return v_; }

 private:
  T v_;
};

// Moves v into a new ForeignOf<T> and gives ownership to the returned Foreign.
template <typename T>
Foreign MakeForeign(T v) {
  return Foreign(std::make_unique<ForeignOf<T>>(std::move(v)));
}

// Defines the operations that HELMIX_DS_DECLARE(T) declared (in the same namespace).
#define HELMIX_DS_DEFINE(T)                                                        \
  ::helmix::Status FromJSON(std::string_view json, T& out) {                       \
    return ::helmix::ds::codec::ReadDocument(json, out);                           \
  }                                                                                \
  ::helmix::Status AppendJSON(std::string& out, const T& v) {                      \
    return ::helmix::ds::codec::WriteValue(out, v);                                \
  }                                                                                \
  ::helmix::Result<std::string> ToJSON(const T& v) {                               \
    std::string out;                                                               \
    if (::helmix::Status st = ::helmix::ds::codec::WriteValue(out, v); !st.ok()) { \
      return st.error();                                                           \
    }                                                                              \
    return out;                                                                    \
  }                                                                                \
  std::string ToBytes(const T& v) {                                                \
    std::string out;                                                               \
    ::helmix::ds::codec::AppendBytes(out, v);                                      \
    return out;                                                                    \
  }                                                                                \
  ::helmix::Status FromJSON(std::string_view json, ::helmix::ds::List<T>& out) {   \
    return ::helmix::ds::codec::ReadDocument(json, out);                           \
  }                                                                                \
  ::helmix::Result<std::string> ToJSON(const ::helmix::ds::List<T>& v) {           \
    std::string out;                                                               \
    if (::helmix::Status st = ::helmix::ds::codec::WriteValue(out, v); !st.ok()) { \
      return st.error();                                                           \
    }                                                                              \
    return out;                                                                    \
  }

}  // namespace helmix::ds
