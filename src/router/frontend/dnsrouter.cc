#include "src/router/frontend/dnsrouter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>

#include "pkg/args/args.h"
#include "pkg/ds/codec.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/frontend/requestlog.h"
#include "src/router/outbound/hostlookup.h"

namespace helmix::reqrouter {

HELMIX_DS_DEFINE(DNSReq)

namespace {

constexpr std::string_view kChallengePrefix = "_acme-challenge.";
constexpr int64_t kNSTTL = 3600;
constexpr int64_t kTXTTTL = 5;
constexpr int64_t kWireMax = 2147483647;  // 2^31-1: TTLs and SOA numbers

// Upstream TXT values answered for a challenge; anything else is dropped.
bool ValidUpstreamValue(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

void AppendRecord(std::string& out, const DNSRecord& r) {
  out += "{\"qtype\":";
  AppendJSONString(out, r.Qtype);
  out += ",\"qname\":";
  AppendJSONString(out, r.Qname);
  out += ",\"content\":";
  AppendJSONString(out, r.Content);
  out += ",\"ttl\":";
  AppendDecimal(out, r.TTL);
  if (r.ScopeMask != 0) {
    out += ",\"scopeMask\":";
    AppendDecimal(out, r.ScopeMask);
  }
  out.push_back('}');
}

void Answer(httpserver::Response& w, int status, std::string_view body) {
  w.SetStatus(status);
  w.SetBody(body);
}

// The text of an answer address: IPv4 in dotted quads also when held in IPv4-mapped form.
std::string AddrText(const boost::asio::ip::address& a) {
  std::array<unsigned char, 4> v4;
  if (a.is_v4()) {
    v4 = a.to_v4().to_bytes();
  } else if (a.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_bytes();
  } else {
    return a.to_string();
  }
  char buf[15];
  return std::string(buf, FormatIPv4(v4.data(), buf));
}

// The address part of "address/length" as an address (false when either part is bad).
bool ParsePrefix(std::string_view text, IPAddr* addr, int* bits) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  std::string_view a = text.substr(0, slash);
  std::string_view l = text.substr(slash + 1);
  if (!IPAddr::Parse(a, addr) || addr->zoned || l.empty() || l.size() > 3) {
    return false;
  }
  int n = 0;
  for (char c : l) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + (c - '0');
  }
  bool v6text = a.find(':') != std::string_view::npos;
  if (n > (v6text ? 128 : 32)) {
    return false;
  }
  if (v6text && addr->family == 4) {
    n = n >= 96 ? n - 96 : 0;  // an IPv4-mapped prefix: its IPv4 bits
  }
  *bits = n;
  return true;
}

// The rule that a name finds: the table's entry, read without a reference count while the
// table lives.
struct Found {
  const std::shared_ptr<Rule>* entry = nullptr;
  Rule* rule = nullptr;
  bool ancestor = false;
};

Found FindRule(const Routing& t, std::string_view name) {
  if (auto it = t.rules.find(name); it != t.rules.end()) {
    return {&it->second, it->second.get(), false};
  }
  if (auto w = wildcardRuleEntry(t.wildcardRules, name); w && (*w)->RoutingRules.DNS) {
    return {w, w->get(), false};
  }
  std::string_view rest = name;
  for (;;) {
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
    if (rest.find('.') == std::string_view::npos) {
      break;  // fewer than two labels left
    }
    if (auto it = t.rules.find(rest); it != t.rules.end() && it->second->RoutingRules.DNS) {
      return {&it->second, it->second.get(), true};
    }
  }
  return {};
}

const std::vector<boost::asio::ip::address>* DomainAddrs(const EPDomainMap* m, int64_t id,
                                                         std::string_view name) {
  if (m == nullptr) {
    return nullptr;
  }
  auto e = m->find(id);
  if (e == m->end()) {
    return nullptr;
  }
  if (auto n = e->second.find(name); n != e->second.end()) {
    return &n->second;
  }
  if (auto n = e->second.find(std::string_view()); n != e->second.end()) {
    return &n->second;
  }
  return nullptr;
}

// The client of a call: the address part of real-remote ("address/length") when given, with
// its length in `bits`, else remote (`bits` -1).
bool ParseClient(const DNSParams& p, IPAddr* addr, int* bits) {
  *bits = -1;
  if (!p.RealRemote.empty()) {
    return ParsePrefix(p.RealRemote, addr, bits);
  }
  return IPAddr::Parse(p.Remote, addr) && !addr->zoned;
}

// The scope mask of a parsed real-remote prefix: its length raised to the family's minimum.
int ScopeMaskOf(const IPAddr& a, int bits, int64_t ipv4_min_mask, int64_t ipv6_min_mask) {
  int64_t m = bits;
  if (a.family == 4) {
    return static_cast<int>(std::clamp<int64_t>(std::max<int64_t>(m, ipv4_min_mask), 0, 32));
  }
  return static_cast<int>(std::clamp<int64_t>(std::max<int64_t>(m, ipv6_min_mask), 0, 128));
}

// A reject's configured answer: one AAAA record per IPv6 text, then one A record per IPv4 text
// (with the scope mask), then the CNAME (without). The texts were fitted to their records when
// the entry was made.
void AppendRejectRecords(const ds::RejectRoute& rr, const std::string& qname, int64_t ttl,
                         int64_t mask, std::vector<DNSRecord>& records) {
  for (const std::string& a : rr.DNSRespIPv6s) {
    records.push_back({"AAAA", qname, a, ttl, mask});
  }
  for (const std::string& a : rr.DNSRespIPv4s) {
    records.push_back({"A", qname, a, ttl, mask});
  }
  if (!rr.DNSRespCNAME.empty()) {
    records.push_back({"CNAME", qname, rr.DNSRespCNAME, ttl, 0});
  }
}

// The selected endpoints' answer: the first CNAME among their snapshots alone; else A and AAAA
// values collected pass by pass (the r-th address of each endpoint in pass r) up to `n` of each
// family, from the selection's domain address maps for `name` when they hold the endpoint, else
// from its snapshot. Every address answered is added to the selection's SelectedIPs.
void AppendEndpointRecords(MetaEndpoint& sel, std::string_view name, const std::string& qname,
                           int n, int64_t ttl, int64_t mask, std::vector<DNSRecord>& records) {
  using Addrs = std::vector<boost::asio::ip::address>;
  // Read inside the caller's read section; `keep` holds snapshots that were never published.
  thread_local std::vector<const EpState*> states;
  thread_local std::vector<std::shared_ptr<const EpState>> keep;
  states.clear();
  keep.clear();
  struct Clear {
    ~Clear() { keep.clear(); }
  } clear_keep;
  for (const auto& ep : sel.Endpoints) {
    std::shared_ptr<const EpState> k;
    states.push_back(ep->StateInSection(k));
    if (k) {
      keep.push_back(std::move(k));
    }
    if (!states.back()->Config.CNAME.empty()) {
      records.push_back({"CNAME", qname, states.back()->Config.CNAME, ttl, mask});
      return;
    }
  }
  std::vector<const Addrs*> v4(states.size());
  std::vector<const Addrs*> v6(states.size());
  for (std::size_t i = 0; i < states.size(); i++) {
    int64_t id = sel.Endpoints[i]->ID;
    v4[i] = DomainAddrs(sel.EPDomainMapIPv4, id, name);
    if (v4[i] == nullptr) {
      v4[i] = &states[i]->IPv4s;
    }
    v6[i] = DomainAddrs(sel.EPDomainMapIPv6, id, name);
    if (v6[i] == nullptr) {
      v6[i] = &states[i]->IPv6s;
    }
  }
  std::vector<DNSRecord> a, aaaa;
  for (int r = 0; r < n; r++) {
    bool more = false;
    auto take = [&](const Addrs& list, std::vector<DNSRecord>& into, std::string_view type) {
      if (into.size() < static_cast<std::size_t>(n) && static_cast<std::size_t>(r) < list.size()) {
        std::string text = AddrText(list[static_cast<std::size_t>(r)]);
        sel.SelectedIPs.push_back(text);
        into.push_back({type, qname, std::move(text), ttl, mask});
      }
      more = more || static_cast<std::size_t>(r) + 1 < list.size();
    };
    for (std::size_t i = 0; i < states.size(); i++) {
      take(*v4[i], a, "A");
      take(*v6[i], aaaa, "AAAA");
    }
    if (!more) {
      break;
    }
  }
  std::move(a.begin(), a.end(), std::back_inserter(records));
  std::move(aaaa.begin(), aaaa.end(), std::back_inserter(records));
}

std::shared_ptr<const Routing> EmptyTable() {
  static const auto t = std::make_shared<const Routing>();
  return t;
}

}  // namespace

