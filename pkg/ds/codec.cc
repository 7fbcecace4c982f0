#include "pkg/ds/codec.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "pkg/helpers/duration.h"
#include "pkg/helpers/gotime.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {

bool Foreign::operator==(const Foreign& o) const {
  if (v_ == nullptr || o.v_ == nullptr) {
    return v_ == o.v_;
  }
  std::string a;
  std::string b;
  Status sa = v_->AppendJSON(a);
  Status sb = o.v_->AppendJSON(b);
  return sa.ok() == sb.ok() && a == b;
}

namespace codec {
namespace {

namespace dom = simdjson::dom;

// A Foreign value read from JSON: kept as its compact text.
class RawForeign : public ForeignValue {
 public:
  explicit RawForeign(std::string text) : text_(std::move(text)) {}
  Status AppendJSON(std::string& out) const override {
    out.append(text_);
    return OkStatus();
  }
  void AppendBytes(std::string& out) const override { AppendFreeBytes(out, text_); }
  std::unique_ptr<ForeignValue> Clone() const override {
    return std::make_unique<RawForeign>(text_);
  }

 private:
  std::string text_;
};

std::string KindName(dom::element v) {
  switch (v.type()) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE: {
      std::string out = "number ";
      (void)WriteElement(out, v);
      return out;
    }
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// Go's default print form of a decoded JSON value.
void PrintElement(std::string& out, dom::element el) {
  switch (el.type()) {
    case dom::element_type::NULL_VALUE:
      out.append("<nil>");
      break;
    case dom::element_type::BOOL:
      out.append(el.get_bool().value_unsafe() ? "true" : "false");
      break;
    case dom::element_type::INT64:
      out.append(FormatFloatV(static_cast<double>(el.get_int64().value_unsafe())));
      break;
    case dom::element_type::UINT64:
      out.append(FormatFloatV(static_cast<double>(el.get_uint64().value_unsafe())));
      break;
    case dom::element_type::DOUBLE:
      out.append(FormatFloatV(el.get_double().value_unsafe()));
      break;
    case dom::element_type::STRING:
      out.append(el.get_string().value_unsafe());
      break;
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element e : ArrayOf(el)) {
        if (!first) {
          out.push_back(' ');
        }
        first = false;
        PrintElement(out, e);
      }
      out.push_back(']');
      break;
    }
    case dom::element_type::OBJECT: {
      std::vector<std::pair<std::string_view, dom::element>> items;
      for (dom::key_value_pair kv : ObjectOf(el)) {
        items.emplace_back(kv.key, kv.value);
      }
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.append("map[");
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) {
          out.push_back(' ');
        }
        first = false;
        out.append(k);
        out.push_back(':');
        PrintElement(out, e);
      }
      out.push_back(']');
      break;
    }
  }
}

void FreeBytes(std::string& out, dom::element el) {
  switch (el.type()) {
    case dom::element_type::NULL_VALUE:
      break;
    case dom::element_type::BOOL:
      out.append(el.get_bool().value_unsafe() ? "true" : "false");
      break;
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      AppendFloatFixed(out, NumberOf(el));
      break;
    case dom::element_type::STRING:
      out.append(el.get_string().value_unsafe());
      break;
    case dom::element_type::ARRAY:
      for (dom::element e : ArrayOf(el)) {
        FreeBytes(out, e);
      }
      break;
    case dom::element_type::OBJECT: {
      // A decoded object is a map: keys in ascending order, a repeated key keeps its last value.
      std::vector<std::pair<std::string_view, dom::element>> items;
      for (dom::key_value_pair kv : ObjectOf(el)) {
        items.emplace_back(kv.key, kv.value);
      }
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < items.size(); i++) {
        if (i + 1 < items.size() && items[i + 1].first == items[i].first) {
          continue;
        }
        out.append(items[i].first);
        FreeBytes(out, items[i].second);
      }
      break;
    }
  }
}

}  // namespace

// ---- text forms -----------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view s) { AppendJSONString(out, s); }

bool AppendFloat(std::string& out, double v) { return AppendFloatJSON(out, v); }

void AppendFloatFixed(std::string& out, double v) { out.append(FormatFloatFixed(v)); }

void AppendDuration(std::string& out, int64_t ns) {
  out.push_back('"');
  out.append(FormatDuration(ns));  // ASCII and the micro sign only: nothing to escape
  out.push_back('"');
}

Result<int64_t> ParseDuration(std::string_view text) { return helmix::ParseDuration(text); }

void AppendTime(std::string& out, const Time& t) {
  out.push_back('"');
  out.append(FormatRFC3339Nano(t));
  out.push_back('"');
}

Result<Time> ParseTime(std::string_view text) { return helmix::ParseRFC3339(text); }

Error UnsupportedFloat(double v) { return Error("json: unsupported value: " + FormatFloatV(v)); }

std::string PrintJSONValue(dom::element v) {
  std::string out;
  PrintElement(out, v);
  return out;
}

double NumberOf(dom::element el) {
  switch (el.type()) {
    case dom::element_type::INT64:
      return static_cast<double>(el.get_int64().value_unsafe());
    case dom::element_type::UINT64:
      return static_cast<double>(el.get_uint64().value_unsafe());
    default:
      return el.get_double().value_unsafe();
  }
}

