// The deployment: one routing configuration becomes the router's endpoints, one rule per domain
// with its lookup tables, the certificates and the live routing table, which is swapped whole.
// Rules of unchanged routing sets are reused; what was replaced is stopped after the swap.
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pkg/args/args.h"
#include "pkg/ds/hashes.h"
#include "pkg/ds/listsplice.h"
#include "pkg/helpers/duration.h"
#include "pkg/helpers/mutex.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/control/deployplan.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/routing.h"
#include "src/router/engine/rule.h"
#include "src/router/outbound/hostlookup.h"

namespace helmix::reqrouter {

namespace {

// How long the retirement of a former table's health waits for the requests that still read it
// (a plugin exchange holds it for its request's deadline).
constexpr std::chrono::milliseconds kReleaseWait{1000};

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

// Every domain key (plain and wildcard apart) and every CCL group stands in one set only.
bool KeysUnique(const std::vector<ds::RoutingSet>& sets) {
  std::unordered_set<int64_t> groups;
  std::unordered_set<std::string_view> plain;
  std::unordered_set<std::string_view> wild;
  for (const auto& rs : sets) {
    if (!groups.insert(rs.CCLGroupID).second) {
      return false;
    }
    for (const auto& dom : rs.Domains) {
      bool wildcard = false;
      const std::string_view k = RuleKey(dom.FQDN, &wildcard);
      if (!(wildcard ? wild : plain).insert(k).second) {
        return false;
      }
    }
  }
  return true;
}

// Calls f(i) for every i below n, in chunks, on this thread and on up to `helpers` threads of
// the worker pool, and returns once every call has returned. A helper that starts late finds
// the work done: a busy pool only leaves more of it to this thread.
void ParallelFor(size_t n, size_t helpers, const std::function<void(size_t)>& f) {
  constexpr size_t kChunk = 32;
  struct Shared {
    std::atomic<size_t> next{0};
    Mutex mu;
    CondVar idle;
    bool closed GUARDED_BY(mu) = false;
    int running GUARDED_BY(mu) = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto work = [&f, n](Shared& sh) {
    for (size_t from = sh.next.fetch_add(kChunk); from < n; from = sh.next.fetch_add(kChunk)) {
      for (size_t i = from; i < std::min(n, from + kChunk); ++i) {
        f(i);
      }
    }
  };
  for (size_t h = 0; h < helpers && h * kChunk < n; ++h) {
    SharedWorkerPool().Post([shared, work] {
      {
        MutexLock g(shared->mu);
        if (shared->closed) {
          return;
        }
        ++shared->running;
      }
      work(*shared);
      MutexLock g(shared->mu);
      if (--shared->running == 0) {
        shared->idle.SignalAll();
      }
    });
  }
  work(*shared);
  MutexLock g(shared->mu);
  shared->closed = true;
  while (shared->running != 0) {
    shared->idle.Wait(shared->mu);
  }
}

}  // namespace

// Which routing set each rule of the old table was built for: of the sets that held a key, the
// later one has its rule. A CCL group that stood in more than one old set owns nothing, since
// its recorded hash is that of one of them only. And which of the new sets holds each key last:
// that set decides the key's rule, whatever the sets before it put there.
class Router::RuleOwners {
 public:
  RuleOwners(const std::vector<ds::RoutingSet>* old_sets, const std::vector<ds::RoutingSet>& sets) {
    if (old_sets != nullptr) {
      std::unordered_map<int64_t, int> times;
      for (const auto& rs : *old_sets) {
        ++times[rs.CCLGroupID];
        Index(rs, rs.CCLGroupID, plain_, wild_);
      }
      for (const auto& [group, n] : times) {
        if (n > 1) {
          shared_.insert(group);
        }
      }
    }
    for (size_t i = 0; i < sets.size(); ++i) {
      Index(sets[i], static_cast<int64_t>(i), lastPlain_, lastWild_);
    }
  }
  // The old rule under the key was built for the set of `group`.
  bool Owns(int64_t group, bool wildcard, std::string_view key) const {
    const auto& m = wildcard ? wild_ : plain_;
    auto it = m.find(key);
    return it != m.end() && it->second == group && shared_.count(group) == 0;
  }
  // The new set at `index` holds the key last.
  bool Last(size_t index, bool wildcard, std::string_view key) const {
    const auto& m = wildcard ? lastWild_ : lastPlain_;
    auto it = m.find(key);
    return it != m.end() && it->second == static_cast<int64_t>(index);
  }

