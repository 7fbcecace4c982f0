#include "src/router/frontend/httprouter.h"

#include <algorithm>
#include <array>
#include <memory>

#include "pkg/args/args.h"
#include "pkg/ds/reports.h"
#include "pkg/headersan/headersan.h"
#include "pkg/helpers/clientip.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/urlquery.h"
#include "pkg/log/log.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/urltemplate.h"
#include "src/router/frontend/requestlog.h"

namespace helmix::reqrouter {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kNoStore = "no-store";

// What a host's byte is once lower-cased: 0 no byte of a name, 1 a letter, digit or underscore,
// 2 '-', 3 '.'.
constexpr std::array<uint8_t, 256> kNameByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; c++) {
    t[c] = 1;
  }
  for (int c = '0'; c <= '9'; c++) {
    t[c] = 1;
  }
  t['_'] = 1;
  t['-'] = 2;
  t['.'] = 3;
  return t;
}();

// `h` lower-cased into `out`, and whether that is an LDH name: at most 253 bytes, labels of 1 to
// 63 letters, digits, underscores and hyphens, no hyphen at a label's either end. One pass.
bool LowerLdhInto(std::string_view h, std::string& out) {
  out.resize(h.size());
  char* o = out.data();
  bool bad = h.empty() || h.size() > 253;
  std::size_t label = 0;
  char prev = '.';
  for (std::size_t i = 0; i < h.size(); i++) {
    char c = ToLowerASCII(h[i]);
    o[i] = c;
    switch (kNameByte[static_cast<unsigned char>(c)]) {
      case 1:
        bad |= ++label > 63;
        break;
      case 2:
        bad |= label == 0;
        bad |= ++label > 63;
        break;
      case 3:
        bad |= label == 0 || prev == '-';
        label = 0;
        break;
      default:
        bad = true;
    }
    prev = c;
  }
  return !bad && label > 0 && prev != '-';
}

// The peer's address text into `out`; IPv4 without the C library's printf-based formatting.
void PeerText(const httpserver::Request& req, std::string& out) {
  const auto& a = req.PeerAddress();
  if (a.is_unspecified() && req.PeerPort() == 0) {
    out.assign("0.0.0.0");
    return;
  }
  boost::asio::ip::address u = httpserver::Unmapped(a);
  if (u.is_v4()) {
    char buf[15];
    out.assign(buf, FormatIPv4(u.to_v4().to_bytes().data(), buf));
    return;
  }
  out.assign(u.to_string());
}

bool ParsesAsIP(std::string_view text) {
  IPAddr a;
  return IPAddr::Parse(text, &a);
}

void SetPlainText(httpserver::Response& w) {
  w.SetHeader("Content-Type", kTextPlain);
  w.SetHeader("X-Content-Type-Options", "nosniff");
}

// A debug header from data that was not checked at deployment: written when it passes the
// header check (control characters cleaned), dropped otherwise.
void SetChecked(httpserver::Response& w, std::string_view name, std::string_view value) {
  std::string v(value);
  HeaderFault f = CleanHeader(name, &v);
  if (f == HeaderFault::kNone || f == HeaderFault::kCleaned) {
    w.SetHeader(name, v);
  }
}

// What the selection reads of the request: views into it, in `v` (its room is reused).
void ViewOf(const httpserver::Request& rq, HTTPRequestView& v) {
  v.Method = rq.Method();
  v.RequestURI = rq.RawTarget();  // as written in the request line
  v.Headers.clear();
  for (const auto& f : rq.Fields()) {
    v.Headers.emplace_back(f.name, f.value);
  }
}

}  // namespace

