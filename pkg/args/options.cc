/*
 * Fills each component's option records from the command line, environment variables, an INI file
 * and defaults, then checks and completes them. ParseFlags drives the whole sequence: reset the
 * records, record values detected on the host, register every option with a FlagSet, rewrite
 * legacy flag names, parse, load the INI file, fill every flag not given from file, environment or
 * default, copy values into the records, refuse missing ones, run all validate hooks, then all set
 * hooks, and snapshot the results. Warnings are buffered in ParseWarnings and written when the
 * parse ends. The router hooks are installed once by the constructor and read hostname_, which
 * each ParseFlags replaces.
 */
#include "pkg/args/options.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "pkg/args/flagset.h"
#include "pkg/args/other.h"
#include "pkg/args/value.h"
#include "pkg/ds/names.h"
#include "pkg/file/file.h"
#include "pkg/helpers/hostinfo.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/ini/ini.h"
#include "pkg/log/log.h"

namespace helmix::args {

namespace {

// RewriteArgs drops these names, with any value, after a deprecation warning.
constexpr std::string_view kRemoved[] = {"accounting", "cclgroup-stats-filter",
                                         "agent-stats-filter", "accounting-stats-filter",
                                         "accounting-stats-keys"};

// Former option names of a component: the current name (empty when dropped), whether a bool
// value is inverted, and whether values are merged into a list.
struct LegacyFlag {
  std::string_view Now;
  bool Invert = false;
  bool Merge = false;
};

// The warnings of one parse, written when it ends: on standard output with the rest of the log,
// or, when the parse prints the generated configuration there, on standard error, so that
// standard output holds the INI file alone. Lines come as written ("WARNING: ...\n") or as the
// text of a log warning, which goes out through the logger (level word, time, caller).
class ParseWarnings {
 public:
  // Holds only a reference to the environment, so it must not outlive it; the destructor flushes
  // what is left, so early returns still write their warnings.
  explicit ParseWarnings(const ParseEnv& env) : env_(env) {}
  ~ParseWarnings() { Flush(false); }
  ParseWarnings(const ParseWarnings&) = delete;
  ParseWarnings& operator=(const ParseWarnings&) = delete;

  void Line(std::string_view line) { items_.push_back({false, std::string(line)}); }
  void Log(std::string text) { items_.push_back({true, std::move(text)}); }

  // With beside_config every item goes to standard error; otherwise written lines go to standard
  // output and logged texts to the logger.
  void Flush(bool beside_config) {
    for (auto& [logged, text] : items_) {
      if (!logged) {
        (beside_config ? env_.err : env_.out)(text);
      } else if (beside_config) {
        // The logger is bypassed here, so the level word is added by hand.
        env_.err("WARNING: " + text + "\n");
      } else {
        log::WarningSync("%v", text);
      }
    }
    items_.clear();
  }