 private:
  using KeyMap = std::unordered_map<std::string_view, int64_t>;
  // Enters `value` under each key of the set's domains.
  static void Index(const ds::RoutingSet& rs, int64_t value, KeyMap& plain, KeyMap& wild) {
    for (const auto& dom : rs.Domains) {
      bool wildcard = false;
      const std::string_view k = RuleKey(dom.FQDN, &wildcard);
      (wildcard ? wild : plain)[k] = value;
    }
  }
  // The keys view the sets' domain names, which the deployment holds.
  KeyMap plain_;
  KeyMap wild_;
  std::unordered_set<int64_t> shared_;
  KeyMap lastPlain_;  // key to the index of the new set that holds it last
  KeyMap lastWild_;
};

void Router::StartDeploymentThread(ds::RoutingConfig c) {
  MutexLock g(deployThreadMu);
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
  // All hosts at once, under one deadline; what a host's look-up found is remembered for a while.
  std::vector<std::string> urls;
  urls.reserve(todo.size());
  for (size_t i : todo) {
    urls.push_back(c.Agents[i].Config.BaseURL);
  }
  std::vector<Result<HostAddrs>> found = HostLookups(urls);
  for (size_t k = 0; k < todo.size(); ++k) {
    ds::Agent& a = c.Agents[todo[k]];
    if (!found[k].ok()) {
      log::Warning("agent %s has no IPv4/IPv6 configured, failed to lookup: %v", DisplayName(a),
                   found[k].error().Text());
      continue;
    }
    a.Config.IPv4 = found[k]->ipv4;
    a.Config.IPv6 = found[k]->ipv6;
  }
}

// One deployment's working state, handed from step to step.
struct Router::Deployment {
  ds::RoutingConfig c;  // its routing sets live in `sets` until the swap
  std::shared_ptr<const std::vector<ds::RoutingSet>> sets;
  DeployPlan plan;
  std::string routerName;
  // What was live when the deployment started.
  std::map<int64_t, std::shared_ptr<Endpoint>> oldEndpoints;
  std::shared_ptr<const Routing> oldTable;
  // Endpoints: the new map, the agents seen, the endpoints whose probe sets wait for the swap,
  // the endpoints to stop, and the graced ones with their domains.
  std::map<int64_t, std::shared_ptr<Endpoint>> next;
  std::set<int64_t> seen;
  std::vector<std::shared_ptr<Endpoint>> staged;
  std::vector<std::shared_ptr<Endpoint>> leftAlone;
  std::vector<std::shared_ptr<Endpoint>> removals;
  std::map<std::string, int64_t> gracedDomains;
  std::set<int64_t> gracedIDs;
  // Rules: the new table, the set keys recorded, the rules built and replaced.
  std::shared_ptr<Routing> nextTable = std::make_shared<Routing>();
  std::map<int64_t, std::string> h2;
  std::vector<std::shared_ptr<Rule>> built;
  std::vector<std::shared_ptr<Rule>> replaced;
  std::unordered_map<int64_t, std::vector<Rule*>> e2r;
  // The routing sets of the old table, and whether their keys and groups stood once each.
  std::shared_ptr<const std::vector<ds::RoutingSet>> oldSets;
  bool oldSetsUnique = false;
  bool setsUnique = false;  // the same of the new sets
  // The table was patched (PatchRules): the keys it took out of the old maps, with their rules.
  bool patched = false;
  struct TakenOut {
    bool wildcard;
    std::string key;
    std::shared_ptr<Rule> rule;
  };
  std::vector<TakenOut> takenOut;
};

bool Router::DeploymentGates(const ds::RoutingConfig& c, bool force) {
  std::string had = DeployedSHA();
  if (!force) {
    if (ds::NodeState st = GetState(); st != ds::NodeState::Running) {
      log::Warning("router is not in state running(%s), cannot deploy routing configuration.",
                   ds::NodeStateText(st));
      return false;
    }
    if (!ValidUID(c.UID)) {
      if (std::string mine = GetUID(); !mine.empty()) {
        log::Warning(
            "router has wrong UID, cannot deploy routing configuration, Quorvex UID: %s Router "
            "UID: %s",
            CutForError(c.UID), CutForError(mine));
      } else {
        log::Warning(
            "router has not received UID from quorvex yet, cannot deploy routing "
            "configuration.");
      }
      return false;
    }
  }
  if (c.SHA == had) {
    log::Debug("correct configuration already deployed.");
    return false;
  }
  log::Info("updating router configuration with SHA: %s (had: %s)", CutForError(c.SHA),
            CutForError(had));
  return true;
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
      r->ruleReloads.fetch_add(1);
      r->SetLastRConfDone(sha);
      r->deployLock.store(0);
      // The closing heartbeat (a full report after a deployment: every entry read, encoded,
      // compressed and signed) comes after the lock is released, so the next deployment need
      // not wait for it; it still carries the deployed SHA.
      r->SendHeartbeat();
    }
  } exit_steps{this, c.SHA};
  log::Debug("got new routing configuration with SHA: %s", CutForError(c.SHA));
  if (!DeploymentGates(c, force)) {
    return;
  }
  BeginBuilding();
  Deployment d;
  d.c = std::move(c);
  {
    // The loops of the probes started from here on are handed to their io contexts after the
    // swap, in one go, rather than one wake-up of an io thread per probe.
    ProbeStartBatch probeStarts;
    PlanStep(d);
    EndpointsStep(d);
    VanishedEndpointsStep(d);
    RulesStep(d);
    if (rulesBuiltForTests) {
      rulesBuiltForTests();
    }
    InstallCertificates(*d.sets, d.c.DefaultCertificate);
    SwapStep(d);
  }
  RetireStep(d);
  SaveStep(d);
}