std::string_view stripHostPort(std::string_view host) {
  std::string_view h, port;
  if (SplitHostPort(host, &h, &port)) {
    return h;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

void NormalizeHostInto(std::string_view text, bool has_port, RequestHost& out) {
  // Without a colon or a bracket there is no port to strip (the common case, passed over).
  bool plain = !text.empty() && text.front() != '[' && text.find(':') == std::string_view::npos;
  std::string_view h = has_port && !plain ? stripHostPort(text) : text;
  if (!h.empty() && h.back() == '.') {
    h.remove_suffix(1);
  }
  std::string& lower = out.host;
  IPAddr a;
  out.valid = LowerLdhInto(h, lower) || (IPAddr::Parse(lower, &a) && !a.zoned);
  if (!out.valid) {
    lower.clear();
  }
}

RequestHost NormalizeHost(std::string_view text, bool has_port) {
  RequestHost out;
  NormalizeHostInto(text, has_port, out);
  return out;
}

// One request while it is answered: what the answer and the log line need beyond the exchange.
// An answer made at once uses its thread's Req again and again (the texts keep their room) and
// reads the table, the rule and the endpoints' snapshots inside its read section without
// reference counts; a deferred answer owns a copy that holds its rule.
struct HTTPRouter::Req {
  std::string peer;
  RequestHost host;
  RequestHost sni;
  std::string clientIP;
  std::string location;
  std::shared_ptr<const Routing> table;          // only for hosts that cannot lend the table
  const std::shared_ptr<Rule>* entry = nullptr;  // the table's entry of the rule
  std::shared_ptr<Rule> held;                    // a deferred answer's own reference
  Rule* rule = nullptr;
  HTTPRequestView view;  // what the selection reads of the request
  // Drops what refers to the table; the texts keep their room.
  void Release() {
    table.reset();
    entry = nullptr;
    held.reset();
    rule = nullptr;
  }
};

HTTPOptions HTTPOptions::FromArgs() {
  HTTPOptions o;
  o.routerName = args::GetRouterName();
  o.requestLog = args::GetRouterRequestLog();
  return o;
}

HTTPRouter::HTTPRouter(FrontEndHost& host, HTTPOptions opts)
    : host_(host), opts_(std::make_unique<const HTTPOptions>(std::move(opts))) {}

void HTTPRouter::SetOptions(HTTPOptions opts) {
  opts_.Store(std::make_unique<const HTTPOptions>(std::move(opts)));
}

void HTTPRouter::Handle(httpserver::Exchange& ex) {
  const httpserver::Request& rq = ex.Req();
  httpserver::Response& w = ex.Res();
  rcu::ReadSection section;
  const HTTPOptions& opts = *opts_.Load();
  thread_local Req scratch;
  Req& r = scratch;
  struct ReleaseAtEnd {
    Req& r;
    ~ReleaseAtEnd() { r.Release(); }
  } release{r};
  PeerText(rq, r.peer);
  // The host of an absolute-form target, else of the Host field.
  std::string_view raw_host = rq.Host();
  const bool log = opts.requestLog;
  auto log_http = [&](std::string_view location) {
    return LogHTTP{rq.Method(), raw_host, rq.Target(),
                   rq.Header("user-agent").value_or(std::string_view()), location};
  };
  routerstats::Stats& stats = host_.Counters();

  NormalizeHostInto(raw_host, true, r.host);

  if (rq.TLS() && !rq.ServerName().empty()) {
    const RequestHost& sni = r.sni;
    NormalizeHostInto(rq.ServerName(), false, r.sni);
    if (!sni.valid || !r.host.valid || sni.host != r.host.host) {
      w.SetStatus(421);
      w.SetHeader("Cache-Control", kNoStore);
      if (log) {
        LogHTTP h = log_http("");
        RequestLog(nullptr, "SNI/Host mismatch", r.peer, "", &h);
      }
      stats.Incr(0, 0, routerstats::Router_HTTPBadFQDN);
      stats.Incr(0, 0, routerstats::Router_ReqFail);
      return;
    }
  }
  const Routing* table = host_.currentInSection(r.table);
  if (table != nullptr && r.host.valid) {
    if (auto it = table->rules.find(r.host.host); it != table->rules.end()) {
      r.entry = &it->second;
    } else {
      r.entry = wildcardRuleEntry(table->wildcardRules, r.host.host);
    }
    r.rule = r.entry != nullptr ? r.entry->get() : nullptr;
  }
  if (r.rule == nullptr || !r.rule->RoutingRules.HTTP) {
    w.SetStatus(404);
    SetPlainText(w);
    std::string& body = w.Body();
    body = "FQDN ";
    body += r.host.host;
    body += " not known.\n";
    if (log) {
      LogHTTP h = log_http("");
      RequestLog(nullptr, "FQDN " + r.host.host + " not known", r.peer, "", &h);
    }
    stats.Incr(0, 0, routerstats::Router_HTTPBadFQDN);
    stats.Incr(r.rule ? r.rule->DomainID : 0, 0, routerstats::Router_ReqFail);
    return;
  }

  clientAddress(rq, r.peer, r.clientIP);
  ViewOf(rq, r.view);
  if (SelectionMayCallPlugin(*r.rule)) {
    // A plugin answers in its own time: the answer is deferred and made when the selection
    // ends, which no thread waits for. The plugin calls end by the answer's deadline and are
    // cancelled when the client leaves.
    auto owned = std::make_shared<Req>(r);
    owned->held = *r.entry;  // the rule outlives this read section
    owned->table = nullptr;
    auto rsp = std::make_shared<httpserver::Responder>(ex.Defer());
    SelectionContext ctx{ex.AnswerDeadline(), std::make_shared<CancelToken>(), log};
    ex.OnClientGone([cancel = ctx.cancel] { cancel->Cancel(); });
    FindEndpointAsync(owned->clientIP, "HTTP", *owned->rule, host_.Engine(), false, &owned->view, 1,
                      std::move(ctx), [this, &ex, owned, rsp](MetaEndpoint&& sel) {
                        // The options as they are when the answer is made.
                        rcu::ReadSection section;
                        route(ex, *owned, sel, *opts_.Load());
                        rsp->Send();
                      });
    return;
  }
  SelectionContext ctx;
  ctx.requestLog = log;
  MetaEndpoint sel =
      FindEndpoint(r.clientIP, "HTTP", *r.rule, host_.Engine(), false, &r.view, 1, std::move(ctx));
  route(ex, r, sel, opts);
}

void HTTPRouter::clientAddress(const httpserver::Request& rq, const std::string& peer,
                               std::string& out) const {
  const TrustedProxies& trusted = host_.TrustedProxyList();
  if (!trusted.empty()) {
    thread_local std::vector<std::string_view> xff;
    xff.clear();
    for (const auto& f : rq.Fields()) {
      if (EqualFoldASCII(f.name, "x-forwarded-for")) {
        xff.push_back(f.value);
      }
    }
    UnmappedIPText(ResolveClientIP(peer, xff, trusted), out);
    return;
  }
  if (host_.UseProxyHeaders()) {
    std::string_view v = rq.Header("x-forwarded-for").value_or(std::string_view());
    std::string_view first = TrimSpace(v.substr(0, v.find(',')));
    if (!first.empty() && ParsesAsIP(first)) {
      UnmappedIPText(first, out);
      return;
    }
  }
  out.assign(peer);
}

void HTTPRouter::route(httpserver::Exchange& ex, Req& r, MetaEndpoint& sel,
                       const HTTPOptions& opts) {
  const httpserver::Request& rq = ex.Req();
  httpserver::Response& w = ex.Res();
  Rule& rule = *r.rule;
  routerstats::Stats& stats = host_.Counters();
  const bool log = opts.requestLog;

  auto log_line = [&](std::string_view failure) {
    if (!log) {
      return;
    }
    LogHTTP h{rq.Method(), rq.Host(), rq.Target(),
              rq.Header("user-agent").value_or(std::string_view()),
              w.Header("location").value_or(std::string_view())};
    RequestLog(&sel, failure, r.clientIP, "", &h);
  };

  if (sel.Endpoints.empty() && !sel.Reject) {
    w.SetStatus(503);
    SetPlainText(w);
    SetRuleHeaders(w, rule);
    if (!rule.RRPrepared.RetryAfter.empty()) {
      w.SetHeader("Retry-After", rule.RRPrepared.RetryAfter);
    }
    w.SetBody("No endpoint available.");
    log_line("No endpoint available.");
    stats.Incr(rule.DomainID, 0, routerstats::Router_HTTPNoHealthy);
    stats.Incr(rule.DomainID, 0, routerstats::Router_ReqFail);
    return;
  }

  // Read inside the caller's read section.
  std::shared_ptr<const EpState> keep;
  const EpState* first = nullptr;
  if (sel.Reject) {
    AnswerReject(w, rule, *sel.Reject);
  } else {
    SetRuleHeaders(w, rule);
    const Endpoint& ep = *sel.Endpoints.front();
    first = ep.StateInSection(keep);
    RedirectLocationInto(r.location, ep, first->Config.BaseURL, r.host.host, rq.Target());
    w.SetStatus(302);
    w.SetHeader("Location", r.location);
  }
  log_line("");

  const ds::RoutingRules& rr = rule.RoutingRules;
  if (rr.DebugHeaders && (rr.DebugHeader.empty() || rq.Header(rr.DebugHeader).has_value())) {
    SetDebugHeaders(w, rule, sel, first, r.clientIP, opts);
  }
  w.SetHeader("Cache-Control", kNoStore);

  if (first) {
    int64_t id = sel.Endpoints.front()->ID;
    stats.IncrPair(rule.DomainID, id, routerstats::Router_ReqSuccess,
                   routerstats::Router_HTTPSuccess);
  } else {
    stats.Incr(rule.DomainID, 0, routerstats::Router_ReqFail);
  }
}

void HTTPRouter::SetRuleHeaders(httpserver::Response& w, const Rule& rule) {
  for (const PreparedHeader& h : rule.RRPrepared.Headers) {
    w.SetHeader(h.Key, h.Value);
  }
}

void HTTPRouter::AnswerReject(httpserver::Response& w, const Rule& rule,
                              const RejectEntry& reject) {
  const ds::RejectRoute& route = reject.Route;
  const RejectPrepared& prep = reject.Prepared;
  // A status line needs a final status: a configured code outside 200-599 answers 403 (the
  // deployment warns about such a route once).
  w.SetStatus(RejectEntry::FinalStatus(route.HTTPRespCode) ? static_cast<int>(route.HTTPRespCode)
                                                           : 403);
  SetPlainText(w);  // defaults that the reject's own headers may replace
  SetRuleHeaders(w, rule);
  if (!route.HTTPRespURL.empty() && ValidHeaderValue(prep.HTTPRespURL)) {
    w.SetHeader("Location", prep.HTTPRespURL);
  }
  for (const PreparedHeader& h : prep.HTTPRespHeaders) {
    w.SetHeader(h.Key, h.Value);
  }
  w.SetBody(prep.HTTPRespBody);
}

void HTTPRouter::SetDebugHeaders(httpserver::Response& w, const Rule& rule, const MetaEndpoint& sel,
                                 const EpState* first, std::string_view client_ip,
                                 const HTTPOptions& opts) {
  if (sel.Geo.Lat != 0 && sel.Geo.Lon != 0) {
    SetChecked(w, "X-Router-Geo", sel.Geo.City);
  }
  if (sel.HistoryTime.count() != 0) {
    w.SetHeader("X-Router-HistoryAge", FormatDuration(sel.HistoryTime.count()));
  }
  SetChecked(w, "X-Router-Name", opts.routerName);
  w.SetHeader("X-Router-LookupTime", FormatDuration(sel.LookupTime.count()));
  SetChecked(w, "X-Router-ClientIP", client_ip);
  SetChecked(w, "X-Router-RouteType", sel.RouteType);
  if (!sel.MatchInfo.empty()) {
    SetChecked(w, "X-Router-RouteMatch", sel.MatchInfo);
  }
  if (first) {
    SetChecked(w, "X-Router-Endpoint", first->Name);
    if (sel.Endpoints.front()->GetDomainGrace(rule.FQDN)) {
      w.SetHeader("X-Router-Grace", "true");
    }
  }
  if (!sel.Trace.empty()) {
    std::string t;
    for (std::size_t i = 0; i < sel.Trace.size(); i++) {
      if (i > 0) {
        t.push_back(' ');
      }
      t += sel.Trace[i];
    }
    SetChecked(w, "X-Router-Trace", t);
  }
  if (!sel.Subdecision.empty()) {
    SetChecked(w, "X-Router-Subdecision", sel.Subdecision);
  }
}

void RedirectLocationInto(std::string& location, const Endpoint& ep, const std::string& base,
                          std::string_view host, std::string_view target) {
  location.clear();
  if (ep.URLTemplatePtr) {
    ds::URLData data{base, std::string(host), std::string(target)};
    Result<std::string> out = ep.URLTemplatePtr->Execute(data);
    if (out.ok() && !out->empty() && ValidHeaderValue(*out)) {
      AppendURIEscaped(location, *out, URIPart::kReference);
      return;
    }
    std::string produced = out.ok() ? *out : std::string();
    // Quoted: the text a template produced may hold line breaks.
    log::Warning("Failed to execute URL template or empty URL, %q %v", produced,
                 out.ok() ? std::string("<nil>") : out.error().Text());
  }
  location.assign(base);
  if (!ValidHeaderValue(location)) {
    std::erase_if(location, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  }
  location += '/';
  location += host;
  AppendURIEscaped(location, target, URIPart::kTarget);
}

std::string RedirectLocation(const Endpoint& ep, const std::string& base, std::string_view host,
                             std::string_view target) {
  std::string location;
  RedirectLocationInto(location, ep, base, host, target);
  return location;
}

std::string TraceTarget(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return std::string(path);
  }
  return "/" + std::string(path);
}

}  // namespace helmix::reqrouter