 private:
  const ParseEnv& env_;
  std::vector<std::pair<bool, std::string>> items_;
};

// Only ui-server has former names; every other component gets the empty map. Two former names
// merge into trusted-origins, and no-tls maps onto secure-cookies with its bool inverted.
const std::map<std::string_view, LegacyFlag>& LegacyFlags(std::string_view component) {
  static const std::map<std::string_view, LegacyFlag> kNone;
  static const std::map<std::string_view, LegacyFlag> kUIServer = {
      {"app-log-level", {"log"}},
      {"app-static-path", {"static-path"}},
      {"app-index-file", {"index-file"}},
      {"app-compress", {"compress"}},
      {"app-cache", {"cache"}},
      {"app-request-log", {"request-log"}},
      {"http-read-timeout", {"read-timeout"}},
      {"http-write-timeout", {"write-timeout"}},
      {"csrf-trusted-origins", {"trusted-origins", false, true}},
      {"cors-allowed-origins", {"trusted-origins", false, true}},
      {"csp-rules", {"csp"}},
      {"api-timeout", {"compile-timeout"}},
      {"no-tls", {"secure-cookies", true, false}},
      {"csrf", {""}},
      {"csrf-secret", {""}},
      {"csrf-cookie-ttl", {""}},
      {"cookie-path", {""}},
      {"cookie-logged-in-name", {""}},
      {"cookie-access-name", {""}},
      {"cookie-refresh-name", {""}},
      {"hsts-max-age", {""}},
      {"idp-https-redirect", {""}},
  };
  return component == "ui-server" ? kUIServer : kNone;
}

// For example prefix "CORVANE_HELMIX_" and name "hb-rate" give "CORVANE_HELMIX_HB_RATE".
std::string UpperEnv(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  for (char c : name) {
    out += c == '-' ? '_' : ToUpperASCII(c);
  }
  return out;
}

// The ipv4 and ipv6 checks: every non-empty piece, trimmed, is an IP address, and the
// untrimmed piece holds ":" exactly for IPv6.
Status CheckAddresses(std::string_view text, bool v6) {
  for (std::string_view piece : Split(text, ',')) {
    // Empty pieces are skipped, so "a,,b" or a trailing comma is accepted; the error shows the
    // untrimmed piece.
    if (piece.empty()) {
      continue;
    }
    bool colon = piece.find(':') != std::string_view::npos;
    if (!ParsesAsIP(TrimSpace(piece)) || colon != v6) {
      return Errorf(v6 ? "invalid IPv6 address: %s" : "invalid IPv4 address: %s",
                    std::string(piece));
    }
  }
  return OkStatus();
}

Result<std::string> SystemHostname() {
  char buf[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so the string ends even if the
  // name is truncated.
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    return Errorf("gethostname: %s", std::string(strerror(errno)));
  }
  return std::string(buf);
}

std::vector<HostInterface> SystemInterfaces() {
  std::vector<HostInterface> out;
  auto info = GetHostInfo();
  if (!info.ok()) {
    // A failure to read host information yields no interfaces rather than an error.
    return out;
  }
  for (const NetworkInfo& n : info->interfaces) {
    out.push_back({n.Name, n.IPv4, n.IPv6});
  }
  return out;
}

// Only hooks the caller left empty are filled, so injected ones take precedence.
void FillEnv(ParseEnv& env) {
  if (!env.getenv) {
    env.getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) {
        return std::nullopt;
      }
      return std::string(v);
    };
  }
  if (!env.hostname) {
    env.hostname = SystemHostname;
  }
  if (!env.interfaces) {
    env.interfaces = SystemInterfaces;
  }
  if (!env.out) {
    env.out = [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stdout);
      std::fflush(stdout);
    };
  }
  if (!env.err) {
    env.err = [](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stderr);
      std::fflush(stderr);
    };
  }
  if (!env.exit) {
    env.exit = [](int code) { std::exit(code); };
  }
}

// The help text wrapped into lines of about 73 characters, each starting with a blank.
std::string WrapHelp(std::string_view descr) {
  std::string out;
  // Each word is emitted with a leading space and counts its length plus one; a word that would
  // push the count past 73 starts a new line. Example: at a count of 70 a 4-letter word gives 74,
  // so a newline comes first. Whitespace-only text yields an empty string.
  size_t line = 0;
  size_t i = 0;
  while (i < descr.size()) {
    while (i < descr.size() && IsASCIISpace(descr[i])) {
      ++i;
    }
    size_t start = i;
    while (i < descr.size() && !IsASCIISpace(descr[i])) {
      ++i;
    }
    if (start == i) {
      break;
    }
    std::string_view word = descr.substr(start, i - start);
    if (word.size() + line > 73) {
      out += "\n";
      line = 0;
    }
    out += " ";
    out += word;
    line += word.size() + 1;
  }
  return out;
}

// Loads the INI file named by -config: from the descriptor a root parent handed over (see
// kConfigFDEnv), else from the path. The descriptor is read once and closed.
Status LoadConfigFile(ini::Reader& reader, const std::string& path, const ParseEnv& env) {
  std::optional<std::string> handed = env.getenv(kConfigFDEnv);
  // Read as a base-10, 32-bit number; a missing or unparsable variable falls back to the path.
  Result<int64_t> fd = handed ? ParseIntText(*handed, 10, 32) : Result<int64_t>(Error(""));
  // Descriptors below 3 are never used, leaving standard input, output and error alone.
  if (!fd.ok() || *fd < 3) {
    return reader.Load(path);
  }
  int in = static_cast<int>(*fd);
  struct stat st;
  // A descriptor that is not a regular file is closed and refused; the path is not tried in its
  // place.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Error("read " + path, Error("not a regular file"));
  }
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      ::close(in);
      return file::PathError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    content.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so reading stops as soon as the content exceeds the cap.
    if (content.size() > file::kConfigFileCap) {
      ::close(in);
      return Error("read " + path,
                   Error("file larger than " + std::to_string(file::kConfigFileCap) + " bytes"));
    }
  }
  ::close(in);
  // The descriptor is closed on every path before this parse or any error return.
  return reader.Parse(content);
}

}  // namespace