void Router::PlanStep(Deployment& d) {
  d.routerName = args::GetRouterName();
  const auto token_id = static_cast<int64_t>(GetPrivateTokenID());
  if (args::GetRouterUseDNSRouting()) {
    ResolveAgentAddresses(d.c);
  }
  // The old state. The old table's maps are read through the table, which is immutable.
  LiveDeployment live;
  {
    ReadGuard g(confMutex);
    d.oldEndpoints = endpoints;
    d.oldTable = table;
    live.agentsSHA = prevAgentsSHA;
    live.setKeys = prevRSSHAs;
    live.routerTags = tags;
    live.sets = liveSets;
    d.oldSetsUnique = liveSetsUnique;
  }
  d.oldSets = live.sets;
  // Every endpoint's probes read the one list of routing sets: C's own, moved into it as they
  // came (the set digests refer into it too). C gets its sets back after the swap, as they came
  // whether reused or built: a rule cuts the base URLs of its own copy of the external routes.
  d.sets = std::make_shared<const std::vector<ds::RoutingSet>>(
      std::make_move_iterator(d.c.RoutingSets.begin()),
      std::make_move_iterator(d.c.RoutingSets.end()));
  d.c.RoutingSets.clear();
  const auto& sets = *d.sets;
  // A set equal to the one last hashed under its group has that digest: compared, not hashed.
  // The sets are compared all at once, on a few threads, when the first digest is asked for.
  std::map<int64_t, SetDigest> digests;
  std::vector<const SetDigest*> same;
  SetSHAFn setSHA = [&](size_t i) -> std::optional<std::string> {
    if (same.empty()) {
      same.assign(sets.size(), nullptr);
      ParallelFor(sets.size(), 3, [&](size_t k) {
        auto it = setDigests.find(sets[k].CCLGroupID);
        if (it != setDigests.end() && *it->second.set == sets[k]) {
          same[k] = &it->second;
        }
      });
    }
    const ds::RoutingSet& rs = sets[i];
    std::optional<std::string> sha;
    std::shared_ptr<const std::string> json;
    if (const SetDigest* prev = same[i]; prev != nullptr) {
      sha = prev->sha;
      json = prev->json;
    } else if (auto h = ds::RoutingSetSHA(rs); h.ok()) {
      sha = std::move(h.value());
    }
    if (sha.has_value()) {
      digests[rs.CCLGroupID] =
          SetDigest{std::shared_ptr<const ds::RoutingSet>(d.sets, &sets[i]), *sha, std::move(json)};
    }
    return sha;
  };
  // An agent list equal to the one last hashed has its digest.
  AgentsSHAFn agentsSHA = [&]() -> std::string {
    if (agentsDigest.has_value() && agentsDigest->agents == d.c.Agents) {
      return agentsDigest->sha;
    }
    agentsDigest.reset();
    auto a = ds::AgentsSHA(d.c.Agents);
    if (!a.ok()) {
      return "";
    }
    agentsDigest = AgentsDigest{d.c.Agents, a.value()};
    return std::move(a.value());
  };
  d.plan = PlanDeployment(live, d.c, sets, d.routerName, token_id, setSHA, agentsSHA);
  // With changed agents nothing is hashed; digests of older sets would only hold their lists
  // alive.
  setDigests = std::move(digests);
  log::Debug("Tags from quorvex for this router: %v", d.plan.routerTags);
}