int64_t WireSeconds(std::chrono::nanoseconds d) {
  return std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0,
                             kWireMax);
}

int ScopeMask(std::string_view real_remote, int64_t ipv4_min_mask, int64_t ipv6_min_mask) {
  if (real_remote.empty()) {
    return 0;
  }
  IPAddr a;
  int bits = 0;
  if (!ParsePrefix(real_remote, &a, &bits)) {
    return 0;
  }
  return ScopeMaskOf(a, bits, ipv4_min_mask, ipv6_min_mask);
}

void AppendDNSRecords(std::string& out, const std::vector<DNSRecord>& records) {
  out += "{\"result\":[";
  for (std::size_t i = 0; i < records.size(); i++) {
    if (i > 0) {
      out.push_back(',');
    }
    AppendRecord(out, records[i]);
  }
  out += "]}";
}

DNSOptions DNSOptions::FromArgs() {
  DNSOptions o;
  o.ns = args::GetRouterNS();
  o.soaMasterNS = args::GetRouterSOAMasterNS();
  o.soaContact = args::GetRouterSOAContact();
  o.soaTTL = args::GetRouterSOATTL();
  o.soaRefresh = args::GetRouterSOARefresh();
  o.soaRetry = args::GetRouterSOARetry();
  o.soaExpire = args::GetRouterSOAExpire();
  o.soaMinimum = args::GetRouterSOAMinimum();
  o.requestLog = args::GetRouterRequestLog();
  return o;
}

