// The check and fill hooks of the other components' options.
#include "pkg/args/other.h"

#include <arpa/inet.h>

#include <set>

#include "pkg/args/options.h"
#include "pkg/ds/names.h"
#include "pkg/helpers/clientip.h"
#include "pkg/helpers/encodings.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"

namespace helmix::args {

namespace {

// The value a hook checks: the given one, or the record's current value.
Value Checked(const Arg& a, const Value* v) { return v != nullptr ? *v : a.getVal(); }

// True when the record has no value, or still holds its default from the source "default".
bool Untouched(const Arg& a) {
  // Only the source "default" counts as untouched, so a value given explicitly that happens to
  // equal the default still counts as set, and the fill hooks below leave it alone.
  Value v = a.getVal();
  return !v.has_value() || (v == a.Default && a.getFrom() == kFromDefault);
}

// A URL as the parser of the other components would refuse it: control characters, blanks
// in the host part, or a "%" that does not start an escape.
Status CheckURL(std::string_view url) {
  // Checks byte by byte: any byte below 0x20, or 0x7f, fails at once, even inside an escape.
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) {
      return Errorf("parse %q: net/url: invalid control character in URL", std::string(url));
    }
    if (c == '%') {
      // A "%" needs two hex digits after it. For "a%2" the "%" is at 1 and 1+2 reaches the size 3,
      // so the text is refused and the error quotes "%2". "a%20" passes.
      if (i + 2 >= url.size() || !IsHexDigit(url[i + 1]) || !IsHexDigit(url[i + 2])) {
        return Errorf("parse %q: invalid URL escape %q", std::string(url),
                      std::string(url.substr(i, 3)));
      }
    }
  }
  return OkStatus();
}

}  // namespace

// Copies the text so inet_pton gets a NUL-terminated string. The 16-byte buffer holds an IPv6
// address. Surrounding blanks or brackets make both parses fail.
bool ParsesAsIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Splits on commas, trims each piece and skips blank ones, so "" or " , " gives an empty list and
// no error. The order of the text is kept. "3, 7,3" fails on the second 3.
Result<std::vector<int64_t>> ParseCertificateIDs(std::string_view text) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (std::string_view piece : Split(text, ',')) {
    std::string_view p = TrimSpace(piece);
    if (p.empty()) {
      continue;
    }
    // Any parse failure is reported with the trimmed piece rather than the parser's own error.
    auto id = ParseIntText(p, 10, 64);
    if (!id.ok()) {
      return Errorf("%q is not a valid certificate ID", std::string(p));
    }
    // Zero and negative IDs are refused.
    if (*id <= 0) {
      return Errorf("certificate ID must be a positive number, got %d", *id);
    }
    // The insert reports false when the ID is already in the set.
    if (!seen.insert(*id).second) {
      return Errorf("certificate ID %d is listed more than once", *id);
    }
    out.push_back(*id);
  }
  return out;
}

// Lower-cases and trims the text. When SplitHostPort accepts it, only the host part is kept. Then
// at most one leading "[", one trailing "]" and one trailing "." are removed, so "
// Docs.Example.ORG. " becomes "docs.example.org".
std::string normalizeSSOHost(std::string_view text) {
  std::string h = ToLowerASCII(TrimSpace(text));
  std::string_view host;
  std::string_view port;
  if (SplitHostPort(h, &host, &port)) {
    h = std::string(host);
  }
  if (!h.empty() && h.front() == '[') {
    h.erase(0, 1);
  }
  if (!h.empty() && h.back() == ']') {
    h.pop_back();
  }
  if (!h.empty() && h.back() == '.') {
    h.pop_back();
  }
  return h;
}

// Each comma-separated piece is split at its first "=", so the organization may itself contain
// "=". A piece with no "=" or with an empty side is refused. Hosts are normalized first, so
// "a.example=X, A.EXAMPLE.=Y" fails as a duplicate.
Result<std::map<std::string, std::string>> ParseSSOOrgHosts(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view piece : Split(text, ',')) {
    std::string_view p = TrimSpace(piece);
    if (p.empty()) {
      continue;
    }
    size_t eq = p.find('=');
    std::string host = eq == std::string_view::npos ? "" : normalizeSSOHost(p.substr(0, eq));
    std::string org = eq == std::string_view::npos ? "" : std::string(TrimSpace(p.substr(eq + 1)));
    if (host.empty() || org.empty()) {
      return Errorf("%q is not a valid host=organization mapping", std::string(p));
    }
    if (!out.emplace(host, org).second) {
      return Errorf("host %q is mapped more than once", host);
    }
  }
  return out;
}