void Router::EndpointsStep(Deployment& d) {
  const bool dns_routing = args::GetRouterUseDNSRouting();
  for (auto& agent : d.c.Agents) {
    if (dns_routing && agent.Config.IPv4.empty() && agent.Config.IPv6.empty()) {
      log::Warning("%s has no IPv4 and IPv6 configured, cannot be used for DNS routing",
                   DisplayName(agent));
    }
    if (agent.Config.BaseURL.empty()) {
      log::Warning("%s has no BaseURL configured, cannot be used for routing", DisplayName(agent));
      continue;
    }
    CutSlash(agent.Config.BaseURL);
    d.seen.insert(agent.ID);
    std::shared_ptr<Endpoint> ep;
    auto old = d.oldEndpoints.find(agent.ID);
    if (old != d.oldEndpoints.end() && d.plan.Untouched(agent.ID) && !old->second->GetGrace()) {
      // Same configuration, same routing sets: nothing to update before the swap.
      d.next[agent.ID] = old->second;
      d.leftAlone.push_back(old->second);
      SubscribeAgent(old->second);
      continue;
    }
    const std::string name = DisplayName(agent);
    std::vector<ds::Tag> agent_tags(agent.Tags.begin(), agent.Tags.end());
    if (old != d.oldEndpoints.end()) {
      ep = old->second;
      ep->SetGrace(false, {});
      ep->ClearProbeGrace();
      log::Debug("Updating EP %s with new config", name);
      ep->Update(name, agent.Config, agent_tags, d.plan.routerTags);
    } else {
      log::Debug("New agent: [%d]%s (%d) BaseURL: %s IPv4: %s", agent.PrivateTokenID, agent.Name,
                 agent.ID, agent.Config.BaseURL, agent.Config.IPv4);
      ep = Endpoint::Make(SharedIoPool(), SharedWorkerPool(), outbound);
      ep->Start(name, agent.ID, agent.Config, agent_tags, d.plan.routerTags, false, this);
    }
    d.next[agent.ID] = ep;
    SubscribeAgent(ep);
    // The old table reads this endpoint's health until the swap: the new probe set waits
    // beside the current one and is installed after the swap.
    ep->StageProbes(d.sets);
    d.staged.push_back(ep);
    ep->SetProbeSortFn([this](int64_t id) { sortEndpointsThrottled(id); });
  }
}

void Router::VanishedEndpointsStep(Deployment& d) {
  // Vanished endpoints: graced for one deployment at most, else removed. The deployed domain
  // names are gathered for the first endpoint that may be graced.
  std::set<std::string> deployed;
  bool gathered = false;
  auto deployed_names = [&]() -> const std::set<std::string>& {
    if (!gathered) {
      for (const auto& rs : *d.sets) {
        for (const auto& dom : rs.Domains) {
          deployed.insert(dom.FQDN);
        }
      }
      gathered = true;
    }
    return deployed;
  };
  std::set<int64_t> excluded;
  for (const auto& dom : d.c.ExcludeDomains) {
    excluded.insert(dom.ID);
  }
  std::set<int64_t> stop_routing;
  for (const auto& a : d.c.StopRoutingAgents) {
    stop_routing.insert(a.ID);
  }
  const bool grace = args::GetRouterEPGrace();
  for (const auto& [id, ep] : d.oldEndpoints) {
    if (d.seen.count(id) != 0) {
      continue;
    }
    const std::string ep_name = ep->State()->Name;
    if (ep->GetGrace()) {
      ep->SetGrace(false, {});
      log::Debug("removing previously graced agent: %s", ep_name);
      d.removals.push_back(ep);
      continue;
    }
    if (stop_routing.count(id) == 0 && grace) {
      const std::set<std::string>& deployed = deployed_names();
      int kept = 0;
      auto probes = ep->DomainProbesCopy();
      for (const auto& [fqdn, domainID] : ep->DomainIDsCopy()) {
        if (probes.count(fqdn) != 0 && deployed.count(fqdn) != 0 && excluded.count(domainID) == 0) {
          d.gracedDomains[fqdn] = domainID;
          ++kept;
        }
      }
      if (kept > 0) {
        ep->SetGrace(true, deployed);
        d.next[id] = ep;
        d.gracedIDs.insert(id);
        continue;
      }
    }
    log::Debug(stop_routing.count(id) != 0 ? "stop routing to agent: %s" : "removing old agent: %s",
               ep_name);
    d.removals.push_back(ep);
  }
  if (d.next.empty()) {
    log::Info("all endpoints removed, no endpoint available for routing");
  } else {
    log::Debug("deployment will install %d endpoints", d.next.size());
  }
}

