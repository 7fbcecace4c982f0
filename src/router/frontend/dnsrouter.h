// The DNS backend: PowerDNS's remote backend posts every query as a JSON call, and this answers
// with JSON records. Routed names get their endpoints' addresses (or a CNAME) and the rule's NS
// records, SOA queries a record made from the soa-* options, ACME challenge names TXT records
// from the store and from upstream look-ups. Served by the DNS-backend listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/ds/record.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/rcu/rcu.h"
#include "src/router/frontend/frontend.h"

namespace helmix::reqrouter {

// The parameters of one call as PowerDNS sends them.
struct DNSParams {
  std::string Local;
  std::string Qname;
  std::string Qtype;
  std::string RealRemote;  // address/length
  std::string Remote;      // address
  int64_t ZoneID = 0;
  static constexpr auto Fields() {
    using P = DNSParams;
    return std::make_tuple(
        ds::F("Local", "local", &P::Local), ds::F("Qname", "qname", &P::Qname),
        ds::F("Qtype", "qtype", &P::Qtype), ds::F("RealRemote", "real-remote", &P::RealRemote),
        ds::F("Remote", "remote", &P::Remote), ds::F("ZoneID", "zone-id", &P::ZoneID));
  }
};

struct DNSReq {
  std::string Method;
  DNSParams Parameters;
  static constexpr auto Fields() {
    return std::make_tuple(ds::F("Method", "method", &DNSReq::Method),
                           ds::F("Parameters", "parameters", &DNSReq::Parameters));
  }
};
HELMIX_DS_DECLARE(DNSReq)

// One answer record; the qname is the query's as received.
struct DNSRecord {
  std::string_view Qtype;
  std::string Qname;
  std::string Content;
  int64_t TTL = 0;
  int64_t ScopeMask = 0;  // left out when 0
};

// The fixed bodies.
inline constexpr std::string_view kDNSFalse = "{\"result\": false}";
inline constexpr std::string_view kDNSMetadata = "{\"result\": {\"PRESIGNED\":[\"0\"]}}";
inline constexpr std::string_view kDNSBadBody = "failed to unmarshal post body";

// Writes {"result":[...]} (records compact, keys in order). An empty list is [], never null:
// PowerDNS answers SERVFAIL for a null result and an empty answer for [].
void AppendDNSRecords(std::string& out, const std::vector<DNSRecord>& records);
// The options the DNS front end answers with, copied from the process's options when it is
// made and again whenever they are re-read (Quorvex may override all of these).
struct DNSOptions {
  std::string ns;           // ns: the router's own name server, with its trailing dot
  std::string soaMasterNS;  // soa-master-ns
  std::string soaContact;   // soa-contact
  std::chrono::nanoseconds soaTTL{0};
  std::chrono::nanoseconds soaRefresh{0};
  std::chrono::nanoseconds soaRetry{0};
  std::chrono::nanoseconds soaExpire{0};
  std::chrono::nanoseconds soaMinimum{0};
  bool requestLog = false;  // request-log
  // The current values of the process-wide options.
  static DNSOptions FromArgs();
};

// The SOA answer {"result":[{"qtype":"SOA","qname":..,"content":..,"ttl":..,"zone-id":-1}]}.
std::string SOAAnswer(std::string_view qname, int64_t now_unix, const DNSOptions& opts);
// The same appended to `out`.
void AppendSOAAnswer(std::string& out, std::string_view qname, int64_t now_unix,
                     const DNSOptions& opts);

// A count of seconds for the wire: whole seconds of `d`, cut toward zero, within 0..2^31-1.
int64_t WireSeconds(std::chrono::nanoseconds d);

// The scope mask of an answer: the prefix length of real-remote (an IPv4-mapped prefix counts
// its IPv4 bits), raised to the family's minimum, within 0..32 or 0..128. 0 when real-remote
// is empty.
int ScopeMask(std::string_view real_remote, int64_t ipv4_min_mask, int64_t ipv6_min_mask);

class DNSRouter {
 public:
  DNSRouter(FrontEndHost& host, DNSOptions opts);

  // The listener's handler: any path and method; the body is the JSON call.
  void Handle(httpserver::Exchange& ex);
  // New options for the calls that start from now on.
  void SetOptions(DNSOptions opts);

 private:
  struct Call;
  void lookup(httpserver::Exchange& ex, DNSReq& req, const DNSOptions& opts);
  // The ANY answer of a call whose selection (none for an ancestor's NS answer) is made.
  void answerANY(httpserver::Response& w, Call& c, MetaEndpoint& sel, const DNSOptions& opts);
  void noRule(httpserver::Response& w, const Call& c, const DNSOptions& opts);
  void acmeLookup(httpserver::Exchange& ex, DNSReq& req, const std::string& q,
                  const DNSOptions& opts);

  FrontEndHost& host_;
  rcu::Published<DNSOptions> opts_;  // loaded inside a read section
};

}  // namespace helmix::reqrouter