std::string SOAAnswer(std::string_view qname, int64_t now_unix, const DNSOptions& opts) {
  std::string out;
  AppendSOAAnswer(out, qname, now_unix, opts);
  return out;
}

void AppendSOAAnswer(std::string& out, std::string_view qname, int64_t now_unix,
                     const DNSOptions& opts) {
  // "%s %s %d %d %d %d %d": master, contact, serial, refresh, retry, expire, minimum.
  thread_local std::string content;
  content.assign(opts.soaMasterNS);
  content += ' ';
  content += opts.soaContact;
  for (int64_t v :
       {std::clamp<int64_t>(now_unix, 0, 4294967295), WireSeconds(opts.soaRefresh),
        WireSeconds(opts.soaRetry), WireSeconds(opts.soaExpire), WireSeconds(opts.soaMinimum)}) {
    content += ' ';
    AppendDecimal(content, v);
  }
  out += "{\"result\":[{\"qtype\":\"SOA\",\"qname\":";
  AppendJSONString(out, qname);
  out += ",\"content\":";
  AppendJSONString(out, content);
  out += ",\"ttl\":";
  AppendDecimal(out, WireSeconds(opts.soaTTL));
  out += ",\"zone-id\":-1}]}";
}

namespace {

void soaResp(httpserver::Response& w, std::string_view qname, const DNSOptions& opts) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  w.SetStatus(200);
  std::string& body = w.Body();
  body.clear();
  AppendSOAAnswer(body, qname, now, opts);
}

