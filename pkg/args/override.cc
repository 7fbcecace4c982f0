#include "pkg/args/override.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "pkg/args/options.h"
#include "pkg/cnats/options.h"
#include "pkg/file/file.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "pkg/tokens/tokens.h"

namespace helmix::args {

namespace {

constexpr const char* kHidden = "[hidden]";

}  // namespace

Result<Value> GetOverride(const ds::Config& c) {
  const std::string& t = c.DataType;
  const std::string& s = c.Override;
  auto fail = [&c](const char* text) { return Errorf("%s for %s", std::string(text), c.Flag); };
  constexpr const char* kInt = "value must be an integer (e.g. 10)";
  if (t == "int" || t == "int64" || t == "int32") {
    auto v = ParseIntText(s, 10, t == "int32" ? 32 : 64);
    if (!v.ok()) {
      return fail(kInt);
    }
    return Value::Int64(*v);
  }
  if (t == "uint" || t == "uint64" || t == "uint32") {
    auto v = ParseUintText(s, 10, t == "uint32" ? 32 : 64);
    if (!v.ok()) {
      return fail(kInt);
    }
    return Value::Uint64(*v);
  }
  if (t == "bool") {
    auto v = ParseBoolText(s);
    if (!v.ok()) {
      return fail("value must be a boolean ('true' or 'false')");
    }
    return Value::Bool(*v);
  }
  if (t == "string") {
    return Value::String(s);
  }
  if (t == "float32" || t == "float64") {
    auto v = ParseFloatText(s);
    if (!v.ok() || (t == "float32" && std::fabs(*v) > std::numeric_limits<float>::max())) {
      return fail("value must be a float (e.g. 10.11)");
    }
    return t == "float32" ? Value::Float32(static_cast<float>(*v)) : Value::Float64(*v);
  }
  if (t == "time.duration") {
    auto v = ParseDuration(s);
    if (!v.ok()) {
      return fail("value must be a duration (e.g. 10s)");
    }
    return Value::Duration(*v);
  }
  return Value();
}

namespace {

// The data type and the parse of an override, as applying it will need them: a value of another
// type, or one that does not parse, refuses the whole message before anything is written.
Result<Value> CheckOverride(const Arg& a, std::string_view name, const ds::Config& record) {
  if (record.DataType != a.getType()) {
    return Errorf("%q is not the data type of %s (%s)", record.DataType, std::string(name),
                  a.getType());
  }
  if (Status s = CheckValueText(name, record.Override); !s.ok()) {
    return s.error();
  }
  return GetOverride(record);
}

}  // namespace

Status Options::ValidateFlag(std::string_view name, std::string_view component,
                             const ds::Config& record) const {
  if (IsRemovedOption(name)) {
    return OkStatus();
  }
  const Arg* a = Find(component, name);
  if (a == nullptr) {
    return Errorf("%q is not a valid flag for type %v", std::string(name), std::string(component));
  }
  if (!a->Overridable) {
    return Errorf("%s is not possible to override.", std::string(name));
  }
  if (!record.HasOverride) {
    return OkStatus();
  }
  auto v = CheckOverride(*a, name, record);
  if (!v.ok()) {
    return v.error();
  }
  bool equals_default_text =
      a->Default.IsOf(OptType::kString) && record.Override == a->Default.str();
  if (a->validate && !equals_default_text) {
    if (Status s = a->validate(&*v); !s.ok()) {
      return s;
    }
  }
  return OkStatus();
}

Status Options::ValidateConfig(const std::vector<ds::Config>& records,
                               std::string_view component) const {
  for (const ds::Config& c : records) {
    if (c.Flag == "private-token") {
      // Not overridable, yet set by overrides: checked like the others, and the token becomes
      // the router's identity, so one that is not a private token is refused before it is
      // stored.
      const Arg* a = Find(component, c.Flag);
      if (a == nullptr || !c.HasOverride) {
        continue;
      }
      if (auto v = CheckOverride(*a, c.Flag, c); !v.ok()) {
        return v.error();
      }
      if (!c.Override.empty()) {
        auto t = tokens::DecodeUID(c.Override);
        if (!t.ok()) {
          return t.error();
        }
        if (t->kind != tokens::TokenType::Private) {
          return Errorf("Private-token was a %q token, must be a %q token", tokens::String(t->kind),
                        tokens::String(tokens::TokenType::Private));
        }
      }
      continue;
    }
    if (Status s = ValidateFlag(c.Flag, component, c); !s.ok()) {
      return s;
    }
  }
  return OkStatus();
}

Status Options::WriteOverrideConfig(std::string_view component, const std::string& path,
                                    const std::vector<ds::Config>& records) const {
  if (Status s = ValidateConfig(records, component); !s.ok()) {
    return s;
  }
  auto json = ds::ToJSON(ds::List<ds::Config>(records));
  if (!json.ok()) {
    return Errorf("failed to marshal config, %w", json.error());
  }
  // The file holds the private token in the clear: never world-readable.
  if (Status s = file::createFrom(path, *json, 0640); !s.ok()) {
    return Errorf("failed to create override file %s, %s", path, s.error().Text());
  }
  return OkStatus();
}

Result<int> Options::LoadOverrideConfig(std::string_view component, const std::string& path) {
  auto content = file::ReadAll(path, file::kConfigFileCap, file::FinalLink::kRefuse);
  if (!content.ok()) {
    return Errorf("failed to read %s, %w", path, content.error());
  }
  {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(*content).get(doc) != simdjson::SUCCESS) {
      log::Warning("Invalid JSON in override file %s", path);
      return 0;
    }
  }
  ds::List<ds::Config> records;
  if (Status s = ds::FromJSON(*content, records); !s.ok()) {
    return Errorf("failed to unmarshal config from file %s, %w", path, s.error());
  }
  if (Status s = ValidateConfig(records, component); !s.ok()) {
    return s.error();
  }
  int count = 0;
  for (const ds::Config& c : records) {
    Arg* a = Find(component, c.Flag);
    if (a == nullptr || (!a->Overridable && c.Flag != "private-token")) {
      continue;
    }
    auto shown = [a](const Value& v) { return a->hideValue ? std::string(kHidden) : v.Text(); };
    if (c.HasOverride) {
      auto v = GetOverride(c);
      if (!v.ok()) {
        return v.error();
      }
      ++count;
      Value cur = a->getVal();
      if (!(cur == *v) || c.SetFrom != a->getFrom()) {
        std::string line = Sprintf("Changing setting for %q: %v -> %v (%s)", c.Flag, shown(cur),
                                   shown(*v), c.SetFrom);
        if (c.ConfigSetID > 0) {
          line += Sprintf("(%d)", c.ConfigSetID);
        }
        log::Info("%s", line);
        SetValForFlag(c.Flag, *v, c.SetFrom, component, c.ConfigSetID);
      }
    } else {
      ++count;
      Value cur = a->getVal();
      Value orig = a->originalVal();
      std::string orig_from = a->originalFrom();
      if (!(cur == orig) || a->getFrom() != orig_from) {
        log::Info("Changing setting for %q: %v -> %v (%s)", c.Flag, shown(cur), shown(orig),
                  orig_from);
        SetValForFlag(c.Flag, orig, orig_from, component, 0);
      }
    }
  }
  return count;
}

