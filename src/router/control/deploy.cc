// The deployment: one routing configuration becomes the router's endpoints, one rule per domain
// with its lookup tables, the certificates and the live routing table, which is swapped whole.
// Rules of unchanged routing sets are reused; what was replaced is stopped after the swap.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <unordered_map>

#include "pkg/args/args.h"
#include "pkg/ds/hashes.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/routing.h"
#include "src/router/engine/rule.h"
#include "src/router/outbound/hostlookup.h"

namespace helmix::reqrouter {

namespace {

constexpr size_t kLookupThreads = 16;

std::string DisplayName(const ds::Agent& a) { return Sprintf("%d-%s", a.PrivateTokenID, a.Name); }

void CutSlash(std::string& s) {
  if (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
}

// The key of a domain in its rule map: a wildcard domain without its leading "*.".
std::string_view RuleKey(const std::string& fqdn, bool* wildcard) {
  *wildcard = IsWildcardFQDN(fqdn);
  return *wildcard ? std::string_view(fqdn).substr(2) : std::string_view(fqdn);
}

// The name servers of a routing set: the NS of every router record of the set's routers with
// DNS routing on, in the set's order.
std::vector<std::string> NameServersOf(const ds::RoutingSet& rs, const ds::RoutingConfig& c) {
  std::vector<std::string> out;
  for (int64_t id : rs.RouterIDs) {
    for (const auto& rr : c.Routers) {
      if (rr.ID == id && !rr.Config.NS.empty() && rr.Config.DNSRouting) {
        out.push_back(rr.Config.NS);
      }
    }
  }
  return out;
}

// What decides the reuse of a routing set's rules: its hash, and what the rules take from
// outside the set (the NS records of its routers, the history switch).
std::string ReuseKey(const std::string& setSHA, const ds::RoutingSet& rs,
                     const ds::RoutingConfig& c) {
  std::string key = setSHA;
  key += rs.Rule.HistorySkipUtil ? "|skiputil|" : "|util|";
  for (const auto& ns : NameServersOf(rs, c)) {
    key += ns;
    key += ',';
  }
  return key;
}

}  // namespace

void Router::StartDeploymentThread(ds::RoutingConfig c) {
  std::lock_guard g(deployThreadMu);
  if (deployThread.joinable()) {
    deployThread.join();
  }
  deployThread =
      std::thread([this, c = std::move(c)]() mutable { DoDeployment(std::move(c), false); });
}

std::string Router::DeployedSHA() const {
  ReadGuard g(confMutex);
  return sha;
}

void Router::ResolveAgentAddresses(ds::RoutingConfig& c) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < c.Agents.size(); ++i) {
    const auto& a = c.Agents[i];
    if (!a.Config.IPv4.empty() || !a.Config.IPv6.empty()) {
      continue;
    }
    if (a.Config.BaseURL.empty()) {
      log::Warning("%s has no BaseURL configured, cannot be used for host lookup", DisplayName(a));
      continue;
    }
    todo.push_back(i);
  }
  if (todo.empty()) {
    return;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k = next++; k < todo.size(); k = next++) {
      ds::Agent& a = c.Agents[todo[k]];
      auto addrs = HostLookup(a.Config.BaseURL);
      if (!addrs.ok()) {
        log::Warning("agent %s has no IPv4/IPv6 configured, failed to lookup: %v", DisplayName(a),
                     addrs.error().Text());
        continue;
      }
      // Each look-up writes only its own agent.
      a.Config.IPv4 = addrs->ipv4;
      a.Config.IPv6 = addrs->ipv6;
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min(kLookupThreads, todo.size()); ++t) {
    threads.emplace_back(work);
  }
  for (auto& t : threads) {
    t.join();
  }
}