// Each validate hook takes a candidate value, or null to check the record's current value. The set
// hooks rewrite records in place. Every Find result here is used without a null check, so the
// records must already exist.
void Options::AttachOtherHooks() {
  Arg* base_url = Find("agent", "base-url");
  base_url->validate = [base_url](const Value* v) -> Status {
    std::string s = Checked(*base_url, v).str();
    if (s.empty()) {
      return OkStatus();
    }
    if (s.find("//") == std::string::npos) {
      return Error("baseURL must start with a scheme");
    }
    if (Status st = CheckURL(s); !st.ok()) {
      return Errorf("not a valid BaseURL, %w", st.error());
    }
    return OkStatus();
  };

  Arg* cname = Find("agent", "cname");
  cname->validate = [cname](const Value* v) -> Status {
    std::string s = Checked(*cname, v).str();
    if (!s.empty() && ParsesAsIP(TrimSpace(s))) {
      return Error("invalid CNAME, it cannot be a IP address");
    }
    return OkStatus();
  };

  Arg* agent_name = Find("agent", "agent-name");
  agent_name->validate = [agent_name](const Value* v) -> Status {
    std::string s = Checked(*agent_name, v).str();
    if (!s.empty()) {
      if (Status st = ds::ValidateName(s); !st.ok()) {
        return Errorf("agent name validation failed, %w", st.error());
      }
    }
    return OkStatus();
  };
  // Fills an empty agent name from the host name source, which ParseFlags sets, so this hook needs
  // ParseFlags to have run. The host name is sanitized. The warning appears only when sanitizing
  // changed it, and a name that sanitizes to nothing is an error.
  agent_name->set = [this, agent_name]() -> Status {
    if (!agent_name->GetString().empty()) {
      return OkStatus();
    }
    auto host = hostname_();
    if (!host.ok()) {
      return Errorf("cannot retrieve hostname, try to set the agent name manually. error: %w",
                    host.error());
    }
    std::string sanitized = ds::SanitizeName(*host);
    if (sanitized.empty()) {
      return Errorf(
          "cannot derive a valid agent name from hostname %q, try to set the agent name manually",
          *host);
    }
    if (sanitized != *host) {
      log::Warning("hostname %q is not a valid agent name, using sanitized name %q instead", *host,
                   sanitized);
    }
    agent_name->setVal(Value::String(sanitized));
    return OkStatus();
  };

  Arg* chost = Find("agent", "corvane-host");
  Arg* cport = Find("agent", "corvane-port");
  Arg* ihost = Find("agent", "corvane-invalidation-host");
  Arg* iport = Find("agent", "corvane-invalidation-port");
  Arg* ahost = Find("agent", "corvane-admin-host");
  chost->validate = [chost](const Value* v) -> Status {
    std::string s = Checked(*chost, v).str();
    if (!ValidateHostPort(s).valid) {
      return Errorf("%v is not a valid corvane host and port", s);
    }
    return OkStatus();
  };
  // Splits host and port. For "cdn.example:8443" with corvane-port untouched, the port becomes
  // 8443 and the host "cdn.example". The invalidation and admin hosts copy that host only while
  // they are untouched.
  chost->set = [chost, cport, ihost, ahost]() -> Status {
    std::string s = chost->GetString();
    HostPort hp = ValidateHostPort(s);
    if (!hp.valid) {
      return Errorf("%v is not a valid corvane host and port", s);
    }
    if (hp.port > 0 && Untouched(*cport)) {
      cport->setVal(Value::Int(hp.port));
    }
    chost->setVal(Value::String(hp.host));
    for (Arg* a : {ihost, ahost}) {
      if (Untouched(*a)) {
        a->setVal(Value::String(hp.host));
      }
    }
    return OkStatus();
  };
  for (Arg* port : {cport, iport}) {
    port->validate = [port](const Value* v) -> Status {
      Value cur = Checked(*port, v);
      // The cast to an unsigned type makes negatives huge, so one comparison refuses them too: -1
      // becomes 2^64-1.
      if (static_cast<uint64_t>(cur.integer()) >= 65536) {
        return Error("port number must be larger than 0 and less than 65535");
      }
      return OkStatus();
    };
  }
  // The invalidation port follows corvane-port only while it is untouched.
  cport->set = [cport, iport]() -> Status {
    if (Untouched(*iport)) {
      iport->setVal(Value::Int(cport->GetInt()));
    }
    return OkStatus();
  };
  ihost->validate = [ihost](const Value* v) -> Status {
    std::string s = Checked(*ihost, v).str();
    if (!s.empty() && !ValidateHostPort(s).valid) {
      return Errorf("%v is not a valid invalidation host and port", s);
    }
    return OkStatus();
  };
  ihost->set = [ihost, iport, cport]() -> Status {
    std::string s = ihost->GetString();
    if (s.empty()) {
      return OkStatus();
    }
    HostPort hp = ValidateHostPort(s);
    if (!hp.valid) {
      return Errorf("%v is not a valid invalidation host and port", s);
    }
    // The port from the invalidation host replaces the invalidation port when that port is
    // untouched, or when it still equals corvane-port, as it does after the copy above.
    if (hp.port > 0 && (Untouched(*iport) || iport->GetInt() == cport->GetInt())) {
      iport->setVal(Value::Int(hp.port));
    }
    ihost->setVal(Value::String(hp.host));
    return OkStatus();
  };

  Arg* key_age = Find("quorvex", "max-key-age");
  key_age->validate = [key_age](const Value* v) -> Status {
    Value cur = Checked(*key_age, v);
    if (!cur.IsOf(OptType::kDuration)) {
      return Errorf("%s: expected a value of type time.Duration, got %s", key_age->Name,
                    cur.TypeName());
    }
    // The duration's integer is compared in nanoseconds: 3600 × 10^9 is one hour.
    if (cur.integer() < int64_t{3600} * 1000000000) {
      return Error("max-key-age must be at least one hour");
    }
    return OkStatus();
  };

  Arg* ext_host = Find("api-gw", "external-host");
  Arg* ext_port = Find("api-gw", "external-port");
  Arg* http_host = Find("api-gw", "http-host");
  Arg* http_port = Find("api-gw", "http-port");
  // Unlike Untouched, this compares by value only, so an external host explicitly set to the
  // default still falls back to http-host. The port hook below works the same way.
  ext_host->set = [ext_host, http_host]() -> Status {
    if (ext_host->getVal() == ext_host->Default) {
      ext_host->setVal(Value::String(http_host->GetString()));
    }
    return OkStatus();
  };
  ext_port->set = [ext_port, http_port]() -> Status {
    if (ext_port->getVal() == ext_port->Default) {
      ext_port->setVal(Value::Int(http_port->GetInt()));
    }
    return OkStatus();
  };

  // Only validated here; the option's value stays as text.
  Arg* certs = Find("ui-server", "certificates");
  certs->validate = [certs](const Value* v) -> Status {
    auto ids = ParseCertificateIDs(Checked(*certs, v).str());
    return ids.ok() ? OkStatus() : Status(ids.error());
  };
  Arg* sso = Find("ui-server", "sso-org-hosts");
  sso->validate = [sso](const Value* v) -> Status {
    auto m = ParseSSOOrgHosts(Checked(*sso, v).str());
    return m.ok() ? OkStatus() : Status(m.error());
  };

  // -csp and -x-frame-options once took true/false; those values still work, with a warning.
  struct Legacy {
    Arg* arg;
    const char* on;
    const char* off;
  };
  for (Legacy l : {Legacy{Find("ui-server", "csp"),
                          "WARNING: %q as a value of -csp is deprecated, -csp now takes the policy "
                          "itself.\n",
                          "WARNING: %q as a value of -csp is deprecated, use an empty value to "
                          "disable the header.\n"},
                   Legacy{Find("ui-server", "x-frame-options"),
                          "WARNING: %q as a value of -x-frame-options is deprecated, "
                          "-x-frame-options now takes the header value itself.\n",
                          "WARNING: %q as a value of -x-frame-options is deprecated, use an empty "
                          "value to disable the header.\n"}}) {
    // "true" in any case restores the record's default with a warning, and "false" empties the
    // value, which disables the header. Any other text is kept as given. The warnings go to out_,
    // which ParseFlags sets.
    l.arg->set = [this, l]() -> Status {
      std::string s = l.arg->GetString();
      std::string lower = ToLowerASCII(s);
      if (lower == "true") {
        out_(Sprintf(l.on, s));
        l.arg->setVal(l.arg->Default);
      } else if (lower == "false") {
        out_(Sprintf(l.off, s));
        l.arg->setVal(Value::String(""));
      }
      return OkStatus();
    };
  }
  Arg* xfo = Find("ui-server", "x-frame-options");
  // "true" and "false" must pass this check so that the set hook above can translate them. The
  // match ignores case, so "DENY" passes and is kept unchanged.
  xfo->validate = [xfo](const Value* v) -> Status {
    std::string s = Checked(*xfo, v).str();
    std::string lower = ToLowerASCII(s);
    if (lower != "" && lower != "deny" && lower != "sameorigin" && lower != "true" &&
        lower != "false") {
      return Errorf("%q is not a valid %s, use deny, sameorigin or an empty value", s, xfo->Name);
    }
    return OkStatus();
  };
}

}  // namespace helmix::args
