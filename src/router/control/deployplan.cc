#include "src/router/control/deployplan.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "pkg/ds/hashes.h"

namespace helmix::reqrouter {

namespace {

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

// An endpoint's probes judge each of its domains by the last of its sets that holds the domain,
// so the order of its sets that share a domain decides its domain-to-probe map. Adds to
// `touched` every agent of the kept sets (`kept`: CCL groups, each standing once before and now)
// whose sets of a shared domain no longer stand in the order they had. Nothing is looked at
// further while the kept sets keep their order.
void TouchReordered(const std::vector<ds::RoutingSet>& before,
                    const std::vector<ds::RoutingSet>& now, const std::unordered_set<int64_t>& kept,
                    std::set<int64_t>& touched) {
  auto kept_order = [&](const std::vector<ds::RoutingSet>& sets) {
    std::vector<int64_t> out;
    for (const auto& rs : sets) {
      if (kept.count(rs.CCLGroupID) != 0) {
        out.push_back(rs.CCLGroupID);
      }
    }
    return out;
  };
  if (kept_order(before) == kept_order(now)) {
    return;
  }
  // A kept set is the same before and now, so the domains it shares are those it shares now.
  std::unordered_map<std::string_view, int> times;
  for (const auto& rs : now) {
    for (const auto& dom : rs.Domains) {
      ++times[dom.FQDN];
    }
  }
  // Per agent not yet touched, its kept sets that share a domain, in their order.
  auto orders = [&](const std::vector<ds::RoutingSet>& sets) {
    std::unordered_map<int64_t, std::vector<int64_t>> out;
    for (const auto& rs : sets) {
      if (kept.count(rs.CCLGroupID) == 0 ||
          std::none_of(rs.Domains.begin(), rs.Domains.end(),
                       [&](const ds::Domain& d) { return times[d.FQDN] > 1; })) {
        continue;
      }
      for (int64_t agent : rs.Agents) {
        if (touched.count(agent) == 0) {
          out[agent].push_back(rs.CCLGroupID);
        }
      }
    }
    return out;
  };
  auto had = orders(before);
  for (auto& [agent, groups] : orders(now)) {
    auto it = had.find(agent);
    if (it == had.end() || it->second != groups) {
      touched.insert(agent);
    }
  }
  // An agent whose sets of shared domains all went is touched by their going already.
}

}  // namespace

std::map<int64_t, std::string> RouterTagsOf(const ds::RoutingConfig& c,
                                            const std::string& routerName, int64_t tokenID) {
  std::map<int64_t, std::string> out;
  for (const auto& rr : c.Routers) {
    if (rr.Name == routerName && rr.PrivateTokenID == tokenID) {
      for (const auto& t : rr.Tags) {
        out[t.ID] = t.Name;
      }
      for (const auto& t : rr.StaticTags) {
        out[t.ID] = t.Name;
      }
    }
  }
  return out;
}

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

DeployPlan PlanDeployment(const LiveDeployment& live, const ds::RoutingConfig& c,
                          const std::vector<ds::RoutingSet>& sets, const std::string& routerName,
                          int64_t tokenID, const SetSHAFn& setSHA, const AgentsSHAFn& agentsSHA) {
  DeployPlan plan;
  plan.routerTags = RouterTagsOf(c, routerName, tokenID);
  if (agentsSHA) {
    plan.agentsSHA = agentsSHA();
  } else if (auto a = ds::AgentsSHA(c.Agents); a.ok()) {
    plan.agentsSHA = std::move(a.value());
  }
  plan.agentsUnchanged = !plan.agentsSHA.empty() && plan.agentsSHA == live.agentsSHA;
  plan.keys.resize(sets.size());
  plan.reuse.assign(sets.size(), false);
  if (!plan.agentsUnchanged) {
    return plan;
  }
  std::set<int64_t> unchanged_groups;
  for (size_t i = 0; i < sets.size(); ++i) {
    const ds::RoutingSet& rs = sets[i];
    if (std::optional<std::string> sha = setSHA(i); sha.has_value()) {
      plan.keys[i] = ReuseKey(*sha, rs, c);
    }
    auto prev = live.setKeys.find(rs.CCLGroupID);
    if (plan.keys[i].has_value() && prev != live.setKeys.end() && prev->second == *plan.keys[i]) {
      plan.reuse[i] = true;
      unchanged_groups.insert(rs.CCLGroupID);
    } else {
      plan.touched.insert(rs.Agents.begin(), rs.Agents.end());
    }
  }
  if (live.sets) {
    // A group that stands more than once, before or now, is not taken as kept for its agents:
    // which of its sets the recorded key was made from is not known.
    std::unordered_map<int64_t, std::pair<int, int>> times;  // before, now
    for (const auto& rs : *live.sets) {
      ++times[rs.CCLGroupID].first;
    }
    for (const auto& rs : sets) {
      ++times[rs.CCLGroupID].second;
    }
    std::unordered_set<int64_t> kept;
    for (int64_t g : unchanged_groups) {
      if (times[g] == std::pair(1, 1)) {
        kept.insert(g);
      }
    }
    for (const auto* list : {live.sets.get(), &sets}) {
      for (const auto& rs : *list) {
        if (kept.count(rs.CCLGroupID) == 0) {
          plan.touched.insert(rs.Agents.begin(), rs.Agents.end());
        }
      }
    }
    TouchReordered(*live.sets, sets, kept, plan.touched);
  }
  plan.keepUntouched = plan.routerTags == live.routerTags;
  return plan;
}

}  // namespace helmix::reqrouter