std::string SHAForConfig(std::vector<ds::Config> records) {
  std::sort(records.begin(), records.end(), [](const ds::Config& a, const ds::Config& b) {
    if (a.ID != b.ID) {
      return a.ID > b.ID;
    }
    if (a.Name != b.Name) {
      return a.Name > b.Name;
    }
    return a.Flag > b.Flag;
  });
  std::string text;
  for (const ds::Config& c : records) {
    text += c.Flag;
    text += ':';
    text += c.Override;
    text += ':';
    text += c.SetFrom;
    text += ';';
  }
  return Sprintf("%x", Fnv1a64(text));
}

Result<std::string> SHAForFileConfig(const std::string& path, std::string_view /*component*/) {
  auto content = file::ReadAll(path, file::kConfigFileCap, file::FinalLink::kRefuse);
  if (!content.ok()) {
    return Errorf("failed to read %s, %w", path, content.error());
  }
  ds::List<ds::Config> records;
  if (Status s = ds::FromJSON(*content, records); !s.ok()) {
    return Errorf("failed to unmarshal %s, %w", path, s.error());
  }
  return SHAForConfig(records);
}

std::string Options::ReportValue(const Arg& a, const Value& v) const {
  if (a.hideValue) {
    return kHidden;
  }
  if (a.Name == "nats-server") {
    return cnats::HidePassword(v.Text());
  }
  return v.Text();
}

std::vector<ds::Config> Options::GetCurrent(std::string_view component) const {
  std::vector<ds::Config> out;
  for (const Arg* a : List(component)) {
    ds::Config c;
    c.Flag = a->Name;
    c.Value = ReportValue(*a, a->getVal());
    c.DataType = a->getType();
    c.SetFrom = a->getFrom();
    c.ConfigSetID = a->getConfigSetID();
    std::vector<std::string> detected = a->detected();
    if (!detected.empty()) {
      c.Detected = ds::List<std::string>(detected);
    }
    c.FallbackValue = ReportValue(*a, a->originalVal());
    c.FallbackSetFrom = a->originalFrom();
    c.Error = a->err();
    out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::map<std::string, std::string>> Options::GetFlagSettings(
    std::string_view component) const {
  std::map<std::string, std::map<std::string, std::string>> out;
  for (const Arg* a : List(component)) {
    std::string from = a->getFrom();
    if (from == ds::kFlagFromConfigSet) {
      from = Sprintf("%s(%d)", from, a->getConfigSetID());
    }
    out[a->Name] = {{"from", from}, {"value", ReportValue(*a, a->getVal())}};
  }
  return out;
}

}  // namespace helmix::args
