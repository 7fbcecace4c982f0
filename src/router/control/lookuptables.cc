// The deployment's lookup tables of a new rule (tag-weighted endpoint lists of the ASN, CIDR,
// regular-expression and geolocation routes, the reject table, the external-route templates),
// the certificates it installs in the TLS container, and the periodic re-read of certificates
// stored as files.
#include <re2/re2.h>

#include <algorithm>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <set>

#include "pkg/args/args.h"
#include "pkg/cidr/cidr.h"
#include "pkg/helpers/check.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/rule.h"
#include "src/router/engine/urltemplate.h"
#include "src/router/listen/tlscontainer.h"

namespace helmix::reqrouter {

namespace {

using TagLists = std::map<int64_t, std::vector<EpData>>;

// For each tag ID, the rule's endpoints that carry it, in the order of the rule's endpoints and
// then of each endpoint's tags, weight 0.
TagLists BuildTagLists(const Rule& rule) {
  TagLists out;
  for (const auto& ep : rule.Endpoints) {
    auto st = ep->State();
    for (const auto& t : st->Tags) {
      out[t.ID].push_back(EpData{ep, 0});
    }
  }
  return out;
}

// Appends copies of the tag's candidates with the entry's weight.
void AddTagged(const TagLists& tags, int64_t tag_id, int64_t weight, std::vector<EpData>& list) {
  auto it = tags.find(tag_id);
  if (it == tags.end()) {
    return;
  }
  for (const auto& e : it->second) {
    list.push_back(EpData{e.endpoint, weight});
  }
}

// The endpoint addresses inside each domain map's CIDR, by endpoint ID and lower-case FQDN: the
// DNS front end answers them for that FQDN when the CIDR route decides.
void FillDomainMaps(Rule& rule, const ds::CIDRRoute& route) {
  EPDomainMap v4;
  EPDomainMap v6;
  for (const auto& dm : route.DomainMaps) {
    boost::system::error_code ec4;
    boost::system::error_code ec6;
    auto n4 = boost::asio::ip::make_network_v4(dm.CIDR, ec4);
    auto n6 = boost::asio::ip::make_network_v6(dm.CIDR, ec6);
    if (ec4 && ec6) {
      log::Error("Could not parse/insert CIDR storage for %s(%d) [domainMap]. Error: %v",
                 route.Name, route.ID, "invalid CIDR address: " + dm.CIDR);
      continue;
    }
    const std::string fqdn = ToLowerASCII(dm.FQDN);
    for (const auto& ep : rule.Endpoints) {
      auto st = ep->State();
      if (!ec4) {
        for (const auto& a : st->IPv4s) {
          if (a.is_v4() &&
              boost::asio::ip::make_network_v4(a.to_v4(), n4.prefix_length()).canonical() ==
                  n4.canonical()) {
            v4[ep->ID][fqdn].push_back(a);
          }
        }
      } else {
        for (const auto& a : st->IPv6s) {
          if (a.is_v6() &&
              boost::asio::ip::make_network_v6(a.to_v6(), n6.prefix_length()).canonical() ==
                  n6.canonical()) {
            v6[ep->ID][fqdn].push_back(a);
          }
        }
      }
    }
  }
  rule.CIDR.EPDomainMapIPv4 = std::move(v4);
  rule.CIDR.EPDomainMapIPv6 = std::move(v6);
}

// Moves each (pattern, header) key's list into `out` with its compiled pattern, compiled once
// per deployment through `compiled`; a pattern that does not compile is logged and left out.
template <typename Compiled, typename Out>
void CompileRegExpKeys(std::map<std::pair<std::string, std::string>, EndpointList>& raw,
                       Compiled& compiled, Out& out) {
  for (auto& [k, eps] : raw) {
    auto at = compiled.find(k.first);
    if (at == compiled.end()) {
      at = compiled.emplace(k.first, std::make_shared<const re2::RE2>(k.first, re2::RE2::Quiet))
               .first;
    }
    std::shared_ptr<const re2::RE2> re = at->second;
    if (!re->ok()) {
      log::Error("Could not parse RegExp: %s when deploying routing configuration.", k.first);
      continue;
    }
    out[RegExpKey{k.first, k.second, std::move(re)}] = std::move(eps);
  }
}

}  // namespace

EndpointList unwrapEndpoints(ds::Subdecision sub, std::vector<EpData>& list) {
  if (sub == ds::Subdecision::Weight) {
    std::sort(list.begin(), list.end(),
              [](const EpData& a, const EpData& b) { return a.weight > b.weight; });
  }
  EndpointList out;
  out.reserve(list.size());
  std::set<int64_t> seen;
  for (const auto& e : list) {
    if (seen.insert(e.endpoint->ID).second) {
      out.push_back(e.endpoint);
    }
  }
  return out;
}

void Router::FillLookupTables(Rule& rule, const ds::RoutingSet& rs, PatternCache& patterns) {
  // Filled without the endpoint lock: no request thread sees the rule yet.
  HELMIX_DCHECK_MSG(!rule.IsPublished(), "lookup tables filled in a published rule");
  const TagLists tags = BuildTagLists(rule);

  // Collects each key's tag-weighted candidates, then maps every key to its list (empty for a
  // reject route).
  auto table = [&]<typename K, typename Entry, typename KeyOf, typename Out>(
                   const ds::List<Entry>& entries, bool reject, ds::Subdecision sub, KeyOf key_of,
                   Out& out) {
    std::map<K, std::vector<EpData>> lists;
    std::vector<K> order;
    for (const auto& e : entries) {
      K k = key_of(e);
      auto [it, fresh] = lists.try_emplace(k);
      if (fresh) {
        order.push_back(k);
      }
      if (!reject) {
        AddTagged(tags, e.Tag.ID, e.Weight, it->second);
      }
    }
    for (const auto& k : order) {
      auto& l = lists[k];
      if (reject) {
        out[k];
      } else if (!l.empty()) {
        out[k] = unwrapEndpoints(sub, l);
      }
    }
  };

  for (const auto& route : rs.ASNs) {
    auto& t = rule.ASN.ASNToEndpoints[route.ID];
    table.template operator()<int64_t>(
        route.ASNToTags, route.Reject, route.Subdecision, [](const ds::ASNTag& e) { return e.ASN; },
        t);
    rule.ASN.IDToASNRoute[route.ID] = route;
  }

  for (const auto& route : rs.CIDRs) {
    auto trie = std::make_shared<cidr::Storage>();
    ds::List<ds::CIDRTag> inserted;
    for (const auto& e : route.CIDRToTags) {
      if (Status s = trie->Insert(e.CIDR); !s.ok()) {
        log::Error("Could not insert CIDR: %s for %s(%d), Error: %v", e.CIDR, route.Name, route.ID,
                   s.error().Text());
        continue;
      }
      inserted.push_back(e);
    }
    auto& t = rule.CIDR.CIDRToEndpoints[route.ID];
    table.template operator()<std::string>(
        inserted, route.Reject, route.Subdecision, [](const ds::CIDRTag& e) { return e.CIDR; }, t);
    if (!route.DomainMaps.empty()) {
      FillDomainMaps(rule, route);
    }
    rule.CIDR.IDToCIDRRoute[route.ID] = route;
    rule.CIDR.Storage[route.ID] = std::move(trie);
  }

  for (const auto& route : rs.RegExps) {
    std::map<std::pair<std::string, std::string>, EndpointList> raw;
    auto& t = rule.RegExp.RegExpToEndpoints[route.ID];
    table.template operator()<std::pair<std::string, std::string>>(
        route.RegExpToTags, route.Reject, route.Subdecision,
        [](const ds::RegExpTag& e) { return std::make_pair(e.RegExp, ToLowerASCII(e.Header)); },
        raw);
    // Keys whose list is empty only because no endpoint carries their tags stay out, as for
    // the other kinds; a reject route keeps every key with an empty list.
    CompileRegExpKeys(raw, patterns.regexps, t);
    rule.RegExp.IDToRegExpRoute[route.ID] = route;
  }

  for (const auto& route : rs.Geolocations) {
    if (!route.GeolocationToTags.empty()) {
      auto& t = rule.Geolocation.GeolocationToEndpoints[route.ID];
      table.template operator()<int64_t>(
          route.GeolocationToTags, route.Reject, route.Subdecision,
          [](const ds::GeolocationTag& e) { return e.GeonameID; }, t);
    }
    rule.Geolocation.IDToGeolocationRoute[route.ID] = route;
  }

  for (const auto& route : rs.Rejects) {
    std::shared_ptr<const RejectEntry>& entry = patterns.rejects[&route];
    if (!entry) {
      entry = RejectEntry::Make(route, Sprintf("reject route %s(%d)", route.Name, route.ID));
    }
    rule.Reject.IDToRejectRoute[route.ID] = entry;
  }
}

std::map<int64_t, std::shared_ptr<const URLTemplate>> Router::BuildExtTemplates(
    const ds::List<ds::ExternalRoute>& routes) {
  std::map<int64_t, std::shared_ptr<const URLTemplate>> out;
  for (const auto& er : routes) {
    if (er.Template.empty()) {
      continue;
    }
    auto t = URLTemplate::Parse(er.ID, er.Template);
    if (!t.ok()) {
      log::Error("Failed to parse template for external route(%d): %v (%v)\n", er.ID,
                 t.error().Text(), er.Template);
      continue;
    }
    out[er.ID] = std::move(t.value());
  }
  return out;
}

void Router::InstallCertificates(const std::vector<ds::RoutingSet>& sets,
                                 const ds::CertificateTLS& defaultCertificate) {
  if (!tlsContainer) {
    return;
  }
  auto [current, current_default] = tlsContainer->Current();
  TLSContainer::ByName next;
  std::shared_ptr<certificateContainer> next_default;
  if (args::GetRouterUseHTTPSRouting()) {
    auto load = [](const ds::CertificateTLS& rec) -> std::shared_ptr<certificateContainer> {
      auto cc = CertificateContainerFromRecord(rec);
      if (!cc.ok()) {
        log::Error("could not parse certificate: %s(%d). Error: %v", rec.Name, rec.ID,
                   cc.error().Text());
        return nullptr;
      }
      return cc.value();
    };
    for (const auto& rs : sets) {
      for (const auto& d : rs.Domains) {
        if (d.Certificate.ID == 0) {
          continue;
        }
        if (auto it = current.find(d.FQDN);
            it != current.end() && it->second->helmixCertificate.SHA == d.Certificate.SHA) {
          next[d.FQDN] = it->second;
          continue;
        }
        if (auto cc = load(d.Certificate)) {
          next[d.FQDN] = std::move(cc);
        }
      }
    }
    if (defaultCertificate.ID != 0) {
      if (current_default && current_default->helmixCertificate.SHA == defaultCertificate.SHA) {
        next_default = current_default;
      } else {
        next_default = load(defaultCertificate);
      }
    }
  }
  tlsContainer->Install(std::move(next), std::move(next_default));
}

void Router::verifyCertificates() {
  if (!tlsContainer) {
    return;
  }
  struct Item {
    std::string domain;  // empty for the default certificate
    std::shared_ptr<certificateContainer> read;
  };
  std::vector<Item> items;
  {
    TLSContainer::Installed installed = tlsContainer->Current();
    for (const auto& [name, cc] : installed.byName) {
      if (cc->helmixCertificate.LocationType == ds::CertificateLocation::Disk) {
        items.push_back(Item{name, cc});
      }
    }
    if (const auto& d = installed.fallback;
        d && !d->certificateHash.empty() &&
        d->helmixCertificate.LocationType == ds::CertificateLocation::Disk) {
      items.push_back(Item{"", d});
    }
  }
  if (items.empty()) {
    return;
  }
  std::vector<TLSContainer::Reread> changed;
  for (const auto& it : items) {
    const auto& rec = it.read->helmixCertificate;
    auto loaded = rec.ToLoadableCertificate();
    if (!loaded.ok()) {
      log::Error(it.domain.empty() ? "could not default load certificate: %s(%d) from disk: %v"
                                   : "could not load certificate: %s(%d) from disk: %v",
                 rec.Name, rec.ID, loaded.error().Text());
      continue;
    }
    if (loaded->digest == it.read->certificateHash) {
      continue;
    }
    auto cc = NewCertificateContainer(loaded->pair, it.read->config, rec, loaded->digest);
    if (!cc.ok()) {
      log::Error("could not load certificate: %s(%d) from disk: %v", rec.Name, rec.ID,
                 cc.error().Text());
      continue;
    }
    changed.push_back(TLSContainer::Reread{it.domain, it.read, std::move(cc.value())});
  }
  if (changed.empty()) {
    return;
  }
  log::Debug("Updating certificates from disk");
  // Only where the container read is still installed: a deployment in between may have
  // installed others.
  tlsContainer->ApplyRereads(std::move(changed));
}

}  // namespace helmix::reqrouter
