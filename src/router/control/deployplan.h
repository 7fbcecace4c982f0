// What a deployment does with each part of a new routing configuration, decided from what is
// live and the new configuration alone: the router's tags, whether the agents changed, which
// routing sets may keep their rules, and which endpoints keep their probes untouched. The
// deployment (deploy.cc) carries the plan out; a table test drives it without a router.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/ds/routing.h"

namespace helmix::reqrouter {

// What is live when a deployment starts, as far as its plan needs it.
struct LiveDeployment {
  std::string agentsSHA;                      // AgentsSHA of the live agent list
  std::map<int64_t, std::string> setKeys;     // reuse key of each live routing set, by CCL group
  std::map<int64_t, std::string> routerTags;  // the router's tags
  // The routing sets of the live table (none before the first deployment).
  std::shared_ptr<const std::vector<ds::RoutingSet>> sets;
};

struct DeployPlan {
  std::map<int64_t, std::string> routerTags;  // tag ID to name
  std::string agentsSHA;                      // of the new agent list; empty when it failed
  bool agentsUnchanged = false;
  // Per routing set of the new configuration, in its order: the reuse key (none when the set
  // could not be hashed or the agents changed) and whether it equals the live one, so that
  // the set's rules may be kept.
  std::vector<std::optional<std::string>> keys;
  std::vector<bool> reuse;
  // Agents listed by a set that is new, changed or gone, or by a group that stands more than
  // once, and agents whose sets that share a domain stand in another order than before (the
  // last of them decides the domain's probe).
  std::set<int64_t> touched;
  // The agents and the router's tags are unchanged: an endpoint of an untouched agent keeps
  // its probes as they are.
  bool keepUntouched = false;

  bool Untouched(int64_t agentID) const { return keepUntouched && touched.count(agentID) == 0; }
};

// The digest of the new configuration's routing set at `index` (none when it cannot be made).
using SetSHAFn = std::function<std::optional<std::string>(size_t index)>;
// The digest of the new configuration's agent list (empty when it cannot be made).
using AgentsSHAFn = std::function<std::string()>;

// The tags of this router from the configuration's router records (name and token ID match):
// their tags, then their static tags.
std::map<int64_t, std::string> RouterTagsOf(const ds::RoutingConfig& c,
                                            const std::string& routerName, int64_t tokenID);
// The name servers of a routing set: the NS of every router record of the set's routers with
// DNS routing on, in the set's order.
std::vector<std::string> NameServersOf(const ds::RoutingSet& rs, const ds::RoutingConfig& c);

// The plan for configuration `c`, whose routing sets are `sets` (the deployment keeps them
// apart from `c`). Sets are hashed through `setSHA` only while the agents are unchanged; the
// agent list through `agentsSHA` when given, else with AgentsSHA.
DeployPlan PlanDeployment(const LiveDeployment& live, const ds::RoutingConfig& c,
                          const std::vector<ds::RoutingSet>& sets, const std::string& routerName,
                          int64_t tokenID, const SetSHAFn& setSHA,
                          const AgentsSHAFn& agentsSHA = nullptr);

}  // namespace helmix::reqrouter
