// The route kinds that look the client up in one route's table: ASN, CIDR, RegExp (regular
// expressions over the HTTP request) and Geolocation, and the Reject kind, which decides
// whether a request is turned away with a configured or plugin-made answer. FindEndpoint runs
// them with the route ID of the lookup-order entry, the rule's endpoint lock held shared; each
// fills the MetaEndpoint being built and counts as the selection does (never while tracing).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/router/engine/epselector.h"

namespace helmix::reqrouter {

// The ASN route `id`: the endpoints of the client's autonomous system. Runs only while the
// router's ASN database is on.
void RuleASN(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
             int64_t id, int n);
// The CIDR route `id`: the endpoints of the longest prefix holding the client address; a
// decision points the result at the rule's domain address maps.
void RuleCIDR(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r, bool trace,
              int64_t id, int n);
// The regular-expression route `id` over the HTTP request (none for DNS: nothing happens).
void RuleRegExp(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r,
                bool trace, const HTTPRequestView* req, int64_t id, int n);
// The geolocation route `id`: city, subdivisions, country, continent, the first level with
// endpoints decides. Runs only while the router's GeoIP database is on.
void RuleGeolocation(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r,
                     bool trace, int64_t id, int n);
// The reject route `id`: reject-all, or the route's decision (plugin, ASN, CIDR, geolocation,
// regular expression). A plugin decision leaves its call in `call` (see RuleGRPC).
void RuleReject(std::string_view client_ip, MetaEndpoint& ep, Rule& rule, RouterIface& r,
                bool trace, std::string_view req_type, const HTTPRequestView* req, int64_t id,
                PluginCall* call);

// The value a regular-expression key on `header` (lower case) is matched against: the last
// header of that name in any case; without one, the request URI for "requesturi" and the method
// ("GET" when none) for "method". So a header named RequestURI or Method, in any case, replaces
// the request line's entry. None when the request has no such header.
std::optional<std::string_view> MatchValue(const HTTPRequestView& req, std::string_view header);

}  // namespace helmix::reqrouter
