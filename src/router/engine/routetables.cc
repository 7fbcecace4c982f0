/*
 * Runs the table route kinds of a rule's lookup order for one request. Each Rule* function finds
 * its route's table by ID and looks the client up: ASN or geolocation through the RouterIface,
 * CIDR through the route's prefix storage, regular expressions over the HTTP request. On a match
 * it fills the MetaEndpoint through Decide, or through Rejected for reject routes, and both count
 * the hit. A match whose endpoints the subdecision filters down to none decides nothing, so the
 * next level, key or lookup-order entry is tried. A reject route may reject outright, test the
 * client against another route's table, or prepare a plugin call whose finish callback rejects
 * once the reply arrives.
 */
#include "src/router/engine/routetables.h"

#include <re2/re2.h>

#include <memory>
#include <string>

#include "pkg/cidr/cidr.h"
#include "pkg/helpers/strings.h"
#include "pkg/mmdb/mmdb.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/pluginexchange.h"
#include "src/router/plugin/grpc.h"

namespace helmix::reqrouter {

namespace {

using routerstats::Counter;

// Gives a pointer to the mapped value, or null when the key is absent. The pointer stays valid
// only while the map is not changed.
template <typename Map, typename Key>
const typename Map::mapped_type* Find(const Map& m, const Key& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// A route ID with no route entry falls back to the Healthy subdecision, so a table without its
// route still decides.
template <typename Route>
ds::Subdecision SubdecisionOf(const std::map<int64_t, Route>& routes, int64_t id) {
  const Route* route = Find(routes, id);
  return route != nullptr ? route->Subdecision : ds::Subdecision::Healthy;
}

// Fills the result from a matched table entry; true when the entry gave endpoints.
bool Decide(MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace, ds::Subdecision sd,
            const EndpointList& list, int n, std::string match_info, Counter hit) {
  // An empty result means the subdecision left no usable endpoint, such as a list holding only
  // unhealthy ones. Returning false then lets the caller try the next level or key, and it leaves
  // ep and the counters untouched.
  EndpointList chosen = ResolveEndpointBySubdecision(sd, rule.FQDN, list, n);
  if (chosen.empty()) {
    return false;
  }
  ep.Endpoints = std::move(chosen);
  ep.Subdecision = ds::String(sd);
  ep.MatchInfo = std::move(match_info);
  CountEach(r, rule, hit, trace, ep.Endpoints);
  return true;
}

// Gives an empty name when the database level has no "en" entry, so the match info then reads like
// "(City)".
std::string EnglishName(const mmdb::GeoLevel& level) {
  auto it = level.Names.find("en");
  return it == level.Names.end() ? std::string() : it->second;
}

// Calls f(level, type) for each level of `geo` in the order of trial (city, subdivisions in
// database order, country, continent) until f returns true.
template <typename F>
bool EachLevel(const mmdb::Geolocation& geo, F&& f) {
  // The finest level is tried first. For example, a city with no table entry or no usable
  // endpoints passes the choice on to the subdivisions and then to the country.
  if (f(geo.City, mmdb::GeolocationType::City)) {
    return true;
  }
  for (const auto& s : geo.Subdivisions) {
    if (f(s, mmdb::GeolocationType::Subdivision)) {
      return true;
    }
  }
  return f(geo.Country, mmdb::GeolocationType::Country) ||
         f(geo.Continent, mmdb::GeolocationType::Continent);
}

// Calls f(key, list) for each key of the table whose pattern matches the request, until f
// returns true.
template <typename F>
bool EachMatchingKey(const std::map<RegExpKey, EndpointList>& table, const HTTPRequestView& req,
                     F&& f) {
  // Keys are tried in the map's own key order, and the first key that matches and decides wins.
  for (const auto& [key, list] : table) {
    // A key whose pattern never compiled cannot match, so it is skipped instead of being
    // dereferenced.
    if (!key.RegCompiled) {
      continue;
    }
    std::optional<std::string_view> value = MatchValue(req, key.Header);
    // When f returns false, for example because Decide found no usable endpoint, the loop goes on
    // to the next matching key.
    if (value && RE2::PartialMatch(*value, *key.RegCompiled) && f(key, list)) {
      return true;
    }
  }
  return false;
}

// Leaves ep.Endpoints as they are. The shared entry becomes the answer the request is turned away
// with.
void Rejected(MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
              std::shared_ptr<const RejectEntry> entry, std::string match_info) {
  ep.MatchInfo = std::move(match_info);
  ep.Reject = std::move(entry);
  CountDomain(r, rule, routerstats::Router_RejectHit, trace);
}

// Builds the plugin call but does not send it. The reply is handed to call->finish later. A client
// that is missing, null or disconnected counts RejectFail and leaves `call` as it was given.
void PluginRejectDecision(std::string_view client_ip, Rule& rule, RouterIface& r, bool trace,
                          std::string_view req_type, const HTTPRequestView* req,
                          const std::shared_ptr<const RejectEntry>& entry, PluginCall* call) {
  const auto* found = Find(rule.GRPC, entry->Route.DecisionID);
  if (found == nullptr || !*found || !(*found)->GetConnected()) {
    CountDomain(r, rule, routerstats::Router_RejectFail, trace);
    return;
  }
  std::shared_ptr<GRPC> client = *found;
  // Takes the client's configuration for this one call. The call needs both the configured flag
  // and a service.
  GRPC::CallView view = client->ForCall();
  if (!view.configured || !view.service) {
    CountDomain(r, rule, routerstats::Router_RejectFail, trace);
    return;
  }
  // A reject question carries no candidate endpoints and the reject flag set.
  call->request =
      BuildPluginRequest(view, EndpointList{}, client_ip, req_type, rule, req, /*reject=*/true);
  call->client = client;
  call->view = std::move(view);
  // Holds client and entry by shared pointer, so they outlive the call. Rule and router are held
  // by reference and must still exist when finish runs.
  call->finish = [client, entry, &rule, &r, trace](Result<PluginReply>& reply, MetaEndpoint& ep) {
    if (!reply.ok()) {
      // A cancelled call is not counted as a failure, so only real errors raise RejectFail.
      if (reply.error().code() != ErrorCode::kCancelled) {
        CountDomain(r, rule, routerstats::Router_RejectFail, trace);
      }
      return;
    }
    Result<PluginAnswer> answer = ParseReply(&reply.value());
    if (!answer.ok()) {
      // The parse error is kept on the client, where its status shows it as the last request
      // error.
      client->SetReqError(answer.error());
      CountDomain(r, rule, routerstats::Router_RejectFail, trace);
      return;
    }
    // Without PluginResp, any reply that parses rejects with the configured entry. With
    // PluginResp, only a reply that has a custom endpoint rejects, and it uses a new entry built
    // from that answer. A reply with no custom endpoint lets the request through and counts
    // nothing.
    if (!entry->Route.PluginResp) {
      Rejected(ep, rule, r, trace, entry, "(Plugin - REJECT)");
    } else if (answer->Custom) {
      Rejected(ep, rule, r, trace, PluginReject(*entry, *answer), "(Plugin - REJECT)");
    }
  };
}

}  // namespace

// Scans every header and keeps the last one whose name matches the key without regard to case. For
// example, "X-Thing: one" followed by "x-thing: two" gives "two" for "x-thing".
std::optional<std::string_view> MatchValue(const HTTPRequestView& req, std::string_view header) {
  std::optional<std::string_view> value;
  for (const auto& [name, v] : req.Headers) {
    if (EqualFoldASCII(name, header)) {
      value = v;
    }
  }
  if (value) {
    return value;
  }
  // Only reached when no header matched. The names are compared exactly, so keys must be lower
  // case to reach the request line.
  if (header == "requesturi") {
    return req.RequestURI;
  }
  if (header == "method") {
    return req.Method.empty() ? std::string_view("GET") : req.Method;
  }
  return std::nullopt;
}

// A failed lookup counts ASNFail. A missing table or an unlisted ASN decides nothing and counts
// nothing.
void RuleASN(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
             int64_t id, int n) {
  Result<uint32_t> asn = r.LookupASN(client_ip);
  if (!asn.ok()) {
    CountDomain(r, rule, routerstats::Router_ASNFail, trace);
    return;
  }
  const auto* table = Find(rule.ASN.ASNToEndpoints, id);
  if (table == nullptr) {
    return;
  }
  // ASN 64501 listing only an unhealthy endpoint reaches Decide, gets an empty choice, and leaves
  // ep unset.
  const EndpointList* list = Find(*table, static_cast<int64_t>(*asn));
  if (list == nullptr) {
    return;
  }
  Decide(ep, rule, r, trace, SubdecisionOf(rule.ASN.IDToASNRoute, id), *list, n,
         std::to_string(*asn) + "(ASN)", routerstats::Router_ASNHit);
}

// The route's storage is checked before the address is parsed. So with no storage, even an
// unparsable address counts nothing.
void RuleCIDR(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
              int64_t id, int n) {
  const auto* storage = Find(rule.CIDR.Storage, id);
  if (storage == nullptr || !*storage) {
    return;
  }
  cidr::Address addr;
  if (!cidr::Address::Parse(client_ip, &addr)) {
    CountDomain(r, rule, routerstats::Router_CIDRFail, trace);
    return;
  }
  cidr::Match m = (*storage)->Lookup(addr);
  if (!m.found) {
    return;
  }
  const auto* table = Find(rule.CIDR.CIDRToEndpoints, id);
  if (table == nullptr) {
    return;
  }
  const EndpointList* list = Find(*table, m.cidr);
  if (list == nullptr) {
    return;
  }
  // Only a decision points the result at the rule's domain address maps. A prefix with no usable
  // endpoints leaves them unset.
  if (Decide(ep, rule, r, trace, SubdecisionOf(rule.CIDR.IDToCIDRRoute, id), *list, n,
             std::string(m.cidr) + "(CIDR)", routerstats::Router_CIDRHit)) {
    ep.EPDomainMapIPv4 = &rule.CIDR.EPDomainMapIPv4;
    ep.EPDomainMapIPv6 = &rule.CIDR.EPDomainMapIPv6;
  }
}

// A DNS query passes no request, so this kind cannot decide for DNS.
void RuleRegExp(std::string_view, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
                const HTTPRequestView* req, int64_t id, int n) {
  if (req == nullptr) {
    return;
  }
  const auto* table = Find(rule.RegExp.RegExpToEndpoints, id);
  if (table == nullptr) {
    return;
  }
  // The subdecision is looked up once, before the scan, because every key of the table shares it.
  ds::Subdecision sd = SubdecisionOf(rule.RegExp.IDToRegExpRoute, id);
  EachMatchingKey(*table, *req, [&](const RegExpKey& key, const EndpointList& list) {
    return Decide(ep, rule, r, trace, sd, list, n, key.Header + ":" + key.RegExp + "(RegExp)",
                  routerstats::Router_RegExpHit);
  });
}

// A failed lookup counts GeolocationFail even when the route or its table is absent.
void RuleGeolocation(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r,
                     bool trace, int64_t id, int n) {
  Result<mmdb::Geolocation> geo = r.LookupGeolocation(client_ip);
  if (!geo.ok()) {
    CountDomain(r, rule, routerstats::Router_GeolocationFail, trace);
    return;
  }
  const auto* route = Find(rule.Geolocation.IDToGeolocationRoute, id);
  const auto* table = Find(rule.Geolocation.GeolocationToEndpoints, id);
  // Unlike the other kinds, a table without its route entry decides nothing, because the route's
  // subdecision is read directly.
  if (route == nullptr || table == nullptr) {
    return;
  }
  // For example, Berlin 2950159 maps to an unhealthy endpoint and decides nothing. Germany 2921044
  // maps to a healthy one, giving "Germany(Country)".
  EachLevel(*geo, [&](const mmdb::GeoLevel& level, mmdb::GeolocationType type) {
    const EndpointList* list = Find(*table, static_cast<int64_t>(level.GeoNameID));
    return list != nullptr && Decide(ep, rule, r, trace, route->Subdecision, *list, n,
                                     EnglishName(level) + "(" + mmdb::String(type) + ")",
                                     routerstats::Router_GeolocationHit);
  });
}

// An unknown or null reject route counts RejectFail, and the lookup order goes on to its next
// entry.
void RuleReject(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r,
                bool trace, std::string_view req_type, const HTTPRequestView* req, int64_t id,
                PluginCall* call) {
  const auto* found = Find(rule.Reject.IDToRejectRoute, id);
  if (found == nullptr || !*found) {
    CountDomain(r, rule, routerstats::Router_RejectFail, trace);
    return;
  }
  // Table entries never change once deployed: the result shares the entry as its own copy.
  std::shared_ptr<const RejectEntry> entry = *found;
  const ds::RejectRoute& route = entry->Route;
  // HTTPRejectAll applies to HTTP requests, and also to a trace that has no request. DNSRejectAll
  // applies to DNS queries. Reject-all is checked before the decision kind, so such a route never
  // consults its decision.
  bool reject_all = (req != nullptr && route.HTTPRejectAll) ||
                    (req == nullptr && route.DNSRejectAll) ||
                    (req == nullptr && trace && route.HTTPRejectAll);
  if (reject_all) {
    Rejected(ep, rule, r, trace, entry, "REJECT ALL");
    return;
  }
  // The ID of a route in the decision kind's own tables. Those tables are reused here only to test
  // membership.
  const int64_t did = route.DecisionID;
  switch (route.DecisionType) {
    case ds::RoutingTypeIdentifier::Plugin:
      PluginRejectDecision(client_ip, rule, r, trace, req_type, req, entry, call);
      return;
    case ds::RoutingTypeIdentifier::ASN: {
      // With the ASN database off, nothing is rejected and nothing is counted.
      if (!r.ASNEnabled()) {
        return;
      }
      Result<uint32_t> asn = r.LookupASN(client_ip);
      if (!asn.ok()) {
        CountDomain(r, rule, routerstats::Router_RejectFail, trace);
        return;
      }
      const auto* table = Find(rule.ASN.ASNToEndpoints, did);
      // A listed ASN is enough to reject, even with an empty endpoint list, as with a table 64500
      // -> {}.
      if (table != nullptr && Find(*table, static_cast<int64_t>(*asn)) != nullptr) {
        Rejected(ep, rule, r, trace, entry, std::to_string(*asn) + "(ASN - REJECT)");
      }
      return;
    }
    case ds::RoutingTypeIdentifier::CIDR: {
      const auto* storage = Find(rule.CIDR.Storage, did);
      if (storage == nullptr || !*storage) {
        return;
      }
      cidr::Address addr;
      if (!cidr::Address::Parse(client_ip, &addr)) {
        CountDomain(r, rule, routerstats::Router_RejectFail, trace);
        return;
      }
      // Any prefix of the storage rejects. No endpoint table is consulted.
      if (cidr::Match m = (*storage)->Lookup(addr); m.found) {
        Rejected(ep, rule, r, trace, entry, std::string(m.cidr) + "(CIDR - REJECT)");
      }
      return;
    }
    case ds::RoutingTypeIdentifier::Geolocation: {
      if (!r.GeoIPEnabled()) {
        return;
      }
      Result<mmdb::Geolocation> geo = r.LookupGeolocation(client_ip);
      if (!geo.ok()) {
        CountDomain(r, rule, routerstats::Router_RejectFail, trace);
        return;
      }
      const auto* table = Find(rule.Geolocation.GeolocationToEndpoints, did);
      if (table == nullptr) {
        return;
      }
      // The first level, city to continent, that is present in the table rejects. Its endpoint
      // list is never read.
      EachLevel(*geo, [&](const mmdb::GeoLevel& level, mmdb::GeolocationType type) {
        if (Find(*table, static_cast<int64_t>(level.GeoNameID)) == nullptr) {
          return false;
        }
        Rejected(ep, rule, r, trace, entry,
                 EnglishName(level) + "(" + mmdb::String(type) + " - REJECT)");
        return true;
      });
      return;
    }
    case ds::RoutingTypeIdentifier::RegExp: {
      if (req == nullptr) {
        return;
      }
      const auto* table = Find(rule.RegExp.RegExpToEndpoints, did);
      if (table == nullptr) {
        return;
      }
      // The first matching key rejects. Its endpoint list is ignored.
      EachMatchingKey(*table, *req, [&](const RegExpKey& key, const EndpointList&) {
        Rejected(ep, rule, r, trace, entry, key.RegExp + "(RegExp - REJECT)");
        return true;
      });
      return;
    }
    // Any other decision kind leaves ep as it was and counts nothing.
    default:
      return;
  }
}

}  // namespace helmix::reqrouter
