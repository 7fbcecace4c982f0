/*
 * Tests PlanDeployment by comparing a plan for a next configuration with what a deployment of a
 * previous configuration leaves live. Small builders (Agent, Set, Router, Config) make routing
 * configurations, LiveOf turns one into a LiveDeployment, and a table of cases checks which sets
 * are reused, which agents are touched and whether untouched agents are kept. Each set's key is
 * its RoutingSetSHA, passed to the planner as a per-index hasher.
 */
#include "src/router/control/deployplan.h"

#include <gtest/gtest.h>

#include "pkg/ds/hashes.h"

namespace helmix::reqrouter {
namespace {

const char* const kName = "r1";
constexpr int64_t kToken = 7;

// Name and base URL follow from the ID, so equal ID lists give equal agent lists and an equal
// AgentsSHA.
ds::Agent Agent(int64_t id) {
  ds::Agent a;
  a.ID = id;
  a.Name = "node" + std::to_string(id);
  a.Config.BaseURL = "http://node" + std::to_string(id);
  return a;
}

ds::RoutingSet Set(int64_t group, std::vector<int64_t> agents, const std::string& fqdn,
                   std::vector<int64_t> routers = {}) {
  ds::RoutingSet rs;
  rs.CCLGroupID = group;
  rs.Agents = agents;
  rs.RouterIDs = routers;
  ds::Domain d;
  // The domain ID is derived from the group (group 2 gives 20), so two sets of one group also
  // share their domain ID.
  d.ID = group * 10;
  d.FQDN = fqdn;
  rs.Domains.push_back(d);
  return rs;
}

ds::RouterRecord Router(int64_t id, const std::string& ns,
                        std::vector<std::pair<int64_t, std::string>> tags = {}) {
  ds::RouterRecord rr;
  rr.ID = id;
  // Name and token match what Plan passes to PlanDeployment.
  rr.Name = kName;
  rr.PrivateTokenID = kToken;
  rr.Config.NS = ns;
  rr.Config.DNSRouting = true;
  for (const auto& [tid, name] : tags) {
    ds::Tag t;
    t.ID = tid;
    t.Name = name;
    rr.Tags.push_back(t);
  }
  return rr;
}

struct Config {
  std::vector<int64_t> agents;
  std::vector<ds::RoutingSet> sets;
  std::vector<ds::RouterRecord> routers;
  ds::RoutingConfig Make() const {
    ds::RoutingConfig c;
    for (int64_t id : agents) {
      c.Agents.push_back(Agent(id));
    }
    c.Routers = routers;
    c.RoutingSets = sets;
    return c;
  }
};

DeployPlan Plan(const LiveDeployment& live, const ds::RoutingConfig& c) {
  return PlanDeployment(live, c, c.RoutingSets, kName, kToken,
                        [&](size_t i) -> std::optional<std::string> {
                          // A hashing error becomes an empty key rather than a failure of the
                          // plan.
                          auto h = ds::RoutingSetSHA(c.RoutingSets[i]);
                          return h.ok() ? std::optional(h.value()) : std::nullopt;
                        });
}

// What a deployment of `c` leaves live.
LiveDeployment LiveOf(const ds::RoutingConfig& c) {
  LiveDeployment live;
  live.agentsSHA = ds::AgentsSHA(c.Agents).value();
  DeployPlan p = Plan(live, c);  // the same agents: every set is hashed
  for (size_t i = 0; i < c.RoutingSets.size(); ++i) {
    // value() throws on an empty key, so every set of `c` must hash. Keys are stored by CCL group,
    // so a group that stands twice keeps the key of its last set.
    live.setKeys[c.RoutingSets[i].CCLGroupID] = p.keys[i].value();
  }
  live.routerTags = p.routerTags;
  live.sets = std::make_shared<const std::vector<ds::RoutingSet>>(c.RoutingSets);
  return live;
}

TEST(DeployPlan, WhatIsKeptFollowsTheLiveState) {
  const Config base{{1, 2, 3},
                    {Set(1, {1, 2}, "a.example"), Set(2, {3}, "b.example", {9})},
                    {Router(9, "ns1.example.", {{4, "edge"}})}};
  struct Case {
    const char* name;
    std::optional<Config> live;  // none: nothing deployed yet
    Config next;
    bool agentsUnchanged;
    std::vector<bool> reuse;
    // Agent IDs whose sets the plan marks as changed: in "a set moved to other agents" this is the
    // union of the old agents {1, 2} and the new agents {2, 3}.
    std::set<int64_t> touched;
    bool keepUntouched;
  };
  Config moved = base;
  moved.sets[0] = Set(1, {2, 3}, "a.example");
  Config removed = base;
  removed.sets.pop_back();
  Config other_ns = base;
  other_ns.routers[0].Config.NS = "ns2.example.";
  Config other_tags = base;
  other_tags.routers[0] = Router(9, "ns1.example.", {{5, "core"}});
  Config other_agents = base;
  other_agents.agents.push_back(4);
  // Agent 2 stands in sets 1 and 3, which share a.example: it alone sees their order. Agent 4
  // stands in sets 3 and 4, which share nothing, and agent 1 in set 1 alone.
  const Config sharing{{1, 2, 3, 4},
                       {Set(1, {1, 2}, "a.example"), Set(2, {3}, "b.example"),
                        Set(3, {2, 4}, "a.example"), Set(4, {4}, "d.example")},
                       {}};
  Config reordered = sharing;  // sets 3 and 1 change places, 4 and 2 too
  std::swap(reordered.sets[0], reordered.sets[2]);
  std::swap(reordered.sets[1], reordered.sets[3]);
  Config moved_last = sharing;  // set 1 sent again at the end, as a diff that removes and re-adds
  std::rotate(moved_last.sets.begin(), moved_last.sets.begin() + 1, moved_last.sets.end());
  Config unshared = sharing;  // the same order change without a shared domain
  unshared.sets[2].Domains[0].FQDN = "c.example";
  Config unshared_reordered = unshared;
  std::swap(unshared_reordered.sets[0], unshared_reordered.sets[2]);
  Config twice = base;  // a group in two sets
  // Group 2 gets a second set with agent 1, so the expected touched agents are 1 (new) and 3
  // (group 2's first set).
  twice.sets.push_back(Set(2, {1}, "b.example"));
  const Case cases[] = {
      {"first deployment", std::nullopt, base, false, {false, false}, {}, false},
      {"unchanged", base, base, true, {true, true}, {}, true},
      {"a set moved to other agents", base, moved, true, {false, true}, {1, 2, 3}, true},
      {"a set removed", base, removed, true, {true}, {3}, true},
      {"its routers' name server changed", base, other_ns, true, {true, false}, {3}, true},
      {"the router's tags changed", base, other_tags, true, {true, true}, {}, false},
      {"the agents changed", base, other_agents, false, {false, false}, {}, false},
      {"sets of a shared domain change places",
       sharing,
       reordered,
       true,
       {true, true, true, true},
       {2},
       true},
      {"a set of a shared domain goes to the end",
       sharing,
       moved_last,
       true,
       {true, true, true, true},
       {2},
       true},
      {"sets without a shared domain change places",
       unshared,
       unshared_reordered,
       true,
       {true, true, true, true},
       {},
       true},
      {"a group stands twice", base, twice, true, {true, true, false}, {1, 3}, true},
      {"a group stood twice", twice, base, true, {true, false}, {1, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no previous configuration the live state is default-constructed, so agentsSHA cannot
    // match and nothing is reused.
    LiveDeployment live = c.live ? LiveOf(c.live->Make()) : LiveDeployment{};
    DeployPlan p = Plan(live, c.next.Make());
    EXPECT_EQ(p.agentsUnchanged, c.agentsUnchanged);
    EXPECT_EQ(p.reuse, c.reuse);
    EXPECT_EQ(p.touched, c.touched);
    EXPECT_EQ(p.keepUntouched, c.keepUntouched);
    // There is one key slot per next set, filled only when the agents are unchanged.
    EXPECT_EQ(p.keys.size(), c.next.sets.size());
    for (const auto& k : p.keys) {
      EXPECT_EQ(k.has_value(), c.agentsUnchanged);
    }
    for (int64_t id : c.next.agents) {
      // Untouched holds only when untouched agents are kept and the agent is not touched. For "a
      // set removed" (touched {3}) agents 1 and 2 are untouched and agent 3 is not.
      EXPECT_EQ(p.Untouched(id), c.keepUntouched && c.touched.count(id) == 0) << id;
    }
  }
  // Router tags come from the router records alone: the router's tag {4, "edge"} appears even
  // against an empty live state.
  EXPECT_EQ(Plan(LiveDeployment{}, base.Make()).routerTags,
            (std::map<int64_t, std::string>{{4, "edge"}}));
}

}  // namespace
}  // namespace helmix::reqrouter