// SOA and the types other than ANY are answered here (true); ANY is left to the caller.
bool AnswerUnlessANY(httpserver::Response& w, const DNSParams& p, const DNSOptions& opts) {
  if (p.Qtype == "ANY") {
    return false;
  }
  if (p.Qtype == "SOA") {
    soaResp(w, p.Qname, opts);
  } else {
    Answer(w, 200, kDNSFalse);
  }
  return true;
}

}  // namespace

// One look-up while it is answered.
struct DNSRouter::Call {
  std::shared_ptr<const Routing> table;  // only for hosts that cannot lend the table
  std::shared_ptr<Rule> held;            // a deferred answer's own reference to the rule
  std::string q;                         // the qname in lower case
  std::string name;                      // q without trailing dots
  Found found;
  DNSReq* req = nullptr;
  std::string client;  // the client address of a selection
  int mask = 0;        // the scope mask of its answers
  int n = 0;           // the endpoints it asks for
};

DNSRouter::DNSRouter(FrontEndHost& host, DNSOptions opts)
    : host_(host), opts_(std::make_unique<const DNSOptions>(std::move(opts))) {}

void DNSRouter::SetOptions(DNSOptions opts) {
  opts_.Store(std::make_unique<const DNSOptions>(std::move(opts)));
}

void DNSRouter::Handle(httpserver::Exchange& ex) {
  DNSReq req;
  if (Status st = FromJSON(ex.Req().Body(), req); !st.ok()) {
    log::Debug("failed to unmarshal post body from PDNS");
    host_.Counters().Incr(0, 0, routerstats::Router_DNSFail);
    Answer(ex.Res(), 400, kDNSBadBody);
    return;
  }
  if (req.Method == "lookup") {
    rcu::ReadSection section;
    lookup(ex, req, *opts_.Load());
  } else if (req.Method == "getAllDomainMetadata") {
    Answer(ex.Res(), 200, kDNSMetadata);
  } else {
    Answer(ex.Res(), 200, kDNSFalse);
  }
}

void DNSRouter::lookup(httpserver::Exchange& ex, DNSReq& req, const DNSOptions& opts) {
  Call c;
  c.req = &req;
  c.q = ToLowerASCII(req.Parameters.Qname);
  if (c.q.size() >= 16 && c.q.starts_with(kChallengePrefix)) {
    acmeLookup(ex, req, c.q, opts);
    return;
  }
  std::string_view bare = c.q;  // the name without any trailing dots: "a.test.." is "a.test"
  while (!bare.empty() && bare.back() == '.') {
    bare.remove_suffix(1);
  }
  c.name = bare;
  const Routing* table = host_.currentInSection(c.table);  // inside Handle's read section
  c.found = FindRule(table != nullptr ? *table : *EmptyTable(), c.name);
  httpserver::Response& w = ex.Res();
  if (!c.found.rule || !c.found.rule->RoutingRules.DNS) {
    noRule(w, c, opts);
    return;
  }
  if (AnswerUnlessANY(w, req.Parameters, opts)) {
    return;
  }
  MetaEndpoint sel;
  if (c.found.ancestor) {
    answerANY(w, c, sel, opts);
    return;
  }
  Rule& rule = *c.found.rule;
  const DNSParams& p = req.Parameters;
  IPAddr addr;
  int bits = -1;
  if (!ParseClient(p, &addr, &bits)) {
    log::Debug("Could not parse client IP address, error: %v ip: %s remote: %q real-remote: %q",
               std::string_view("invalid address"), std::string_view("<nil>"), p.Remote,
               p.RealRemote);
    host_.Counters().Incr(rule.DomainID, 0, routerstats::Router_DNSFail);
    Answer(w, 400, kDNSFalse);
    host_.Counters().Incr(rule.DomainID, 0, routerstats::Router_ReqFail);
    return;
  }
  c.client = addr.String();
  c.mask = bits < 0 ? 0
                    : ScopeMaskOf(addr, bits, rule.RoutingRules.IPv4MinMask,
                                  rule.RoutingRules.IPv6MinMask);
  c.n = static_cast<int>(std::clamp<int64_t>(rule.RoutingRules.DNSNoOfReplies, 0, 1 << 16));
  if (SelectionMayCallPlugin(rule)) {
    // A plugin answers in its own time: the answer is deferred and made when the selection
    // ends, which no thread waits for. The plugin calls end by the answer's deadline and are
    // cancelled when PowerDNS gives up on the call and closes the connection.
    auto call = std::make_shared<Call>(std::move(c));
    call->held = *call->found.entry;  // the rule outlives this read section
    auto owned = std::make_shared<DNSReq>(std::move(req));
    call->req = owned.get();
    auto rsp = std::make_shared<httpserver::Responder>(ex.Defer());
    SelectionContext ctx{ex.AnswerDeadline(), std::make_shared<CancelToken>(), opts.requestLog};
    ex.OnClientGone([cancel = ctx.cancel] { cancel->Cancel(); });
    FindEndpointAsync(call->client, "DNS", rule, host_.Engine(), false, nullptr, call->n,
                      std::move(ctx), [this, &w, call, owned, rsp](MetaEndpoint&& sel) {
                        // The options as they are when the answer is made.
                        rcu::ReadSection section;
                        answerANY(w, *call, sel, *opts_.Load());
                        rsp->Send();
                      });
    return;
  }
  SelectionContext ctx;
  ctx.requestLog = opts.requestLog;
  sel = FindEndpoint(c.client, "DNS", rule, host_.Engine(), false, nullptr, c.n, std::move(ctx));
  answerANY(w, c, sel, opts);
}