void Router::DoDeployment(ds::RoutingConfig c, bool force) {
  uint32_t expected = 0;
  if (!deployLock.compare_exchange_strong(expected, 1)) {
    return;
  }
  struct ExitSteps {
    Router* r;
    std::string sha;
    ~ExitSteps() {
      r->EndBuilding();
      r->SendHeartbeat();
      r->ruleReloads.fetch_add(1);
      r->SetLastRConfDone(sha);
      r->deployLock.store(0);
    }
  } exit_steps{this, c.SHA};
  log::Debug("got new routing configuration with SHA: %s", c.SHA);

  std::string had = DeployedSHA();
  if (!force) {
    if (ds::NodeState st = GetState(); st != ds::NodeState::Running) {
      log::Warning("router is not in state running(%s), cannot deploy routing configuration.",
                   ds::NodeStateText(st));
      return;
    }
    if (!ValidUID(c.UID)) {
      if (std::string mine = GetUID(); !mine.empty()) {
        log::Warning(
            "router has wrong UID, cannot deploy routing configuration, Quorvex UID: %s Router "
            "UID: %s",
            c.UID, mine);
      } else {
        log::Warning(
            "router has not received UID from quorvex yet, cannot deploy routing "
            "configuration.");
      }
      return;
    }
  }
  if (c.SHA == had) {
    log::Debug("correct configuration already deployed.");
    return;
  }
  log::Info("updating router configuration with SHA: %s (had: %s)", c.SHA, had);
  BeginBuilding();

  // Router tags.
  const std::string router_name = args::GetRouterName();
  const auto token_id = static_cast<int64_t>(GetPrivateTokenID());
  std::map<int64_t, std::string> router_tags;
  for (const auto& rr : c.Routers) {
    if (rr.Name == router_name && rr.PrivateTokenID == token_id) {
      for (const auto& t : rr.Tags) {
        router_tags[t.ID] = t.Name;
      }
      for (const auto& t : rr.StaticTags) {
        router_tags[t.ID] = t.Name;
      }
    }
  }
  log::Debug("Tags from quorvex for this router: %v", router_tags);

  const bool dns_routing = args::GetRouterUseDNSRouting();
  if (dns_routing) {
    ResolveAgentAddresses(c);
  }

  // The old state. The old table's maps are read through the table, which is immutable.
  std::map<int64_t, std::shared_ptr<Endpoint>> old_endpoints;
  std::map<int64_t, std::string> old_tags;
  std::shared_ptr<const Routing> oldTable;
  std::string old_agents_sha;
  std::map<int64_t, std::string> old_rs_shas;
  {
    ReadGuard g(confMutex);
    old_endpoints = endpoints;
    old_tags = tags;
    oldTable = table;
    old_agents_sha = prevAgentsSHA;
    old_rs_shas = prevRSSHAs;
  }
  const RuleMap& old_rules = oldTable->rules;
  const RuleMap& old_wildcards = oldTable->wildcardRules;

  // Every endpoint's probes read the one list of routing sets: C's own, moved into it as they
  // came (the set digests refer into it too). The rules are built from copies whose external
  // routes are cut; C gets its sets back after the swap.
  const auto sets = std::make_shared<const std::vector<ds::RoutingSet>>(
      std::make_move_iterator(c.RoutingSets.begin()), std::make_move_iterator(c.RoutingSets.end()));
  c.RoutingSets.clear();
  // The loops of the probes started from here on are handed to their io contexts after the
  // swap, in one go, rather than one wake-up of an io thread per probe.
  ProbeStartBatch probeStarts;

  // What changed since the last deployment. With the same agents and router tags, the sets
  // whose reuse keys are unchanged keep their rules, and an endpoint that none of the changed
  // or removed sets lists keeps its probes as they are.
  auto agents_sha = ds::AgentsSHA(c.Agents);
  const std::string a = agents_sha.ok() ? agents_sha.value() : std::string();
  const bool agents_unchanged = !a.empty() && a == old_agents_sha;
  std::vector<std::optional<std::string>> keys(sets->size());
  std::set<int64_t> touched;  // agents listed by a set that changed or went
  if (agents_unchanged) {
    std::set<int64_t> unchanged_groups;
    std::map<int64_t, SetDigest> digests;
    for (size_t i = 0; i < sets->size(); ++i) {
      const ds::RoutingSet& rs = (*sets)[i];
      std::optional<std::string> setSHA;
      if (auto d = setDigests.find(rs.CCLGroupID); d != setDigests.end() && *d->second.set == rs) {
        setSHA = d->second.sha;
      } else if (auto h = ds::RoutingSetSHA(rs); h.ok()) {
        setSHA = std::move(h.value());
      }
      if (setSHA.has_value()) {
        keys[i] = ReuseKey(*setSHA, rs, c);
        digests[rs.CCLGroupID] =
            SetDigest{std::shared_ptr<const ds::RoutingSet>(sets, &(*sets)[i]), std::move(*setSHA)};
      }
      auto prev = old_rs_shas.find(rs.CCLGroupID);
      if (keys[i].has_value() && prev != old_rs_shas.end() && prev->second == *keys[i]) {
        unchanged_groups.insert(rs.CCLGroupID);
      } else {
        touched.insert(rs.Agents.begin(), rs.Agents.end());
      }
    }
    setDigests = std::move(digests);
    ReadGuard g(lastRConfMutex);
    for (const auto& rs : deployedRConf.RoutingSets) {
      if (unchanged_groups.count(rs.CCLGroupID) == 0) {
        touched.insert(rs.Agents.begin(), rs.Agents.end());
      }
    }
  } else {
    // Nothing is hashed with changed agents; digests of older sets would only hold their
    // lists alive.
    setDigests.clear();
  }
  const bool keep_untouched = agents_unchanged && router_tags == old_tags;

  // Endpoints.
  std::map<int64_t, std::shared_ptr<Endpoint>> next;
  std::set<int64_t> seen;
  for (auto& agent : c.Agents) {
    const std::string name = DisplayName(agent);
    if (dns_routing && agent.Config.IPv4.empty() && agent.Config.IPv6.empty()) {
      log::Warning("%s has no IPv4 and IPv6 configured, cannot be used for DNS routing", name);
    }
    if (agent.Config.BaseURL.empty()) {
      log::Warning("%s has no BaseURL configured, cannot be used for routing", name);
      continue;
    }
    CutSlash(agent.Config.BaseURL);
    seen.insert(agent.ID);
    std::vector<ds::Tag> agent_tags(agent.Tags.begin(), agent.Tags.end());
    std::shared_ptr<Endpoint> ep;
    if (auto it = old_endpoints.find(agent.ID); it != old_endpoints.end() && keep_untouched &&
                                                touched.count(agent.ID) == 0 &&
                                                !it->second->GetGrace()) {
      // Same configuration, same routing sets: nothing to update.
      next[agent.ID] = it->second;
      SubscribeAgent(it->second);
      continue;
    }
    if (auto it = old_endpoints.find(agent.ID); it != old_endpoints.end()) {
      ep = it->second;
      ep->SetGrace(false, {});
      ep->ClearProbeGrace();
      log::Debug("Updating EP %s with new config", name);
      ep->Update(name, agent.Config, agent_tags, router_tags);
    } else {
      log::Debug("New agent: [%d]%s (%d) BaseURL: %s IPv4: %s", agent.PrivateTokenID, agent.Name,
                 agent.ID, agent.Config.BaseURL, agent.Config.IPv4);
      ep = Endpoint::Make(SharedIoPool(), SharedWorkerPool(), outbound);
      ep->Start(name, agent.ID, agent.Config, agent_tags, router_tags, false, this);
    }
    next[agent.ID] = ep;
    SubscribeAgent(ep);
    ep->InitProbes(sets);
    ep->SetProbeSortFn([this](int64_t id) { sortEndpointsThrottled(id); });
  }

  // Vanished endpoints: graced for one deployment at most, else removed. The deployed domain
  // names and the exclusions are gathered when the first vanished endpoint needs them.
  std::set<std::string> deployed;
  std::set<int64_t> excluded;
  std::set<int64_t> stop_routing;
  bool gathered = false;
  auto gather = [&] {
    if (gathered) {
      return;
    }
    gathered = true;
    for (const auto& rs : *sets) {
      for (const auto& d : rs.Domains) {
        deployed.insert(d.FQDN);
      }
    }
    for (const auto& d : c.ExcludeDomains) {
      excluded.insert(d.ID);
    }
    for (const auto& a : c.StopRoutingAgents) {
      stop_routing.insert(a.ID);
    }
  };
  const bool grace = args::GetRouterEPGrace();
  // M, the domain map of the counters: the graced endpoints' domains first, then every
  // deployed domain in set order (a later entry wins). Built after the swap.
  std::map<std::string, int64_t> gracedDomains;
  std::set<int64_t> graced_ids;
  std::vector<std::shared_ptr<Endpoint>> removals;
  for (const auto& [id, ep] : old_endpoints) {
    if (seen.count(id) != 0) {
      continue;
    }
    gather();
    const std::string ep_name = ep->State()->Name;
    if (ep->GetGrace()) {
      ep->SetGrace(false, {});
      log::Debug("removing previously graced agent: %s", ep_name);
      removals.push_back(ep);
      continue;
    }
    if (stop_routing.count(id) == 0 && grace) {
      int kept = 0;
      auto probes = ep->DomainProbesCopy();
      for (const auto& [fqdn, domainID] : ep->DomainIDsCopy()) {
        if (probes.count(fqdn) != 0 && deployed.count(fqdn) != 0 && excluded.count(domainID) == 0) {
          gracedDomains[fqdn] = domainID;
          ++kept;
        }
      }
      if (kept > 0) {
        ep->SetGrace(true, deployed);
        next[id] = ep;
        graced_ids.insert(id);
        continue;
      }
    }
    log::Debug(stop_routing.count(id) != 0 ? "stop routing to agent: %s" : "removing old agent: %s",
               ep_name);
    removals.push_back(ep);
  }
  if (next.empty()) {
    log::Info("all endpoints removed, no endpoint available for routing");
  } else {
    log::Debug("deployment will install %d endpoints", next.size());
  }

  // Rules.
  auto nextTable = std::make_shared<Routing>();
  RuleMap& p = nextTable->rules;
  RuleMap& w = nextTable->wildcardRules;
  std::map<int64_t, std::string> h2;
  std::vector<std::shared_ptr<Rule>> built;
  std::vector<std::shared_ptr<Rule>> replaced;
  PatternCache patterns;
  std::vector<std::optional<ds::RoutingSet>> cutSets(sets->size());
  for (size_t i = 0; i < sets->size(); ++i) {
    const std::optional<std::string>& key = keys[i];
    if (agents_unchanged) {
      const ds::RoutingSet& in = (*sets)[i];
      if (key.has_value()) {
        auto prev = old_rs_shas.find(in.CCLGroupID);
        if (prev != old_rs_shas.end() && prev->second == *key &&
            ReuseSet(in, old_rules, old_wildcards, p, w)) {
          h2[in.CCLGroupID] = *key;
          log::Debug("reusing cached rules for RoutingSet cg=%d rule=%d (%s)", in.CCLGroupID,
                     in.Rule.ID, in.Rule.Name);
          continue;
        }
      }
    }
    ds::RoutingSet& rs = cutSets[i].emplace((*sets)[i]);
    for (auto& er : rs.Rule.ExternalRoutes) {
      CutSlash(er.BaseURL);
    }
    const std::vector<std::string> name_servers = NameServersOf(rs, c);
    for (const auto& d : rs.Domains) {
      bool wildcard = false;
      const std::string_view k = RuleKey(d.FQDN, &wildcard);
      RuleMap& target = wildcard ? w : p;
      const RuleMap& old = wildcard ? old_wildcards : old_rules;
      std::shared_ptr<Rule> old_rule;
      if (auto it = old.find(k); it != old.end()) {
        old_rule = it->second;
      }
      EndpointList graced_keep;
      if (old_rule) {
        old_rule->RLockEndpoints();
        for (const auto& ep : old_rule->Endpoints) {
          if (ep->GetGrace()) {
            log::Debug("keep graced ep %s for domain %s", ep->State()->Name, d.FQDN);
            graced_keep.push_back(ep);
          }
        }
        old_rule->RUnlockEndpoints();
      }
      auto rule = std::make_shared<Rule>();
      rule->FQDN = d.FQDN;
      rule->DomainID = d.ID;
      std::shared_ptr<Rule> pred = old_rule;
      if (auto it = target.find(k); it != target.end() && it->second != old_rule) {
        pred = it->second;
        replaced.push_back(it->second);
      }
      if (pred) {
        rule->Inherit(*pred);
      }
      built.push_back(rule);
      rule->AddTags(rs.Tags);
      rule->RoutingRules = rs.Rule;
      if (rule->RoutingRules.DNSNoOfReplies == 0) {
        rule->RoutingRules.DNSNoOfReplies = 1;
      }
      rule->Plugins.assign(rs.Plugins.begin(), rs.Plugins.end());
      rule->ExtTemplates = BuildExtTemplates(rs.Rule.ExternalRoutes);
      rule->NameServers = name_servers;
      rule->Start(rs.Rejects, *this);
      for (const auto& tr : rs.TagRoutes) {
        rule->TagRoutes[tr.ID] = tr;
      }
      std::set<int64_t> in_rule;
      for (const auto& ep : graced_keep) {
        if (in_rule.insert(ep->ID).second) {
          rule->Endpoints.push_back(ep);
        }
      }
      for (int64_t id : rs.Agents) {
        auto it = next.find(id);
        if (it != next.end() && in_rule.insert(id).second) {
          rule->Endpoints.push_back(it->second);
        }
      }
      rule->ScoreEndpoints = rule->Endpoints;
      FillLookupTables(*rule, rs, patterns);
      log::Debug("Update/Add FQDN: %s => %v", d.FQDN, rule->RoutingRules.LookupOrder);
      if (auto it = target.find(k); it != target.end()) {
        it->second = rule;
      } else {
        target.emplace(k, rule);
      }
    }
    if (key.has_value()) {
      h2[rs.CCLGroupID] = *key;
    }
  }

  InstallCertificates(*sets, c.DefaultCertificate);

  std::unordered_map<int64_t, std::vector<Rule*>> e2r;
  e2r.reserve(next.size());
  for (const RuleMap* m : {&p, &w}) {
    for (const auto& [k, rule] : *m) {
      rule->RLockEndpoints();
      for (const auto& ep : rule->Endpoints) {
        e2r[ep->ID].push_back(rule.get());
      }
      rule->RUnlockEndpoints();
    }
  }
  for (const auto& [k, v] : c.UpstreamValidations) {
    nextTable->upstream[k] = std::vector<std::string>(v.begin(), v.end());
  }

  // The swap. What it replaces is released after the lock, on the retirement task.
  std::map<int64_t, std::shared_ptr<Endpoint>> formerEndpoints;
  std::unordered_map<int64_t, std::vector<Rule*>> formerE2R;
  std::unique_ptr<const LiveHolder> holder =
      std::make_unique<const LiveHolder>(LiveHolder{nextTable});
  {
    WriteGuard g(confMutex);
    sha = c.SHA;
    tags = router_tags;
    formerEndpoints.swap(endpoints);
    endpoints = std::move(next);
    table = nextTable;
    formerE2R.swap(endpointToRules);
    endpointToRules = std::move(e2r);
    live.Store(std::move(holder));
    prevRSSHAs = std::move(h2);
    prevAgentsSHA = a;
  }
  probeStarts.Flush();
  for (size_t i = 0; i < sets->size(); ++i) {
    if (cutSets[i].has_value()) {
      c.RoutingSets.push_back(std::move(*cutSets[i]));
    } else {
      c.RoutingSets.push_back((*sets)[i]);
    }
  }
  {
    WriteGuard g(lastRConfMutex);
    deployedRConf = c;
  }
  EndBuilding();

  // Retirement, after the swap and off this thread.
  std::vector<std::shared_ptr<Rule>> removed_rules;
  auto retire = [&](const RuleMap& old, const RuleMap& now) {
    for (const auto& [k, rule] : old) {
      auto it = now.find(k);
      if (it == now.end()) {
        removed_rules.push_back(rule);
      } else if (it->second != rule) {
        replaced.push_back(rule);
      }
    }
  };
  retire(old_rules, p);
  retire(old_wildcards, w);
  std::vector<std::shared_ptr<Stopper>> components;
  for (const auto& rule : built) {
    auto r = rule->TakeRetired();
    components.insert(components.end(), r.begin(), r.end());
  }
  {
    std::lock_guard g(retireMu);
    ++retiring;
  }
  formerEndpoints.clear();
  formerE2R.clear();
  SharedWorkerPool().Post([this, components = std::move(components),
                           removed_rules = std::move(removed_rules), replaced = std::move(replaced),
                           oldTable = std::move(oldTable)]() mutable {
    // Once every request that could have read the former table has let go of it, its holder
    // is freed and the retired rules are held only here.
    rcu::Synchronize();
    for (const auto& s : components) {
      s->Stop();
    }
    for (const auto& r : removed_rules) {
      r->Stop(true);
    }
    for (const auto& r : replaced) {
      r->Stop(false);
    }
    components.clear();
    removed_rules.clear();
    replaced.clear();
    oldTable.reset();
    std::lock_guard g(retireMu);
    if (--retiring == 0) {
      retireDone.notify_all();
    }
  });

  for (const auto& ep : removals) {
    UnsubscribeAgent(ep);
    ep->Stop();
  }

  std::map<std::string, int64_t> domain_ids = std::move(gracedDomains);
  for (const auto& rs : *sets) {
    for (const auto& d : rs.Domains) {
      domain_ids[d.FQDN] = d.ID;
    }
  }
  std::set<int64_t> counted = seen;
  counted.insert(graced_ids.begin(), graced_ids.end());
  stats.Init(router_name, domain_ids, counted);
  SaveManifests(c);
  firstStatusUpdate.store(1);
}