bool IsRemovedOption(std::string_view name) {
  for (std::string_view r : kRemoved) {
    if (r == name) {
      return true;
    }
  }
  return false;
}

Status CheckValueText(std::string_view name, std::string_view value) {
  // The view is given length 3 so that the NUL is part of the set; the literal alone would end at
  // it.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return Errorf("invalid value for %s: line breaks and NUL characters are not allowed",
                  std::string(name));
  }
  return OkStatus();
}

// For example "config" gives "CORVANE_HELMIX_CONFIG".
std::string GetEnvName(std::string_view name) { return UpperEnv("CORVANE_HELMIX_", name); }

Options::Options() {
  // The hooks look up router records by name and use them without a null check, so the table must
  // exist first.
  BuildTable();
  AttachRouterHooks();
  AttachOtherHooks();
  hostname_ = SystemHostname;
  out_ = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

const std::vector<Arg*>& Options::List(std::string_view component) const {
  static const std::vector<Arg*> kEmpty;
  auto it = lists_.find(component);
  // An unknown component shares one static empty list.
  return it == lists_.end() ? kEmpty : it->second;
}

Arg* Options::Find(std::string_view component, std::string_view name) const {
  auto c = index_.find(component);
  if (c == index_.end()) {
    return nullptr;
  }
  auto a = c->second.find(name);
  return a == c->second.end() ? nullptr : a->second;
}

void Options::AttachRouterHooks() {
  Arg* log_opt = Find("router", "log");
  // Each validate hook checks the candidate value it is given, or the record's current value when
  // given nullptr, which is how ParseFlags calls it.
  log_opt->validate = [log_opt](const Value* v) -> Status {
    Value cur = v != nullptr ? *v : log_opt->getVal();
    if (!cur.IsOf(OptType::kString)) {
      return Errorf("log: a value of type %s is not a text", cur.TypeName());
    }
    if (!log::ValidLevel(cur.str())) {
      return Errorf("%q is not a valid logging level (%s).", cur.str(),
                    std::string("error,warning,info,debug,quiet"));
    }
    return OkStatus();
  };

  Arg* hb = Find("router", "hb-rate");
  hb->validate = [hb](const Value* v) -> Status {
    Value cur = v != nullptr ? *v : hb->getVal();
    if (!cur.IsOf(OptType::kDuration)) {
      return Errorf("hb-rate: a value of type %s is not a duration", cur.TypeName());
    }
    // The duration must be positive; zero is refused.
    if (cur.integer() <= 0) {
      return Error("heartbeat rate must be larger than 0s");
    }
    return OkStatus();
  };

  // One loop installs both address checks, with v6 captured by value.
  for (bool v6 : {false, true}) {
    Arg* a = Find("router", v6 ? "ipv6" : "ipv4");
    a->validate = [a, v6](const Value* v) -> Status {
      Value cur = v != nullptr ? *v : a->getVal();
      if (!cur.IsOf(OptType::kString)) {
        return Errorf("%s: a value of type %s is not a text", a->Name, cur.TypeName());
      }
      return CheckAddresses(cur.str(), v6);
    };
  }

  Arg* tags = Find("router", "tags");
  tags->validate = [tags](const Value* v) -> Status {
    Value cur = v != nullptr ? *v : tags->getVal();
    if (!cur.IsOf(OptType::kString)) {
      return Errorf("tags: a value of type %s is not a text", cur.TypeName());
    }
    for (std::string_view piece : Split(cur.str(), ',')) {
      if (piece.empty()) {
        continue;
      }
      // Every non-empty comma-separated tag must fully match the shared tag pattern.
      if (!re2::RE2::FullMatch(re2::StringPiece(piece.data(), piece.size()), GetPatterns().Tag)) {
        return Errorf(
            "tag names must start with an alphanumeric character and can only include "
            "alphanumerics and characters: -(dash) _(underscore) %s is not",
            std::string(piece));
      }
    }
    return OkStatus();
  };

  Arg* name = Find("router", "router-name");
  name->validate = [name](const Value* v) -> Status {
    Value cur = v != nullptr ? *v : name->getVal();
    if (!cur.IsOf(OptType::kString)) {
      return Errorf("router-name: a value of type %s is not a text", cur.TypeName());
    }
    // An empty name passes here; the set hook derives one from the hostname later.
    if (!cur.str().empty()) {
      if (Status s = ds::ValidateName(cur.str()); !s.ok()) {
        return Errorf("router name validation failed, %w", s.error());
      }
    }
    return OkStatus();
  };
  // Set hooks run after all validate hooks, so a hostname-derived name skips validate and is
  // sanitized instead; hostname_ is read when the hook runs.
  name->set = [this, name]() -> Status {
    if (!name->GetString().empty()) {
      return OkStatus();
    }
    auto host = hostname_();
    if (!host.ok()) {
      return Errorf("cannot retrieve hostname, try to set the router name manually. error: %w",
                    host.error());
    }
    std::string sanitized = ds::SanitizeName(*host);
    if (sanitized.empty()) {
      return Errorf(
          "cannot derive a valid router name from hostname %q, try to set the router name "
          "manually",
          *host);
    }
    // Warns only when sanitizing changed the hostname.
    if (sanitized != *host) {
      log::Warning("hostname %q is not a valid router name, using sanitized name %q instead", *host,
                   sanitized);
    }
    name->setVal(Value::String(sanitized));
    return OkStatus();
  };

  Arg* ns = Find("router", "ns");
  ns->set = [this, ns]() -> Status {
    if (!ns->GetString().empty()) {
      return OkStatus();
    }
    auto host = hostname_();
    if (!host.ok()) {
      return Errorf("name Server required, tried to use hostname but failed, %w", host.error());
    }
    // Unlike router-name, the hostname is used here as returned, unsanitized.
    ns->setVal(Value::String(*host));
    return OkStatus();
  };

  Arg* master = Find("router", "soa-master-ns");
  // Takes whatever ns holds when this hook runs; set hooks run in list order.
  master->set = [ns, master]() -> Status {
    if (master->GetString().empty()) {
      master->setVal(Value::String(ns->GetString()));
    }
    return OkStatus();
  };
}

std::pair<std::string, std::string> Options::LegacyEnv(std::string_view name,
                                                       std::string_view component,
                                                       const ParseEnv& env) const {
  const auto& legacy = LegacyFlags(component);
  // std::map keeps the former names sorted as text.
  for (const auto& [old, flag] : legacy) {
    // When several former names map to one current name, the first in text order whose variable is
    // set and non-empty wins; values are not merged here, unlike RewriteArgs.
    if (flag.Now != name) {
      continue;
    }
    std::string env_name = UpperEnv("CORVANE_UI_SERVER_", old);
    auto v = env.getenv(env_name);
    if (!v || v->empty()) {
      continue;
    }
    std::string value = *v;
    if (flag.Invert) {
      // Any value other than "true", ignoring case, becomes "true"; for example "no" turns into
      // "true".
      value = ToLowerASCII(value) == "true" ? "false" : "true";
    }
    return {value, env_name};
  }
  // An empty pair means no former variable was found.
  return {"", ""};
}

std::vector<std::string> Options::RewriteArgs(const std::vector<std::string>& args,
                                              const std::set<std::string>& registered,
                                              std::string_view component,
                                              const ParseEnv& env) const {
  // Registered names pass through unchanged, unknown names pass through so that FlagSet reports
  // them, and former names are consumed here and re-emitted under the current name at the end.
  const auto& legacy = LegacyFlags(component);
  std::vector<std::string> out;
  std::set<std::string> given;
  std::map<std::string, std::vector<std::string>> collected;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      out.push_back(a);
      continue;
    }
    // Any number of leading dashes is stripped, so "---x=1" gives "x=1".
    std::string rest = a.substr(
        a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
    std::string name = rest;
    std::optional<std::string> value;
    if (auto eq = rest.find('='); eq != std::string::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
    }
    if (registered.count(name) != 0) {
      out.push_back(a);
      given.insert(name);
      continue;
    }
    auto lf = legacy.find(name);
    bool removed = IsRemovedOption(name);
    if (!removed && lf == legacy.end()) {
      out.push_back(a);
      continue;
    }
    // Without an inline value, the next argument is taken as the value when it is empty or doesn't
    // start with "-".
    if (!value && i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
      value = args[++i];
    }
    if (removed || lf->second.Now.empty()) {
      env.out(
          Sprintf("WARNING: The flag %q has been DEPRECATED and is no longer used.\n", "-" + name));
      continue;
    }
    const LegacyFlag& flag = lf->second;
    std::string now(flag.Now);
    env.out(
        Sprintf("WARNING: The flag %q has been renamed to %q, please update your "
                "configuration.\n",
                "-" + name, "-" + now));
    // A bare former flag counts as "true".
    std::string v = value.value_or("true");
    if (flag.Invert) {
      // Inverted: bare or "true" becomes "false", anything else "true"; so "-no-tls" becomes
      // "-secure-cookies=false".
      v = (value && ToLowerASCII(*value) == "true") || !value ? "false" : "true";
    }
    // Merged values keep argument order: "-csrf-trusted-origins a -cors-allowed-origins b" gives
    // "-trusted-origins=a,b"; without merging the last one wins.
    if (flag.Merge) {
      collected[now].push_back(v);
    } else {
      collected[now] = {v};
    }
  }
  for (const auto& [now, values] : collected) {
    // The current name given directly wins over any former equivalent.
    if (given.count(now) != 0) {
      env.out(Sprintf("WARNING: %q was also given, the deprecated equivalent was ignored.\n",
                      "-" + now));
      continue;
    }
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      joined += (i == 0 ? "" : ",") + values[i];
    }
    // Appended after all kept arguments, in order of the current name.
    out.push_back(Sprintf("-%s=%s", now, joined));
  }
  return out;
}

