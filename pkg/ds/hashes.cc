/*
 * Builds normalised copies of routing sets, agent lists and routing configurations, then digests
 * them. Each normalize function copies only selected members into fresh records and sorts every
 * list through SortDesc, so two inputs that differ only in list order or in dropped members give
 * the same copy. RoutingSetSHA and AgentsSHA hash the copy's JSON with SHA-256; RoutingConfigSHA
 * hashes its canonical bytes with FNV-1a 64. normalizeRoutingConfig calls normalizeAgents and
 * normalizeRoutingSet, so any change to what those two keep also changes the configuration digest.
 */
#include "pkg/ds/hashes.h"

#include <openssl/sha.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "pkg/helpers/textfmt.h"

namespace helmix::ds {
namespace {

// The JSON of one normalised entry, the tie-break between entries with equal sort keys (NaNs
// cannot be written; the canonical bytes stand in for them: they only order the entries).
// Through the records' own operations, so this file instantiates none of the codec.
template <typename T>
std::string TieKey(const T& v) {
  // When the writer refuses the value, the canonical bytes are used instead; the key only orders
  // entries and is never written out.
  Result<std::string> json = ToJSON(v);
  return json.ok() ? std::move(json).value() : ToBytes(v);
}

// Sorts by key(v), largest first (descending), then by the entries' encoding.
template <typename T, typename KeyFn>
void SortDesc(List<T>& list, KeyFn key) {
  // Larger keys come first: IDs 3, 7, 7 sort to 7, 7, 3, and the two 7s are ordered by their
  // encodings.
  std::sort(list.begin(), list.end(), [&](const T& a, const T& b) {
    const auto& ka = key(a);
    const auto& kb = key(b);
    if (ka != kb) {
      return ka > kb;
    }
    // std::sort is not stable, so without this tie-break entries with equal keys could come out in
    // any order and the digest would depend on input order.
    return TieKey(a) < TieKey(b);
  });
}

template <typename T, typename Fn>
List<T> MapList(const List<T>& in, Fn fn) {
  // Starting from Empty() makes the result a present, empty list rather than a null one when the
  // input holds no elements.
  List<T> out = List<T>::Empty();
  out.reserve(in.size());
  for (const T& v : in) {
    out.push_back(fn(v));
  }
  return out;
}

List<int64_t> SortedIDs(const List<int64_t>& ids) {
  List<int64_t> out = List<int64_t>::Empty();
  out.assign(ids.begin(), ids.end());
  // Duplicates are kept; {2, 9, 5} becomes {9, 5, 2}.
  std::sort(out.begin(), out.end(), [](int64_t a, int64_t b) { return a > b; });
  return out;
}

// Only ID and Name survive; every other tag member stays at its default, so edits to those members
// leave the digests unchanged.
Tag ReducedTag(const Tag& t) {
  Tag out;
  out.ID = t.ID;
  out.Name = t.Name;
  return out;
}

List<Tag> ReducedTags(const List<Tag>& tags) {
  List<Tag> out = MapList(tags, ReducedTag);
  // Sorting happens after reduction, so ties between equal IDs are broken by the reduced copies'
  // encodings.
  SortDesc(out, [](const Tag& t) { return t.ID; });
  return out;
}

// Copies the four members that the ASN, regexp, geolocation and CIDR routes share; their tag
// mappings are added by each caller.
template <typename R>
R MatchRoute(const R& in) {
  R out;
  out.ID = in.ID;
  out.Name = in.Name;
  out.Reject = in.Reject;
  out.Subdecision = in.Subdecision;
  return out;
}

// Returns the ID by value; SortDesc binds it to a const reference, which extends the temporary's
// life for the comparison.
auto ByID = [](const auto& v) { return v.ID; };

// The 32-byte digest becomes 64 lower-case hex characters.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

Agent NormalizedAgent(const Agent& a) {
  Agent out;
  out.ID = a.ID;
  out.PrivateTokenID = a.PrivateTokenID;
  out.Name = a.Name;
  out.State = a.State;
  out.Config = a.Config;
  out.AgentVersion = a.AgentVersion;
  out.Tags = ReducedTags(a.Tags);
  return out;
}

}  // namespace

RoutingSet normalizeRoutingSet(const RoutingSet& set) {
  RoutingSet n;
  n.CCLGroupID = set.CCLGroupID;

  // A domain keeps only ID, FQDN and Certificate.
  n.Domains = MapList(set.Domains, [](const Domain& d) {
    Domain out;
    out.ID = d.ID;
    out.FQDN = d.FQDN;
    out.Certificate = d.Certificate;
    return out;
  });
  SortDesc(n.Domains, ByID);

  n.Plugins = MapList(set.Plugins, [](const RoutingPlugin& p) {
    RoutingPlugin out;
    out.ID = p.ID;
    out.PluginID = p.PluginID;
    out.PluginType = p.PluginType;
    out.Plugin = p.Plugin;
    return out;
  });
  SortDesc(n.Plugins, ByID);

  // Plain ID lists, sorted descending like every other list.
  n.Agents = SortedIDs(set.Agents);
  n.RouterIDs = SortedIDs(set.RouterIDs);

  const RoutingRules& r = set.Rule;
  RoutingRules& nr = n.Rule;
  nr.HealthCheck = r.HealthCheck;
  nr.ID = r.ID;
  nr.Name = r.Name;
  nr.DNS = r.DNS;
  nr.HTTP = r.HTTP;
  nr.RetryAfterHeader = r.RetryAfterHeader;
  nr.DebugHeaders = r.DebugHeaders;
  nr.DebugHeader = r.DebugHeader;
  nr.HistoryTTL = r.HistoryTTL;
  nr.Headers = r.Headers;
  nr.LookupOrder = r.LookupOrder;  // in its given order: the order is the rule's meaning
  nr.DNSRecordTTL = r.DNSRecordTTL;
  nr.DNSNoOfReplies = r.DNSNoOfReplies;
  nr.IPv4MinMask = r.IPv4MinMask;
  nr.IPv6MinMask = r.IPv6MinMask;
  // External and reject routes are kept whole except for their timestamps, so touching only
  // CreatedAt or UpdatedAt does not change the digest.
  nr.ExternalRoutes = MapList(r.ExternalRoutes, [](const ExternalRoute& e) {
    ExternalRoute out = e;
    out.CreatedAt.reset();
    out.UpdatedAt.reset();
    return out;
  });
  SortDesc(nr.ExternalRoutes, ByID);

  n.Rejects = MapList(set.Rejects, [](const RejectRoute& e) {
    RejectRoute out = e;
    out.CreatedAt.reset();
    out.UpdatedAt.reset();
    return out;
  });
  SortDesc(n.Rejects, ByID);

  n.ASNs = MapList(set.ASNs, [](const ASNRoute& e) {
    ASNRoute out = MatchRoute(e);
    out.ASNToTags = e.ASNToTags;
    return out;
  });
  SortDesc(n.ASNs, ByID);
  n.RegExps = MapList(set.RegExps, [](const RegExpRoute& e) {
    RegExpRoute out = MatchRoute(e);
    out.RegExpToTags = e.RegExpToTags;
    return out;
  });
  SortDesc(n.RegExps, ByID);
  n.Geolocations = MapList(set.Geolocations, [](const GeolocationRoute& e) {
    GeolocationRoute out = MatchRoute(e);
    out.GeolocationToTags = e.GeolocationToTags;
    return out;
  });
  SortDesc(n.Geolocations, ByID);

  // Tag routes keep no Reject member, unlike the routes built by MatchRoute.
  n.TagRoutes = MapList(set.TagRoutes, [](const TagRoute& e) {
    TagRoute out;
    out.ID = e.ID;
    out.Name = e.Name;
    out.Subdecision = e.Subdecision;
    return out;
  });
  SortDesc(n.TagRoutes, ByID);

  n.CIDRs = MapList(set.CIDRs, [](const CIDRRoute& e) {
    CIDRRoute out = MatchRoute(e);
    out.CIDRToTags = e.CIDRToTags;
    // Rebuilt from Empty() so a null DomainMaps normalises to an empty list.
    out.DomainMaps = List<DomainMap>::Empty();
    out.DomainMaps.assign(e.DomainMaps.begin(), e.DomainMaps.end());
    // Ordered by FQDN, descending; the key returns a reference into the element, so comparisons do
    // not copy strings.
    SortDesc(out.DomainMaps, [](const DomainMap& m) -> const std::string& { return m.FQDN; });
    return out;
  });
  SortDesc(n.CIDRs, ByID);

  n.Tags = ReducedTags(set.Tags);
  return n;
}

List<Agent> normalizeAgents(const List<Agent>& agents) {
  List<Agent> out = MapList(agents, NormalizedAgent);
  SortDesc(out, ByID);
  return out;
}

RoutingConfig normalizeRoutingConfig(const RoutingConfig& c) {
  RoutingConfig n;
  n.Agents = normalizeAgents(c.Agents);
  // Stop-routing agents keep only ID, PrivateTokenID and Name, fewer members than the agents list
  // keeps.
  n.StopRoutingAgents = MapList(c.StopRoutingAgents, [](const Agent& a) {
    Agent out;
    out.ID = a.ID;
    out.PrivateTokenID = a.PrivateTokenID;
    out.Name = a.Name;
    return out;
  });
  SortDesc(n.StopRoutingAgents, ByID);
  // Excluded domains drop Certificate, unlike the routing sets' domains.
  n.ExcludeDomains = MapList(c.ExcludeDomains, [](const Domain& d) {
    Domain out;
    out.ID = d.ID;
    out.FQDN = d.FQDN;
    return out;
  });
  SortDesc(n.ExcludeDomains, ByID);
  n.Routers = MapList(c.Routers, [](const RouterRecord& r) {
    RouterRecord out;
    out.ID = r.ID;
    out.Name = r.Name;
    out.PrivateTokenID = r.PrivateTokenID;
    out.State = r.State;
    out.Config = r.Config;
    out.Certificate = r.Certificate;
    out.Tags = ReducedTags(r.Tags);
    return out;
  });
  SortDesc(n.Routers, ByID);
  n.RoutingSets = MapList(c.RoutingSets, normalizeRoutingSet);
  // Routing sets are keyed by their rule's ID; sets with equal rule IDs are ordered by the
  // encoding of the normalised set.
  SortDesc(n.RoutingSets, [](const RoutingSet& s) { return s.Rule.ID; });
  // Each value list is sorted ascending, unlike the ID lists; a null map becomes an empty one.
  n.UpstreamValidations = Map<std::string, List<std::string>>::Empty();
  for (const auto& [name, list] : c.UpstreamValidations) {
    List<std::string> sorted = List<std::string>::Empty();
    sorted.assign(list.begin(), list.end());
    std::sort(sorted.begin(), sorted.end());
    n.UpstreamValidations.emplace(name, std::move(sorted));
  }
  n.DefaultCertificate = c.DefaultCertificate;
  return n;
}

Result<std::string> RoutingSetSHA(const RoutingSet& set) {
  Result<std::string> json = ToJSON(normalizeRoutingSet(set));
  if (!json.ok()) {
    // The %w keeps the writer's error wrapped inside the new one.
    return Errorf("RoutingSetSHA: marshal error: %w", json.error());
  }
  return Sha256Hex(*json);
}

Result<std::string> AgentsSHA(const List<Agent>& agents) {
  Result<std::string> json = ToJSON(normalizeAgents(agents));
  if (!json.ok()) {
    return Errorf("AgentsSHA: marshal error: %w", json.error());
  }
  return Sha256Hex(*json);
}

std::string RoutingConfigSHA(const RoutingConfig& config) {
  // Hex without padding, so a digest whose top byte is zero prints fewer than 16 characters.
  return Sprintf("%x", Fnv1a64(ToBytes(normalizeRoutingConfig(config))));
}

}  // namespace helmix::ds