void Router::RulesStep(Deployment& d) {
  PatternCache patterns;
  if (!PatchRules(d, patterns)) {
    std::optional<RuleOwners> owners;
    for (size_t i = 0; i < d.sets->size(); ++i) {
      const ds::RoutingSet& in = (*d.sets)[i];
      if (d.plan.reuse[i] && !owners.has_value()) {
        owners.emplace(d.oldSets.get(), *d.sets);
      }
      if (d.plan.reuse[i] && ReuseSet(d, i, *owners)) {
        d.h2[in.CCLGroupID] = *d.plan.keys[i];
        log::Debug("reusing cached rules for RoutingSet cg=%d rule=%d (%s)", in.CCLGroupID,
                   in.Rule.ID, in.Rule.Name);
        continue;
      }
      BuildSet(d, i, patterns);
    }
    for (const RuleMap* m : {&d.nextTable->rules, &d.nextTable->wildcardRules}) {
      for (const auto& [k, rule] : *m) {
        Rule::EndpointsReadLock held(*rule);
        for (const auto& ep : rule->Endpoints) {
          d.e2r[ep->ID].push_back(rule.get());
        }
      }
    }
    d.setsUnique = KeysUnique(*d.sets);
  }
  for (const auto& [k, v] : d.c.UpstreamValidations) {
    d.nextTable->upstream[k] = std::vector<std::string>(v.begin(), v.end());
  }
}

bool Router::PatchRules(Deployment& d, PatternCache& patterns) {
  // The old table holds exactly the keys of the old sets. With every key and group in one set
  // only, old and new, a kept set (equal to the old set of its group) finds under its keys the
  // rules the set-by-set path would reuse, and the keys of the other old sets are free once
  // taken out.
  if (!proportional || !d.plan.agentsUnchanged || !d.oldSets || !d.oldSetsUnique) {
    return false;
  }
  const std::vector<ds::RoutingSet>& sets = *d.sets;
  std::unordered_set<int64_t> groups;
  std::unordered_set<int64_t> kept;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (!groups.insert(sets[i].CCLGroupID).second) {
      return false;
    }
    if (d.plan.reuse[i]) {
      kept.insert(sets[i].CCLGroupID);
    }
  }
  if (kept.empty()) {
    return false;
  }
  auto next = std::make_shared<Routing>();
  next->rules = d.oldTable->rules;
  next->wildcardRules = d.oldTable->wildcardRules;
  std::vector<Deployment::TakenOut> taken;
  size_t kept_found = 0;
  for (const auto& old : *d.oldSets) {
    if (kept.count(old.CCLGroupID) != 0) {
      ++kept_found;
      continue;
    }
    for (const auto& dom : old.Domains) {
      bool wildcard = false;
      const std::string_view k = RuleKey(dom.FQDN, &wildcard);
      RuleMap& m = wildcard ? next->wildcardRules : next->rules;
      if (auto it = m.find(k); it != m.end()) {
        taken.push_back(Deployment::TakenOut{wildcard, it->first, std::move(it->second)});
        m.erase(it);
      }
    }
  }
  if (kept_found != kept.size()) {
    return false;
  }
  // Each key of a set to build must be free: held neither by a kept set nor by another set.
  std::set<std::pair<bool, std::string_view>> building;
  for (size_t i = 0; i < sets.size(); ++i) {
    if (d.plan.reuse[i]) {
      continue;
    }
    for (const auto& dom : sets[i].Domains) {
      bool wildcard = false;
      const std::string_view k = RuleKey(dom.FQDN, &wildcard);
      const RuleMap& m = wildcard ? next->wildcardRules : next->rules;
      if (m.find(k) != m.end() || !building.emplace(wildcard, k).second) {
        return false;
      }
    }
  }
  d.nextTable = std::move(next);
  d.takenOut = std::move(taken);
  d.patched = true;
  d.setsUnique = true;
  for (size_t i = 0; i < sets.size(); ++i) {
    const ds::RoutingSet& in = sets[i];
    if (d.plan.reuse[i]) {
      d.h2[in.CCLGroupID] = *d.plan.keys[i];
      log::Debug("reusing cached rules for RoutingSet cg=%d rule=%d (%s)", in.CCLGroupID,
                 in.Rule.ID, in.Rule.Name);
      continue;
    }
    BuildSet(d, i, patterns);
  }
  // The index: the old one without the rules taken out, with the rules built.
  std::vector<const Rule*> gone;
  gone.reserve(d.takenOut.size());
  for (const auto& t : d.takenOut) {
    gone.push_back(t.rule.get());
  }
  std::sort(gone.begin(), gone.end());
  {
    ReadGuard g(confMutex);
    d.e2r.reserve(endpointToRules.size());
    for (const auto& [id, rules] : endpointToRules) {
      std::vector<Rule*> keep;
      keep.reserve(rules.size());
      for (Rule* r : rules) {
        if (!std::binary_search(gone.begin(), gone.end(), r)) {
          keep.push_back(r);
        }
      }
      if (!keep.empty()) {
        d.e2r.emplace(id, std::move(keep));
      }
    }
  }
  for (const auto& rule : d.built) {
    Rule::EndpointsReadLock held(*rule);
    for (const auto& ep : rule->Endpoints) {
      d.e2r[ep->ID].push_back(rule.get());
    }
  }
  return true;
}