Status Options::ParseFlags(std::string_view component, const std::vector<std::string>& args,
                           ParseEnv env) {
  // env is a copy, so filling its hooks never changes the caller's.
  FillEnv(env);
  // The child of a root start parses what its parent parsed: the parent gave the warnings.
  auto marker = env.getenv(kWarnedByParentEnv);
  // Only the exact text "true" counts.
  const bool warned_by_parent = marker && *marker == "true";
  if (warned_by_parent) {
    // Both sinks are wrapped to drop lines starting with "WARNING: ", which covers the buffered
    // warnings and the usage output alike.
    for (std::function<void(std::string_view)>* sink : {&env.out, &env.err}) {
      *sink = [next = std::move(*sink)](std::string_view s) {
        if (!s.starts_with("WARNING: ")) {
          next(s);
        }
      };
    }
  }
  // The router set hooks read hostname_, so it must be replaced before they run.
  hostname_ = env.hostname;
  out_ = env.out;
  const std::vector<Arg*>& list = List(component);
  for (Arg* a : list) {
    a->Reset();
  }

  // Values found on the host.
  if (component == "router") {
    auto host = env.hostname();
    // A failed hostname lookup is recorded as an empty detected value.
    Find(component, "router-name")->addDetected(host.ok() ? *host : std::string());
    for (const HostInterface& i : env.interfaces()) {
      if (!i.ipv4.empty()) {
        Find(component, "ipv4")->addDetected(i.ipv4);
      }
      if (!i.ipv6.empty()) {
        Find(component, "ipv6")->addDetected(i.ipv6);
      }
    }
  }

  if (component == "agent") {
    auto host = env.hostname();
    Find(component, "agent-name")->addDetected(host.ok() ? *host : std::string());
    for (const HostInterface& i : env.interfaces()) {
      Find(component, "util-nics")->addDetected(i.name);
      if (!i.ipv4.empty()) {
        Find(component, "ipv4")->addDetected(i.ipv4);
      }
      if (!i.ipv6.empty()) {
        Find(component, "ipv6")->addDetected(i.ipv6);
      }
    }
  }

  // Registration with the command-line parser.
  const auto cdef_it = componentDefaults_.find(component);
  // A component-specific default takes precedence over the record's own Default.
  auto default_of = [&](const Arg& a) -> const Value& {
    if (cdef_it != componentDefaults_.end()) {
      auto d = cdef_it->second.find(a.Name);
      if (d != cdef_it->second.end()) {
        return d->second;
      }
    }
    return a.Default;
  };
  FlagSet flags;
  std::map<std::string, Arg*> call_index;
  for (Arg* a : list) {
    call_index[a->Name] = a;
    // A name listed twice registers once, while call_index keeps the last record of that name.
    if (flags.Has(a->Name)) {
      continue;
    }
    // Wrapped from the help as written, so a second parse (tests) gives the same text.
    std::string wrapped = WrapHelp(a->shortDescr);
    // The environment hint is added unless the help already carries one.
    if (wrapped.find("[ENV:") == std::string::npos) {
      wrapped += Sprintf("\n [ENV: %v]", GetEnvName(a->Name));
    }
    a->Descr = wrapped;
    flags.Add(a->Name, a->type(), default_of(*a), a->Descr);
  }
  std::vector<std::string> names = flags.Names();
  std::set<std::string> registered(names.begin(), names.end());

  // The command line.
  ParseWarnings warnings(env);
  ParseEnv collecting = env;
  // Rename and deprecation warnings from RewriteArgs go into the buffer instead of straight out.
  collecting.out = [&warnings](std::string_view line) { warnings.Line(line); };
  std::vector<std::string> rewritten = RewriteArgs(args, registered, component, collecting);
  FlagSet::ParseResult pr = flags.Parse(rewritten);
  // Help exits with 0 and an error with 2, both printing usage to standard error; the return
  // covers an injected exit that comes back.
  if (pr.outcome != FlagSet::Outcome::kOk) {
    warnings.Flush(false);
    int code = 0;
    if (pr.outcome == FlagSet::Outcome::kError) {
      env.err(pr.message + "\n");
      code = 2;
    }
    env.err(flags.Usage(env.program));
    env.exit(code);
    return Errorf("exit status %d", code);
  }

  // The INI file is named on the command line, else by its environment variable (as -h says);
  // its own key in the file names nothing.
  std::optional<ini::Reader> reader;
  std::string config_path = flags.Has("config") ? flags.Get("config").str() : std::string();
  // When the config flag was not given, only its environment variable names the file, never the
  // flag's default.
  if (flags.Has("config") && !flags.Given("config")) {
    auto named = env.getenv(GetEnvName("config"));
    config_path = named ? *named : std::string();
  }
  if (!config_path.empty()) {
    reader.emplace();
    // A load failure is only a warning; parsing continues without a file.
    if (Status s = LoadConfigFile(*reader, config_path, env); !s.ok()) {
      if (!warned_by_parent) {
        warnings.Log(s.error().Text());
      }
      reader.reset();
    }
  }

  for (const std::string& n : flags.GivenNames()) {
    if (auto it = call_index.find(n); it != call_index.end()) {
      it->second->setFrom(kFromArgument);
    }
  }
  // For each flag not given, precedence rises from default, to the component section, to the
  // global section, to the current environment variable; a former variable is used only when the
  // current one is unset or empty.
  for (const std::string& n : names) {
    auto it = call_index.find(n);
    if (it == call_index.end() || flags.Given(n)) {
      continue;
    }
    Arg* a = it->second;
    std::string from = kFromDefault;
    std::string text = flags.DefValue(n);
    if (reader) {
      for (std::string_view section : {component, std::string_view("global")}) {
        auto item = reader->GetItem(section, n);
        // An empty value in the file is ignored.
        if (item.ok() && !item->Value.empty()) {
          text = item->Value;
          from = kFromFile;
        }
      }
    }
    auto ev = env.getenv(GetEnvName(n));
    if (ev && !ev->empty()) {
      text = *ev;
      from = kFromEnvironment;
    } else {
      auto [lv, lname] = LegacyEnv(n, component, env);
      if (!lv.empty()) {
        warnings.Line(
            Sprintf("WARNING: The environment variable %q has been renamed to %q, please "
                    "update your configuration.\n",
                    lname, GetEnvName(n)));
        text = lv;
        from = kFromEnvironment;
      }
    }
    // Text from any of these sources with a line break or NUL aborts the whole parse.
    if (Status s = CheckValueText(n, text); !s.ok()) {
      return s;
    }
    // The source is recorded even if the value then fails to parse.
    a->setFrom(from);
    if (Status s = flags.Set(n, text); !s.ok()) {
      // The option keeps the zero value of its type; say so instead of failing silently.
      warnings.Line(Sprintf("WARNING: invalid value %q for option %q from %s (%v), using %q\n",
                            text, n, from, s.error().Text(), flags.Get(n).Text()));
    }
  }

  // Values into the records; refuse missing ones.
  for (Arg* a : list) {
    if (!flags.Has(a->Name)) {
      continue;
    }
    const Value& v = flags.Get(a->Name);
    if (v.IsOf(OptType::kString)) {
      // Command-line values were not checked earlier, so every string is checked here.
      if (Status s = CheckValueText(a->Name, v.str()); !s.ok()) {
        return s;
      }
    }
    a->setVal(v);
    const Value& def = default_of(*a);
    // Missing means no value at all, or an empty string unless the option allows empty or its
    // default is itself an empty string.
    bool missing =
        !v.has_value() || (v.IsOf(OptType::kString) && v.str().empty() && !a->allowEmpty &&
                           !(def.IsOf(OptType::kString) && def.str().empty()));
    if (missing) {
      return Errorf("Missing parameter: %v (%v)", a->Name, v.has_value() ? v.Text() : "");
    }
  }

  // All validate hooks run before any set hook; the first failure ends the parse.
  for (Arg* a : list) {
    if (a->validate) {
      if (Status s = a->validate(nullptr); !s.ok()) {
        return s;
      }
    }
  }
  for (Arg* a : list) {
    if (a->set) {
      if (Status s = a->set(); !s.ok()) {
        return s;
      }
    }
  }
  for (Arg* a : list) {
    // Snapshots each value and its source after every hook has run.
    a->setOriginal(a->getVal(), a->getFrom());
  }
  // From any source: the start-up ends after this call whenever the option is on.
  if (const Arg* g = Find(component, "generate-config"); g != nullptr && g->GetBool()) {
    // Warnings go to standard error first so standard output receives the configuration alone.
    warnings.Flush(true);
    env.out(PrintConfig(list, component));
  }
  return OkStatus();
}

