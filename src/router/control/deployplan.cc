#include "src/router/control/deployplan.h"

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
    for (const auto& rs : *live.sets) {
      if (unchanged_groups.count(rs.CCLGroupID) == 0) {
        plan.touched.insert(rs.Agents.begin(), rs.Agents.end());
      }
    }
  }
  plan.keepUntouched = plan.routerTags == live.routerTags;
  return plan;
}

}  // namespace helmix::reqrouter
