#include "pkg/ds/codec.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/helpers/duration.h"
#include "pkg/helpers/gotime.h"
#include "pkg/helpers/mutex.h"
#include "pkg/helpers/strings.h"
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

void RecordBytes(std::string& out, dom::element el);
void AppendTextBytes(std::string& out, std::string_view json,
                     void (*walk)(std::string&, dom::element));

// A Foreign value read from JSON whose kind has no reader: kept as its compact text. Foreign
// members hold records, so its canonical bytes follow the record convention over the text
// (each key, then its value's bytes, in document order; integers exact).
class RawForeign : public ForeignValue {
 public:
  explicit RawForeign(std::string text) : text_(std::move(text)) {}
  Status AppendJSON(std::string& out) const override {
    out.append(text_);
    return OkStatus();
  }
  void AppendBytes(std::string& out) const override { AppendTextBytes(out, text_, &RecordBytes); }
  std::unique_ptr<ForeignValue> Clone() const override {
    return std::make_unique<RawForeign>(text_);
  }

 private:
  std::string text_;
};

struct ForeignReaders {
  Mutex mu;
  std::map<std::string, ForeignReader, std::less<>> readers GUARDED_BY(mu);
};

ForeignReaders& Readers() {
  static ForeignReaders* r = [] {
    auto* made = new ForeignReaders();  // never destroyed: read until the process ends
    MutexLock g(made->mu);
    RegisterBuiltinForeignReaders(made->readers);
    return made;
  }();
  return *r;
}

ForeignReader FindForeignReader(std::string_view kind) {
  if (kind.empty()) {
    return nullptr;
  }
  ForeignReaders& r = Readers();
  MutexLock g(r.mu);
  auto it = r.readers.find(kind);
  return it == r.readers.end() ? nullptr : it->second;
}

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

// The canonical bytes of a record's JSON form: the bytes of a record member, as AppendBytes
// writes them, for members whose names are their keys.
void RecordBytes(std::string& out, dom::element el) {
  switch (el.type()) {
    case dom::element_type::INT64:
      AppendInt(out, el.get_int64().value_unsafe());
      break;
    case dom::element_type::UINT64:
      AppendInt(out, el.get_uint64().value_unsafe());
      break;
    case dom::element_type::ARRAY:
      for (dom::element e : ArrayOf(el)) {
        RecordBytes(out, e);
      }
      break;
    case dom::element_type::OBJECT:
      for (dom::key_value_pair kv : ObjectOf(el)) {
        out.append(kv.key);
        RecordBytes(out, kv.value);
      }
      break;
    default:
      FreeBytes(out, el);  // null, flags, floats and texts as in free values
      break;
  }
}

// Integer literals that the DOM cannot take as they are written: "-0", which it reads as the
// integer 0 (a float -0 of a Go peer would lose its sign), and literals outside the 64-bit
// ranges, which it refuses (Go writes floats below 1e21 in plain digits). Both are given a
// fraction, so they read as floats. Returns false when nothing needed it.
bool RewriteIntegerLiterals(std::string_view json, std::string& out) {
  auto outside64 = [](std::string_view lit) {
    const bool neg = lit[0] == '-';
    std::string_view digits = neg ? lit.substr(1) : lit;
    const std::string_view limit = neg ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
  };
  bool changed = false;
  size_t copied = 0;
  size_t i = 0;
  const size_t n = json.size();
  while (i < n) {
    const char c = json[i];
    if (c == '"') {
      for (i++; i < n && json[i] != '"'; i++) {
        if (json[i] == '\\') {
          i++;
        }
      }
      i++;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      i++;
      continue;
    }
    size_t j = i + 1;
    while (j < n && json[j] >= '0' && json[j] <= '9') {
      j++;
    }
    if (j < n && (json[j] == '.' || json[j] == 'e' || json[j] == 'E')) {
      while (j < n && ((json[j] >= '0' && json[j] <= '9') || json[j] == '.' || json[j] == 'e' ||
                       json[j] == 'E' || json[j] == '+' || json[j] == '-')) {
        j++;
      }
      i = j;
      continue;
    }
    std::string_view lit = json.substr(i, j - i);
    if (lit == "-0" || (lit != "-" && outside64(lit))) {
      out.append(json.substr(copied, j - copied));
      out.append(".0");
      copied = j;
      changed = true;
    }
    i = j;
  }
  if (changed) {
    out.append(json.substr(copied));
  }
  return changed;
}