// Renders one INI section for the component; skipped records are left out, and an option without a
// value shows its component default or else its own default, under its unwrapped help.
std::string Options::PrintConfig(const std::vector<Arg*>& list, std::string_view component) const {
  std::string out =
      "# Arguments that supports override via API will have highest precedence,\n"
      "# then arguments given to the binary followed by environment variables and last from "
      "the configuration file.\n";
  out += Sprintf("[%s]\n", std::string(component));
  const auto cdef_it = componentDefaults_.find(component);
  for (const Arg* a : list) {
    if (a->skip) {
      continue;
    }
    Value v = a->getVal();
    if (!v.has_value()) {
      v = a->Default;
      if (cdef_it != componentDefaults_.end()) {
        if (auto d = cdef_it->second.find(a->Name); d != cdef_it->second.end()) {
          v = d->second;
        }
      }
    }
    out += "# " + a->shortDescr + "\n" + a->Name + " = " + v.Text() + "\n\n";
  }
  return out;
}

void Options::SetValForFlag(std::string_view name, const Value& value, std::string from,
                            std::string_view component, int64_t config_set_id) {
  Arg* a = Find(component, name);
  // Unknown names and empty values are ignored without any error.
  if (a == nullptr || !value.has_value()) {
    return;
  }
  a->setVal(value);
  a->setFrom(std::move(from));
  a->setConfigSetID(config_set_id);
}

Options& Global() {
  // Built on first call and never destroyed, so it stays usable during static destruction.
  static Options* options = new Options();
  return *options;
}

}  // namespace helmix::args