Status WriteElement(std::string& out, dom::element el) {
  switch (el.type()) {
    case dom::element_type::NULL_VALUE:
      out.append("null");
      break;
    case dom::element_type::BOOL:
      out.append(el.get_bool().value_unsafe() ? "true" : "false");
      break;
    case dom::element_type::INT64:
      AppendInt(out, el.get_int64().value_unsafe());
      break;
    case dom::element_type::UINT64:
      AppendInt(out, el.get_uint64().value_unsafe());
      break;
    case dom::element_type::DOUBLE:
      if (!AppendFloat(out, el.get_double().value_unsafe())) {
        return UnsupportedFloat(el.get_double().value_unsafe());
      }
      break;
    case dom::element_type::STRING:
      AppendString(out, el.get_string().value_unsafe());
      break;
    case dom::element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (dom::element e : ArrayOf(el)) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        if (Status st = WriteElement(out, e); !st.ok()) {
          return st;
        }
      }
      out.push_back(']');
      break;
    }
    case dom::element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      for (dom::key_value_pair kv : ObjectOf(el)) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        AppendString(out, kv.key);
        out.push_back(':');
        if (Status st = WriteElement(out, kv.value); !st.ok()) {
          return st;
        }
      }
      out.push_back('}');
      break;
    }
  }
  return OkStatus();
}

void AppendFreeBytes(std::string& out, std::string_view json) {
  dom::parser parser;
  dom::element el;
  if (parser.parse(json.data(), json.size()).get(el)) {
    out.append(json);  // kept texts always parse; this only guards hand-made values
    return;
  }
  FreeBytes(out, el);
}

// ---- reading --------------------------------------------------------------------------------

Error SyntaxError(simdjson::error_code e) {
  return Error(std::string("json: ") + simdjson::error_message(e));
}

Error KindError(dom::element v, std::string_view what) {
  std::string text = "json: cannot unmarshal " + KindName(v) + " into ";
  if (what.empty()) {
    text += "value";
  } else {
    text += "field \"" + std::string(what) + "\"";
  }
  return Error(text + " of another kind");
}

Status ReadDuration(dom::element v, Duration& out) {
  const dom::element_type t = v.type();
  if (t == dom::element_type::INT64 || t == dom::element_type::UINT64 ||
      t == dom::element_type::DOUBLE) {
    const double d = std::trunc(NumberOf(v));
    // The int64 range is [-2^63, 2^63); both bounds are exact doubles.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return Error(Sprintf("invalid duration %v", d));
    }
    out.ns = static_cast<int64_t>(d);
    return OkStatus();
  }
  if (t == dom::element_type::STRING) {
    Result<int64_t> ns = ParseDuration(v.get_string().value_unsafe());
    if (!ns.ok()) {
      return ns.error();
    }
    out.ns = *ns;
    return OkStatus();
  }
  return Error("invalid duration " + PrintJSONValue(v));
}

Status ReadTime(dom::element v, Time& out, std::string_view /*what*/) {
  if (v.type() != dom::element_type::STRING) {
    return Error("Time.UnmarshalJSON: input is not a JSON string");
  }
  Result<Time> t = ParseTime(v.get_string().value_unsafe());
  if (!t.ok()) {
    return t.error();
  }
  out = *t;
  return OkStatus();
}

Status ReadRaw(dom::element v, RawJSON& out, std::string_view /*what*/) {
  if (v.type() == dom::element_type::NULL_VALUE) {
    out.text.clear();
    return OkStatus();
  }
  std::string text;
  if (Status st = WriteElement(text, v); !st.ok()) {
    return st;
  }
  out.text = std::move(text);
  return OkStatus();
}

Status ReadForeign(dom::element v, Foreign& out, std::string_view what) {
  RawJSON raw;
  if (Status st = ReadRaw(v, raw, what); !st.ok()) {
    return st;
  }
  if (raw.IsNull()) {
    out.reset();
  } else {
    out = Foreign(std::make_unique<RawForeign>(std::move(raw.text)));
  }
  return OkStatus();
}

const KeyEntry* KeyTable::Find(std::string_view key, size_t& hint) const {
  const size_t n = entries.size();
  for (size_t i = 0; i < n; i++) {
    size_t j = hint + i;
    if (j >= n) {
      j -= n;
    }
    if (entries[j].key == key) {
      hint = j + 1 < n ? j + 1 : 0;
      return &entries[j];
    }
  }
  for (const KeyEntry& e : entries) {
    if (EqualFoldASCII(e.key, key)) {
      return &e;
    }
  }
  return nullptr;
}

Status ParseDocument(std::string_view json, Status (*fn)(dom::element root, void* out), void* out) {
  // Small documents (bus messages) use one parser per thread. Large ones (configurations)
  // share one parser, one at a time: a fresh parser per document costs more in page faults
  // on its buffers than the parse itself, and one shared parser bounds what stays allocated.
  constexpr size_t kSmall = 1 << 20;
  if (json.size() <= kSmall) {
    thread_local dom::parser small_parser;
    dom::element root;
    if (auto e = small_parser.parse(json.data(), json.size()).get(root)) {
      return SyntaxError(e);
    }
    return fn(root, out);
  }
  struct Shared {
    std::mutex mu;
    dom::parser parser;
  };
  static Shared* shared = new Shared();  // never destroyed: used until the process ends
  std::lock_guard<std::mutex> lock(shared->mu);
  dom::element root;
  if (auto e = shared->parser.parse(json.data(), json.size()).get(root)) {
    return SyntaxError(e);
  }
  return fn(root, out);
}

}  // namespace codec
}  // namespace helmix::ds