bool Router::ReuseSet(const ds::RoutingSet& rs, const RuleMap& old_rules,
                      const RuleMap& old_wildcards, RuleMap& p, RuleMap& w) {
  for (const auto& d : rs.Domains) {
    bool wildcard = false;
    const std::string_view k = RuleKey(d.FQDN, &wildcard);
    const RuleMap& old = wildcard ? old_wildcards : old_rules;
    const RuleMap& target = wildcard ? w : p;
    auto it = old.find(k);
    if (it == old.end()) {
      return false;
    }
    if (auto cur = target.find(k); cur != target.end() && cur->second != it->second) {
      return false;
    }
  }
  for (const auto& d : rs.Domains) {
    bool wildcard = false;
    const std::string_view k = RuleKey(d.FQDN, &wildcard);
    const RuleMap& old = wildcard ? old_wildcards : old_rules;
    // a key that stands twice in the set already holds that same old rule.
    (wildcard ? w : p).try_emplace(std::string(k), old.find(k)->second);
  }
  return true;
}

void Router::BeginBuilding() {
  std::lock_guard g(removalMu);
  deployBuilding = true;
}

void Router::EndBuilding() {
  std::vector<PendingRemoval> todo;
  {
    std::lock_guard g(removalMu);
    if (!deployBuilding) {
      return;
    }
    deployBuilding = false;
    todo.swap(pendingRemovals);
  }
  for (const auto& p : todo) {
    if (p.fqdn.empty()) {
      RemoveEndpoint(p.ep);
    } else {
      RemoveRuleEP(p.fqdn, p.ep);
    }
  }
}

}  // namespace helmix::reqrouter