void DNSRouter::answerANY(httpserver::Response& w, Call& c, MetaEndpoint& sel,
                          const DNSOptions& opts) {
  Rule& rule = *c.found.rule;
  const DNSParams& p = c.req->Parameters;
  std::vector<DNSRecord> records;
  int selected = 0;
  bool ok = false;
  auto finish = [&] {
    if (ok && selected > 0) {
      // Counted per selected endpoint below.
      return;
    }
    host_.Counters().Incr(rule.DomainID, 0, routerstats::Router_ReqFail);
  };
  if (!c.found.ancestor) {
    const std::string& client = c.client;
    const int n = c.n;
    if (sel.Endpoints.empty() && !sel.Reject) {
      host_.Counters().Incr(rule.DomainID, 0, routerstats::Router_DNSNoHealhty);
      log::Debug("no healthy endpoint found for DNS request");
      Answer(w, 200, kDNSFalse);
      if (opts.requestLog) {
        RequestLog(&sel, "No endpoint available", client, p.Qname, nullptr);
      }
      finish();
      return;
    }
    int64_t mask = c.mask;
    int64_t ttl = WireSeconds(std::chrono::nanoseconds(rule.RoutingRules.DNSRecordTTL.ns));
    if (sel.Reject) {
      const ds::RejectRoute& rr = sel.Reject->Route;
      if (rr.DNSRejectAll ||
          (rr.DNSRespIPv4s.empty() && rr.DNSRespIPv6s.empty() && rr.DNSRespCNAME.empty())) {
        Answer(w, 404, kDNSFalse);
        finish();
        return;
      }
      AppendRejectRecords(rr, p.Qname, ttl, mask, records);
    } else {
      AppendEndpointRecords(sel, c.name, p.Qname, n, ttl, mask, records);
    }
    if (opts.requestLog) {
      RequestLog(&sel, "", client, p.Qname, nullptr);
    }
  }
  for (const std::string& ns : rule.NameServers) {
    records.push_back({"NS", p.Qname, ns, kNSTTL, 0});
  }
  if (records.empty()) {
    host_.Counters().Incr(rule.DomainID, 0, routerstats::Router_DNSFail);
    log::Debug("no IPs or failed to marshal data, IPs: %d error: %v", 0, std::string_view("<nil>"));
    Answer(w, 500, kDNSFalse);
    finish();
    return;
  }
  w.SetStatus(200);
  std::string& body = w.Body();
  body.clear();
  AppendDNSRecords(body, records);
  ok = true;
  selected = static_cast<int>(sel.Endpoints.size());
  for (const auto& ep : sel.Endpoints) {
    host_.Counters().IncrPair(rule.DomainID, ep->ID, routerstats::Router_ReqSuccess,
                              routerstats::Router_DNSSuccess);
  }
  finish();
}