void Router::BuildSet(Deployment& d, size_t index, PatternCache& patterns) {
  const ds::RoutingSet& rs = (*d.sets)[index];
  // The rules take the set's external routes with one trailing "/" cut from each base URL; the
  // set itself stays as it came (the deployed configuration, the manifest, the probes).
  std::optional<ds::RoutingRules> cut;
  for (size_t i = 0; i < rs.Rule.ExternalRoutes.size(); ++i) {
    if (const std::string& url = rs.Rule.ExternalRoutes[i].BaseURL;
        !url.empty() && url.back() == '/') {
      if (!cut.has_value()) {
        cut.emplace(rs.Rule);
      }
      CutSlash(cut->ExternalRoutes[i].BaseURL);
    }
  }
  const ds::RoutingRules& rules = cut.has_value() ? *cut : rs.Rule;
  const std::vector<std::string> name_servers = NameServersOf(rs, d.c);
  for (const auto& dom : rs.Domains) {
    BuildRule(d, rs, rules, dom, name_servers, patterns);
  }
  if (const std::optional<std::string>& key = d.plan.keys[index]; key.has_value()) {
    d.h2[rs.CCLGroupID] = *key;
  }
}

void Router::BuildRule(Deployment& d, const ds::RoutingSet& rs, const ds::RoutingRules& rules,
                       const ds::Domain& dom, const std::vector<std::string>& name_servers,
                       PatternCache& patterns) {
  bool wildcard = false;
  const std::string_view k = RuleKey(dom.FQDN, &wildcard);
  RuleMap& target = wildcard ? d.nextTable->wildcardRules : d.nextTable->rules;
  const RuleMap& old = wildcard ? d.oldTable->wildcardRules : d.oldTable->rules;
  std::shared_ptr<Rule> old_rule;
  if (auto it = old.find(k); it != old.end()) {
    old_rule = it->second;
  }
  EndpointList graced_keep;
  if (old_rule) {
    Rule::EndpointsReadLock held(*old_rule);
    for (const auto& ep : old_rule->Endpoints) {
      if (ep->GetGrace()) {
        log::Debug("keep graced ep %s for domain %s", ep->State()->Name, dom.FQDN);
        graced_keep.push_back(ep);
      }
    }
  }
  auto rule = std::make_shared<Rule>();
  rule->FQDN = dom.FQDN;
  rule->DomainID = dom.ID;
  std::shared_ptr<Rule> pred = old_rule;
  if (auto it = target.find(k); it != target.end() && it->second != old_rule) {
    pred = it->second;
    d.replaced.push_back(it->second);
  }
  if (pred) {
    rule->Inherit(*pred);
  }
  d.built.push_back(rule);
  rule->AddTags(rs.Tags);
  rule->RoutingRules = rules;
  if (rule->RoutingRules.DNSNoOfReplies == 0) {
    rule->RoutingRules.DNSNoOfReplies = 1;
  }
  rule->Plugins.assign(rs.Plugins.begin(), rs.Plugins.end());
  rule->ExtTemplates = BuildExtTemplates(rules.ExternalRoutes);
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
    auto it = d.next.find(id);
    if (it != d.next.end() && in_rule.insert(id).second) {
      rule->Endpoints.push_back(it->second);
    }
  }
  rule->ScoreEndpoints = rule->Endpoints;
  FillLookupTables(*rule, rs, patterns);
  // The lists go live in the order of the figures the router holds, as a fresh start sorts
  // them once its first figures come: a rule built later would otherwise keep its build order
  // until one of its nodes reports a different figure. A figure that changes from here to the
  // swap is sorted in after the swap (EndBuilding).
  rule->SortEndpoints();
  log::Debug("Update/Add FQDN: %s => %v", dom.FQDN, rule->RoutingRules.LookupOrder);
  if (auto it = target.find(k); it != target.end()) {
    it->second = rule;
  } else {
    target.emplace(k, rule);
  }
}

