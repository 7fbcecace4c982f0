/*
 * Keeps a name-sorted map of typed flags, each holding its default and its current value, and
 * parses an argument vector into it. Add registers flags, Parse walks the arguments and records in
 * given_ the names it set, Set and DefValue let a caller fill unset flags from other sources
 * afterwards, and Usage renders help from the same map. Parse clears given_ on each call but never
 * resets values, so a flag keeps whatever an earlier Parse or Set stored.
 */
#include "pkg/args/flagset.h"

#include "pkg/helpers/textfmt.h"

namespace helmix::args {

void FlagSet::Add(const std::string& name, OptType type, const Value& def,
                  const std::string& usage) {
  Value stored = def;
  // A default of the wrong type is replaced by the type's zero value, so def and value always
  // match the flag's type.
  if (!stored.IsOf(type)) {
    stored = Value::Zero(type);
  }
  // Adding an existing name again overwrites the whole flag, including any value already set.
  flags_[name] = Flag{type, stored, usage, stored};
}

std::vector<std::string> FlagSet::Names() const {
  std::vector<std::string> out;
  out.reserve(flags_.size());
  for (const auto& [name, f] : flags_) {
    out.push_back(name);
  }
  return out;
}

std::string FlagSet::DefValue(const std::string& name) const { return flags_.at(name).def.Text(); }

Status FlagSet::Set(const std::string& name, std::string_view text) {
  Flag& f = flags_.at(name);
  auto v = ParseAs(f.type, text);
  if (!v.ok()) {
    // On a parse failure the flag drops to its zero value rather than keeping its previous value.
    f.value = Value::Zero(f.type);
    return v.error();
  }
  f.value = std::move(*v);
  return OkStatus();
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  given_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // An empty argument, a lone "-" or any argument not starting with "-" stops parsing, and the
    // rest is not examined.
    if (a.size() < 2 || a[0] != '-') {
      break;  // a non-flag argument ends the flags
    }
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        break;  // "--"
      }
    }
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" or "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::kError, Sprintf("bad flag syntax: %s", a)};
    }
    ++i;
    bool has_value = false;
    std::string value;
    // "-n=5" splits into name "n" and value "5"; "-n=" gives an empty value that still counts as
    // given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are answered only when no flag of that name is registered.
      if (name == "help" || name == "h") {
        return {Outcome::kHelp, ""};
      }
      return {Outcome::kError, Sprintf("flag provided but not defined: -%s", name)};
    }
    Flag& f = it->second;
    // Bool flags never take the next argument: "-v false" sets v to true and parsing then stops at
    // "false".
    if (f.type == OptType::kBool) {
      if (has_value) {
        auto b = ParseBoolText(value);
        if (!b.ok()) {
          return {Outcome::kError,
                  Sprintf("invalid boolean value %q for -%s: %s", value, name, b.error().Text())};
        }
        f.value = Value::Bool(*b);
      } else {
        f.value = Value::Bool(true);
      }
    } else {
      if (!has_value) {
        if (i >= args.size()) {
          return {Outcome::kError, Sprintf("flag needs an argument: -%s", name)};
        }
        // The next argument is taken as the value even when it starts with "-".
        value = args[i++];
      }
      auto v = ParseAs(f.type, value);
      if (!v.ok()) {
        return {Outcome::kError,
                Sprintf("invalid value %q for flag -%s: %s", value, name, v.error().Text())};
      }
      f.value = std::move(*v);
    }
    // Only a flag whose value was stored successfully is marked as given.
    given_.insert(name);
  }
  return {Outcome::kOk, ""};
}

namespace {

std::string_view UsageTypeName(OptType t) {
  switch (t) {
    case OptType::kString:
      return "string";
    case OptType::kBool:
      // Empty, so bool flags show no type word in the usage text.
      return "";
    case OptType::kInt:
    case OptType::kInt64:
      return "int";
    case OptType::kUint64:
      return "uint";
    case OptType::kFloat64:
      return "float";
    case OptType::kDuration:
      return "duration";
  }
  return "";
}

}  // namespace

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = Sprintf("Usage of %s:\n", std::string(program));
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string_view tn = UsageTypeName(f.type);
    if (!tn.empty()) {
      line += " ";
      line += tn;
    }
    // Only "  -" plus a one-letter name without a type word fits in 4 characters; that keeps the
    // help on the same line after a tab, anything longer moves it to an indented next line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    // Each newline inside the help text is followed by the same indent, so continuation lines line
    // up.
    for (char c : f.usage) {
      line += c;
      if (c == '\n') {
        line += "    \t";
      }
    }
    std::string def = f.def.Text();
    // The default is printed only when it differs from the type's zero value; string defaults are
    // quoted through %q.
    if (!(f.def == Value::Zero(f.type))) {
      if (f.type == OptType::kString) {
        line += Sprintf(" (default %q)", def);
      } else {
        line += " (default " + def + ")";
      }
    }
    out += line;
    out += "\n";
  }
  return out;
}

}  // namespace helmix::args