// True when the text may hold "-0" as a literal: "-0" followed by a delimiter or the end. Times
// and dates ("2024-01-05") never match, so most documents skip the rewrite scan.
bool MayHoldNegativeZero(std::string_view json) {
  for (size_t p = json.find("-0"); p != std::string_view::npos; p = json.find("-0", p + 2)) {
    if (p + 2 == json.size()) {
      return true;
    }
    const char next = json[p + 2];
    if (next == ',' || next == ']' || next == '}' || next == ' ' || next == '\n' || next == '\r' ||
        next == '\t') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string CutValue(std::string_view s) { return CutForError(s); }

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

namespace {

// The canonical bytes of a value kept as JSON text, by `walk` over its parsed form.
void AppendTextBytes(std::string& out, std::string_view json,
                     void (*walk)(std::string&, dom::element)) {
  dom::parser parser;
  dom::element el;
  if (parser.parse(json.data(), json.size()).get(el)) {
    out.append(json);  // kept texts always parse; this only guards hand-made values
    return;
  }
  walk(out, el);
}

}  // namespace

void AppendFreeBytes(std::string& out, std::string_view json) {
  AppendTextBytes(out, json, &FreeBytes);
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
  return Error("invalid duration " + CutForError(PrintJSONValue(v)));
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

Status ReadForeign(dom::element v, Foreign& out, std::string_view what, std::string_view kind) {
  RawJSON raw;
  if (Status st = ReadRaw(v, raw, what); !st.ok()) {
    return st;
  }
  if (raw.IsNull()) {
    out.reset();
    return OkStatus();
  }
  if (ForeignReader reader = FindForeignReader(kind); reader != nullptr) {
    Result<Foreign> typed = reader(raw.text);
    if (!typed.ok()) {
      return typed.error();
    }
    out = std::move(*typed);
    return OkStatus();
  }
  out = Foreign(std::make_unique<RawForeign>(std::move(raw.text)));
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

namespace {

// Large documents (configurations) share one parser, one at a time.
struct LargeParser {
  Mutex mu;
  dom::parser parser GUARDED_BY(mu);
};

LargeParser& Large() {
  static LargeParser* large = new LargeParser();  // never destroyed: used until the process ends
  return *large;
}

}  // namespace

// Parses and reads one document; a syntax error's code is left in `parse_error`.
static Status ParseRewritten(std::string_view json, Status (*fn)(dom::element root, void* out),
                             void* out, simdjson::error_code& parse_error) {
  // Small documents (bus messages) use one parser per thread, which keeps its buffers: a fresh
  // parser per document costs more in page faults on its buffers than the parse itself. Large
  // ones (configurations) share one parser, one at a time, that gives its buffers back after
  // each: what stays allocated is bounded by the small documents' size.
  constexpr size_t kSmall = 1 << 20;
  // A registered Foreign reader parses its member while the outer document is being read:
  // that nested document gets a parser of its own, the outer DOM stays valid.
  thread_local int depth = 0;
  struct Nest {
    int& d;
    explicit Nest(int& x) : d(x) { ++d; }
    ~Nest() { --d; }
  } nest(depth);
  if (depth > 1) {
    dom::parser nested;
    dom::element root;
    if (auto e = nested.parse(json.data(), json.size()).get(root)) {
      parse_error = e;
      return SyntaxError(e);
    }
    return fn(root, out);
  }
  if (json.size() <= kSmall) {
    thread_local dom::parser small_parser;
    dom::element root;
    if (auto e = small_parser.parse(json.data(), json.size()).get(root)) {
      parse_error = e;
      return SyntaxError(e);
    }
    return fn(root, out);
  }
  LargeParser& large = Large();
  MutexLock lock(large.mu);
  // The parser's buffers (the padded copy, the structural index and the tape: some 14 bytes for
  // each byte of the document) go back once the document has been read, accepted or refused:
  // kept, a 38 MB configuration would hold 530 MB until the process ends.
  struct GiveBack {
    dom::parser& parser;
    ~GiveBack() { parser = dom::parser(); }
  } give_back{large.parser};
  dom::element root;
  if (auto e = large.parser.parse(json.data(), json.size()).get(root)) {
    parse_error = e;
    return SyntaxError(e);
  }
  return fn(root, out);
}

std::size_t LargeDocumentParserCapacity() {
  LargeParser& large = Large();
  MutexLock lock(large.mu);
  return large.parser.capacity();
}

Status ParseDocument(std::string_view given, Status (*fn)(dom::element root, void* out),
                     void* out) {
  std::string rewritten;
  std::string_view json = given;
  if (MayHoldNegativeZero(given) && RewriteIntegerLiterals(given, rewritten)) {
    json = rewritten;
  }
  simdjson::error_code parse_error = simdjson::SUCCESS;
  Status st = ParseRewritten(json, fn, out, parse_error);
  if (parse_error == simdjson::NUMBER_ERROR && rewritten.empty() &&
      RewriteIntegerLiterals(given, rewritten)) {
    return ParseRewritten(rewritten, fn, out, parse_error);
  }
  return st;
}

}  // namespace codec

void RegisterForeignReader(std::string_view kind, ForeignReader reader) {
  codec::ForeignReaders& r = codec::Readers();
  MutexLock g(r.mu);
  r.readers[std::string(kind)] = reader;
}

}  // namespace helmix::ds