void Router::SwapStep(Deployment& d) {
  // What the swap replaces is released after the lock.
  std::map<int64_t, std::shared_ptr<Endpoint>> formerEndpoints;
  std::unordered_map<int64_t, std::vector<Rule*>> formerE2R;
  std::shared_ptr<const std::vector<ds::RoutingSet>> formerSets;
  auto holder = std::make_unique<const LiveHolder>(LiveHolder{d.nextTable});
  for (const auto& rule : d.built) {
    rule->MarkPublished();
  }
  {
    WriteGuard g(confMutex);
    sha = d.c.SHA;
    tags = d.plan.routerTags;
    formerEndpoints.swap(endpoints);
    endpoints = d.next;
    table = d.nextTable;
    formerE2R.swap(endpointToRules);
    endpointToRules = std::move(d.e2r);
    live.Store(std::move(holder));
    prevRSSHAs = std::move(d.h2);
    prevAgentsSHA = d.plan.agentsSHA;
    formerSets = std::exchange(liveSets, d.sets);
    liveSetsUnique = d.setsUnique;
  }
  d.c.RoutingSets.assign(d.sets->begin(), d.sets->end());
  {
    WriteGuard g(lastRConfMutex);
    deployedRConf = std::move(d.c);
  }
  EndBuilding();
}

void Router::RetireStep(Deployment& d) {
  // Rules the new table no longer holds under their key, and the components the new rules
  // took over and replaced.
  std::vector<std::shared_ptr<Rule>> removed_rules;
  auto retire = [&](const RuleMap& old, const RuleMap& now) {
    for (const auto& [k, rule] : old) {
      auto it = now.find(k);
      if (it == now.end()) {
        removed_rules.push_back(rule);
      } else if (it->second != rule) {
        d.replaced.push_back(rule);
      }
    }
  };
  if (d.patched) {
    // Only the keys taken out changed.
    for (auto& t : d.takenOut) {
      const RuleMap& now = t.wildcard ? d.nextTable->wildcardRules : d.nextTable->rules;
      (now.count(t.key) != 0 ? d.replaced : removed_rules).push_back(std::move(t.rule));
    }
    d.takenOut.clear();
  } else {
    retire(d.oldTable->rules, d.nextTable->rules);
    retire(d.oldTable->wildcardRules, d.nextTable->wildcardRules);
  }
  std::vector<std::shared_ptr<Stopper>> components;
  for (const auto& rule : d.built) {
    auto r = rule->TakeRetired();
    components.insert(components.end(), r.begin(), r.end());
  }
  // Health the new configuration drops goes once no request reads the former table: every
  // request that took it before the swap has answered by it, whole.
  WaitReleased(std::move(d.oldTable));
  for (const auto& ep : d.staged) {
    ep->CommitProbes();
  }
  d.staged.clear();
  // The endpoints left alone move to the new list as well, so that no earlier list (every
  // set's domains) stays alive for them; after the swap, since readers see no change.
  if (!d.leftAlone.empty()) {
    std::unordered_set<std::string_view> names;
    for (const auto& rs : *d.sets) {
      for (const auto& dom : rs.Domains) {
        names.insert(dom.FQDN);
      }
    }
    for (const auto& ep : d.leftAlone) {
      ep->KeepRoutingSets(d.sets, names);
    }
    d.leftAlone.clear();
  }
  {
    MutexLock g(retireMu);
    ++retiring;
  }
  SharedWorkerPool().Post([this, components = std::move(components),
                           removed_rules = std::move(removed_rules),
                           replaced = std::move(d.replaced)]() mutable {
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
    MutexLock g(retireMu);
    if (--retiring == 0) {
      retireDone.SignalAll();
    }
  });
  for (const auto& ep : d.removals) {
    UnsubscribeAgent(ep);
    ep->Stop();
  }
}

void Router::WaitReleased(std::shared_ptr<const Routing> former) {
  std::shared_future<void> freed = former->freed.Freed();
  former.reset();
  // The live holder of the former table goes once the read sections that loaded it have ended.
  rcu::Synchronize();
  if (freed.wait_for(kReleaseWait) != std::future_status::ready) {
    log::Debug("former routing table still in use after %v, retiring its health now",
               FormatDuration(std::chrono::nanoseconds(kReleaseWait).count()));
  }
}

