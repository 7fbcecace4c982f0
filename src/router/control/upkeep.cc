// Between deployments: the agents' heartbeat subscriptions (one per endpoint), the utilization
// they report, the throttled re-sort of the rules that use an endpoint, and the removal of an
// endpoint from one rule or from all of them.
#include <chrono>

#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/rule.h"

namespace helmix::reqrouter {

namespace {

// Least gap between two immediate sorts of a large rule group. lastSort is one clock for all
// endpoints, so a sort for one agent also holds back the next large sort of another.
constexpr std::chrono::milliseconds kSortThrottle{500};
// An endpoint used by at most this many rules has them sorted at once, whatever the time since the
// last sort; above it the throttle applies.
constexpr size_t kSortAtOnce = 5;

std::string NameOf(const Endpoint& ep) {
  return ep.WithState([](const EpState& s) { return s.Name; });
}

}  // namespace

void Router::SubscribeAgent(const std::shared_ptr<Endpoint>& ep) {
  MutexLock g(subMu);
  SubscribeAgentLocked(ep);
}

// Caller holds subMu. Returns early when the endpoint's map entry is already on the current
// subject. Otherwise any old subscription is dropped first, so a renamed agent, a failed subject
// or a missing connection leaves the endpoint with none, and a later call subscribes afresh.
void Router::SubscribeAgentLocked(const std::shared_ptr<Endpoint>& ep) {
  const std::string name = NameOf(*ep);
  auto gen = cnats::New("agent", name);
  // On failure the subject is empty, so the check below drops any subscription held on a non-empty
  // subject before the error is logged.
  std::string subject = gen.ok() ? gen->AgentHeartbeatUpdate() : std::string();
  if (ep->SubHB) {
    auto it = agentSubs.find(ep->ID);
    if (it != agentSubs.end() && it->second && it->second->Subject() == subject) {
      return;
    }
    // The agent's name changed: its heartbeats come on another subject now.
    if (it != agentSubs.end() && it->second) {
      (void)it->second->Unsubscribe();
      log::Debug("unsubscribed from HB for agent %s", name);
    }
    if (it != agentSubs.end()) {
      agentSubs.erase(it);
    }
    ep->SubHB.reset();
  }
  auto n = Nats();
  if (n == nullptr) {
    log::Debug("Not connected to nats, will wait with subscription to agent %s", name);
    return;
  }
  if (!gen.ok()) {
    log::Error("failed to generate subject for agent %s", name);
    return;
  }
  auto sub = cnats::SubscribePayload<std::shared_ptr<ds::Heartbeat>>(
      *n, subject,
      [this](const std::string& subj, const std::string& reply, std::shared_ptr<ds::Heartbeat> hb) {
        AgentHeartbeat(subj, reply, std::move(hb));
      });
  if (!sub.ok()) {
    log::Error("failed to subscribe to %s, %v", subject, sub.error().Text());
    return;
  }
  // Kept both in agentSubs by agent ID and on the endpoint; UnsubscribeAgent compares the two
  // pointers to decide which entry to erase.
  agentSubs[ep->ID] = sub.value();
  ep->SubHB = sub.value();
  log::Debug("subscribed to HB for agent %s on %s", name, subject);
}

void Router::UnsubscribeAgent(const std::shared_ptr<Endpoint>& ep) {
  MutexLock g(subMu);
  if (!ep->SubHB) {
    return;
  }
  auto it = agentSubs.find(ep->ID);
  const std::string name = NameOf(*ep);
  // The map entry is erased only when it is this endpoint's own subscription; if not, the
  // endpoint's subscription is ended directly and the entry stays.
  if (it != agentSubs.end() && it->second.get() == ep->SubHB.get()) {
    if (Status s = it->second->Unsubscribe(); !s.ok()) {
      log::Error("failed to unsubscribe from endpoint %s", name);
    } else {
      log::Debug("unsubscribed from HB for agent %s", name);
    }
    agentSubs.erase(it);
  } else if (auto* sub = static_cast<cnats::Subscription*>(ep->SubHB.get())) {
    (void)sub->Unsubscribe();
    log::Debug("unsubscribed from HB for agent %s", name);
  }
  ep->SubHB.reset();
}

void Router::AgentHeartbeat(const std::string& subject, const std::string&,
                            std::shared_ptr<ds::Heartbeat> hb) {
  if (!hb) {
    return;  // a "null" body carries no figures
  }
  std::string name;
  // When the subject yields no name, name stays empty and the search below matches only an
  // endpoint with an empty name.
  if (auto a = cnats::Agent(subject); a.ok()) {
    name = a.value();
  } else {
    static log::Limited limit;
    limit.Warning("failed to get name from subject for agent %v", subject);
  }
  log::Debug("Agent heartbeat receieved from: %s", name);
  if (hb->UID.empty()) {
    return;
  }
  if (std::string mine = GetUID(); hb->UID != mine) {
    static log::Limited limit;
    limit.Warning("received heartbeat from agent of wrong helmix, HB UID: %s Router UID: %s",
                  CutForError(hb->UID), CutForError(mine));
    return;
  }
  // ID of the endpoint whose figures changed, -1 for none. The sort runs after the read guard is
  // released, since its path takes removalMu and confMutex again.
  int64_t changed = -1;
  {
    ReadGuard g(confMutex);
    std::shared_ptr<Endpoint> ep;
    for (const auto& [id, e] : endpoints) {
      if (e->WithState([&](const EpState& s) { return s.Name == name; })) {
        ep = e;
        break;
      }
    }
    if (!ep) {
      log::Debug("received HB from agent not yet configured in router: %s", name);
      return;
    }
    // Exact comparison of both figures: a heartbeat repeating the stored values neither writes nor
    // triggers a sort.
    if (hb->Mbps != ep->GetUtilization() || hb->Score != ep->GetUtilizationScore()) {
      ep->SetUtilization(hb->Mbps, hb->Score);
      changed = ep->ID;
    }
  }
  if (changed >= 0) {
    sortEndpointsThrottled(changed);
  }
}

void Router::sortEndpointsThrottled(int64_t agent_id) {
  {
    // The rules a running deployment builds are not in the index yet.
    MutexLock removal(removalMu);
    // The change is also recorded for the building deployment, and the rules already indexed are
    // still sorted below.
    if (deployBuilding) {
      pendingSorts.insert(agent_id);
    }
  }
  size_t count = 0;
  {
    ReadGuard g(confMutex);
    if (auto it = endpointToRules.find(agent_id); it != endpointToRules.end()) {
      count = it->second.size();
    }
  }
  if (count == 0) {
    return;
  }
  // Example: an endpoint in 3 rules is sorted at once; in 8 rules, only when 500 ms have passed
  // since lastSort and this thread wins the exchange.
  if (count > kSortAtOnce) {
    const auto now = std::chrono::steady_clock::now();
    auto last = lastSort.load();
    // A lost exchange reloads `last` with the winner's time, so the trailing sort is set 500 ms
    // after that.
    if (now - last < kSortThrottle || !lastSort.compare_exchange_strong(last, now)) {
      // Inside the window (`last` is the latest sort): sorted once at the window's end.
      ScheduleTrailingSort(agent_id, last + kSortThrottle);
      return;
    }
  }
  SortRulesOf({agent_id});
}

// `sorted` makes a rule shared by several of the agents get sorted once per call.
void Router::SortRulesOf(const std::set<int64_t>& agents) {
  ReadGuard g(confMutex);
  std::set<Rule*> sorted;
  for (int64_t id : agents) {
    auto it = endpointToRules.find(id);
    if (it == endpointToRules.end()) {
      continue;
    }
    for (Rule* rule : it->second) {
      if (sorted.insert(rule).second) {
        rule->SortEndpoints();
      }
    }
  }
}

// The deadline is set only when the batch is empty, so later agents join without pushing it back:
// deferred at 100 ms with the last sort at 0, the deadline is 500; another at 300 joins, and it
// stays 500. The worker thread starts on first use.
void Router::ScheduleTrailingSort(int64_t agent_id, std::chrono::steady_clock::time_point at) {
  MutexLock l(trailingMu);
  if (trailingStopped) {
    return;
  }
  if (trailingAgents.empty()) {
    trailingAt = at;
  }
  trailingAgents.insert(agent_id);
  if (!trailingThread.joinable()) {
    trailingThread = std::jthread([this] { TrailingSortLoop(); });
  }
  trailingCv.SignalAll();
}

void Router::TrailingSortLoop() {
  MutexLock l(trailingMu);
  while (!trailingStopped) {
    if (trailingAgents.empty()) {
      trailingCv.Wait(trailingMu);
      continue;
    }
    // A later change keeps the window's end: a wake before it only checks for the stop.
    if (std::chrono::steady_clock::now() < trailingAt) {
      trailingCv.WaitUntil(trailingMu, trailingAt);
      continue;
    }
    std::set<int64_t> agents;
    agents.swap(trailingAgents);
    // Released for the sort, so changes arriving meanwhile queue into the emptied batch with a
    // fresh deadline.
    l.Unlock();
    // The trailing sort opens a window of its own.
    lastSort.store(std::chrono::steady_clock::now());
    SortRulesOf(agents);
    l.Lock();
  }
}

void Router::SetStatusDirty() { statusDirty.store(1); }

void Router::RemoveRuleEP(const std::string& fqdn, const std::shared_ptr<Endpoint>& ep) {
  MutexLock removal(removalMu);
  if (deployBuilding) {
    pendingRemovals.push_back(PendingRemoval{fqdn, ep});
    return;
  }
  WriteGuard g(confMutex);
  if (auto it = table->rules.find(fqdn); it != table->rules.end()) {
    it->second->RemoveEndpoint(ep->ID);
  }
  // A wildcard name also removes the endpoint from the wildcard rule keyed without the leading
  // "*.": "*.a.b" uses key "a.b". The bare "*." is skipped by the length check.
  if (fqdn.size() > 2 && fqdn.compare(0, 2, "*.") == 0) {
    if (auto it = table->wildcardRules.find(std::string_view(fqdn).substr(2));
        it != table->wildcardRules.end()) {
      it->second->RemoveEndpoint(ep->ID);
    }
  }
}

void Router::RemoveEndpoint(const std::shared_ptr<Endpoint>& ep) {
  // removalMu is held throughout, then confMutex, then subMu inside UnsubscribeAgent: the lock
  // order this path sets.
  MutexLock removal(removalMu);
  if (deployBuilding) {
    // Applied once the deployment has swapped its table in, so a stopped endpoint never
    // enters the live table.
    pendingRemovals.push_back(PendingRemoval{"", ep});
    return;
  }
  WriteGuard g(confMutex);
  for (const RuleMap* m : {&table->rules, &table->wildcardRules}) {
    for (const auto& [k, r] : *m) {
      r->RemoveEndpoint(ep->ID);
    }
  }
  UnsubscribeAgent(ep);
  if (auto it = endpoints.find(ep->ID); it != endpoints.end()) {
    it->second->Stop();
    endpoints.erase(it);
  }
  // The next deployment rebuilds every rule, so a node that comes back is routed again.
  prevAgentsSHA.clear();
  if (endpoints.empty()) {
    log::Info("all endpoints removed, no endpoint available for routing");
  } else {
    log::Info("Removed endpoint, %d endpoints remaining", endpoints.size());
  }
  AskFullStatus();
}

}  // namespace helmix::reqrouter