void DNSRouter::noRule(httpserver::Response& w, const Call& c, const DNSOptions& opts) {
  const DNSParams& p = c.req->Parameters;
  const std::string& ns = opts.ns;
  bool pending = host_.ACME().Pending(c.q);
  if (!pending && c.q != ns) {
    host_.Counters().Incr(0, 0, routerstats::Router_DNSBadFQDN);
    Answer(w, 404, kDNSFalse);
    return;
  }
  if (AnswerUnlessANY(w, p, opts)) {
    return;
  }
  std::vector<DNSRecord> records;
  if (!ns.empty()) {
    records.push_back({"NS", p.Qname, ns, kNSTTL, 0});
  }
  w.SetStatus(200);
  w.Body().clear();
  AppendDNSRecords(w.Body(), records);  // an empty list as []: PowerDNS fails on null
}

void DNSRouter::acmeLookup(httpserver::Exchange& ex, DNSReq& req, const std::string& q,
                           const DNSOptions& opts) {
  std::optional<std::vector<std::string>> stored = host_.ACME().Values(q);
  std::string base = CanonicalDomain(std::string_view(q).substr(kChallengePrefix.size()));
  std::vector<std::string> upstream;
  if (auto t = host_.current()) {
    if (auto it = t->upstream.find(base); it != t->upstream.end()) {
      upstream = it->second;
    }
  }
  httpserver::Response& w = ex.Res();
  if ((!stored || stored->empty()) && upstream.empty()) {
    Answer(w, 200, kDNSFalse);
    return;
  }
  if (AnswerUnlessANY(w, req.Parameters, opts)) {
    return;
  }
  // Made on the worker pool when there are upstream look-ups: it keeps its own copy of the NS.
  auto respond = [ns = opts.ns](httpserver::Response& w, const std::string& qname,
                                const std::vector<std::string>& upstream,
                                const std::optional<std::vector<std::string>>& stored) {
    std::vector<DNSRecord> records;
    if (!upstream.empty()) {
      auto results = LookupTXT(upstream, std::chrono::seconds(2));
      for (std::size_t i = 0; i < results.size(); i++) {
        if (!results[i].ok()) {
          static log::Limited limit;
          limit.Info("Error looking up TXT for %s: %v", upstream[i], results[i].error());
          continue;
        }
        for (const std::string& v : *results[i]) {
          if (ValidUpstreamValue(v)) {
            records.push_back({"TXT", qname, v, kTXTTTL, 0});
          }
        }
      }
    }
    if (stored) {
      for (const std::string& v : *stored) {
        records.push_back({"TXT", qname, v, kTXTTTL, 0});
      }
    }
    if (!ns.empty()) {
      records.push_back({"NS", qname, ns, kNSTTL, 0});
    }
    if (records.empty()) {
      Answer(w, 200, kDNSFalse);
      return;
    }
    w.SetStatus(200);
    w.Body().clear();
    AppendDNSRecords(w.Body(), records);
  };
  if (upstream.empty()) {
    respond(w, req.Parameters.Qname, upstream, stored);
    return;
  }
  // Upstream look-ups wait up to 2 s: answer from the worker pool.
  auto rsp = std::make_shared<httpserver::Responder>(ex.Defer());
  SharedWorkerPool().Post([&w, respond, qname = req.Parameters.Qname,
                           upstream = std::move(upstream), stored = std::move(stored), rsp] {
    respond(w, qname, upstream, stored);
    rsp->Send();
  });
}

}  // namespace helmix::reqrouter