void Router::SaveStep(Deployment& d) {
  InitCounters(d);
  // The manifest is the deployed configuration; a set equal to one written before is written
  // with the text it had.
  const std::vector<ds::RoutingSet>& sets = *d.sets;
  auto element = [&](size_t i, const ds::RoutingSet& deployed, std::string& out) -> Status {
    // The deployed set is set i as it came.
    SetDigest* digest = nullptr;
    if (auto it = setDigests.find(sets[i].CCLGroupID);
        it != setDigests.end() && it->second.set.get() == &sets[i]) {
      digest = &it->second;
    }
    if (digest != nullptr && digest->json && proportional) {
      out += *digest->json;
      return OkStatus();
    }
    const size_t at = out.size();
    Status st = ds::AppendJSON(out, deployed);
    if (st.ok() && digest != nullptr) {
      digest->json = std::make_shared<const std::string>(out, at);
    }
    return st;
  };
  Result<std::string> body = [&] {
    ReadGuard g(lastRConfMutex);
    // About the size of the last one.
    return ds::ToJSONSplicingSets(deployedRConf, element, manifestSize + manifestSize / 8);
  }();
  manifestSize = body.ok() ? body->size() : 0;
  SaveManifestText(std::move(body));
  AskFullStatus();
}

void Router::InitCounters(Deployment& d) {
  std::set<int64_t> endpoint_ids = d.seen;
  endpoint_ids.insert(d.gracedIDs.begin(), d.gracedIDs.end());
  // With every domain name once and none graced, the counters' domains are the sets' domain
  // IDs: the same IDs, endpoints and name as last time leave the counters as they are.
  std::optional<std::vector<int64_t>> ids;
  if (d.setsUnique && d.gracedDomains.empty()) {
    ids.emplace();
    for (const auto& rs : *d.sets) {
      for (const auto& dom : rs.Domains) {
        ids->push_back(dom.ID);
      }
    }
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    if (proportional && counted.has_value() && counted->name == d.routerName &&
        counted->domainIDs == *ids && counted->endpointIDs == endpoint_ids) {
      return;
    }
  }
  std::map<std::string, int64_t> domain_ids = std::move(d.gracedDomains);
  for (const auto& rs : *d.sets) {
    for (const auto& dom : rs.Domains) {
      domain_ids[dom.FQDN] = dom.ID;
    }
  }
  stats.Init(d.routerName, domain_ids, endpoint_ids);
  if (ids.has_value()) {
    counted = CountedState{d.routerName, std::move(*ids), std::move(endpoint_ids)};
  } else {
    counted.reset();
  }
}

bool Router::ReuseSet(Deployment& d, size_t index, const RuleOwners& owners) {
  const ds::RoutingSet& rs = (*d.sets)[index];
  RuleMap& p = d.nextTable->rules;
  RuleMap& w = d.nextTable->wildcardRules;
  for (const auto& dom : rs.Domains) {
    bool wildcard = false;
    const std::string_view k = RuleKey(dom.FQDN, &wildcard);
    // The old rule must be the set's own (with the key in two sets it is the later set's),
    // unless a later set holds the key too: that set then decides the key's rule, reusing the
    // old rule only when it is its own, else building its own.
    if (!owners.Owns(rs.CCLGroupID, wildcard, k) && owners.Last(index, wildcard, k)) {
      return false;
    }
    const RuleMap& old = wildcard ? d.oldTable->wildcardRules : d.oldTable->rules;
    const RuleMap& target = wildcard ? w : p;
    auto it = old.find(k);
    if (it == old.end()) {
      return false;
    }
    if (auto cur = target.find(k); cur != target.end() && cur->second != it->second) {
      return false;
    }
  }
  for (const auto& dom : rs.Domains) {
    bool wildcard = false;
    const std::string_view k = RuleKey(dom.FQDN, &wildcard);
    const RuleMap& old = wildcard ? d.oldTable->wildcardRules : d.oldTable->rules;
    // a key that stands twice in the set already holds that same old rule.
    (wildcard ? w : p).try_emplace(std::string(k), old.find(k)->second);
  }
  return true;
}

void Router::BeginBuilding() {
  MutexLock g(removalMu);
  deployBuilding = true;
}

void Router::EndBuilding() {
  std::vector<PendingRemoval> todo;
  std::set<int64_t> sorts;
  {
    MutexLock g(removalMu);
    if (!deployBuilding) {
      return;
    }
    deployBuilding = false;
    todo.swap(pendingRemovals);
    sorts.swap(pendingSorts);
  }
  for (const auto& p : todo) {
    if (p.fqdn.empty()) {
      RemoveEndpoint(p.ep);
    } else {
      RemoveRuleEP(p.fqdn, p.ep);
    }
  }
  // Figures that changed while the rules were built: the index now lists the new rules.
  if (!sorts.empty()) {
    SortRulesOf(sorts);
  }
}

}  // namespace helmix::reqrouter
