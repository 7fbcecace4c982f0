// The queue of one between the deploy handler and the deployment: the pending configuration
// (diffs merged onto it, or onto the deployed one when nothing is pending), the pump that starts
// a deployment while one is pending, and the hand-over to the deployed configuration.
#include <set>
#include <thread>

#include "pkg/helpers/memory.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"

namespace helmix::reqrouter {

void Router::Deploy(const std::string&, const std::string&,
                    std::shared_ptr<ds::RoutingConfig> config) {
  if (!config) {
    log::Debug("dropped a null routing configuration");
    return;
  }
  SetLastRConf(std::move(*config));
}

void Router::SetLastRConf(ds::RoutingConfig c) {
  const bool diff = c.IsDiff;
  if (diff) {
    auto merged = mergeDiff(c);
    if (!merged.has_value()) {
      static log::Limited limit;
      limit.Warning("failed to merge routing diff, waiting for full config");
      return;
    }
    c = std::move(*merged);
  }
  if (c.SHA.empty()) {
    static log::Limited limit;
    limit.Warning("dropped a routing configuration without SHA");
    return;
  }
  WriteGuard g(lastRConfMutex);
  if (!diff) {
    waitingForFull = false;
  } else if (waitingForFull) {
    // A diff merged before the refusal was noticed (it raced a refused one): still refused.
    static log::Limited limit;
    limit.Warning("failed to merge routing diff, waiting for full config");
    return;
  }
  if (c.SHA != lastRConf.SHA) {
    log::Debug("Queue deployment with SHA: %s", CutForError(c.SHA));
    lastRConf = std::move(c);
  }
}

std::optional<ds::RoutingConfig> Router::mergeDiff(const ds::RoutingConfig& d) {
  ds::RoutingConfig base;
  {
    ReadGuard g(lastRConfMutex);
    if (waitingForFull) {
      return std::nullopt;
    }
    base = !lastRConf.SHA.empty() ? lastRConf : deployedRConf;
  }
  auto refuse = [this] {
    WriteGuard g(lastRConfMutex);
    waitingForFull = true;
    return std::nullopt;
  };
  if (base.SHA.empty()) {
    return refuse();
  }
  if (!d.RemovedRuleIDs.empty()) {
    static log::Limited limit;
    limit.Warning("refusing routing diff: legacy RemovedRuleIDs (quorvex/router version mismatch)");
    return refuse();
  }
  std::set<int64_t> replaced;
  for (const auto& rs : d.RoutingSets) {
    if (rs.CCLGroupID == 0) {
      static log::Limited limit;
      limit.Warning("refusing routing diff: zero CCLGroupID (quorvex/router version mismatch)");
      return refuse();
    }
    replaced.insert(rs.CCLGroupID);
  }
  for (int64_t id : d.RemovedCCLGroupIDs) {
    replaced.insert(id);
  }
  ds::RoutingConfig out = d;
  out.RoutingSets.clear();
  out.RoutingSets.reserve(base.RoutingSets.size() + d.RoutingSets.size());
  for (auto& rs : base.RoutingSets) {
    if (replaced.count(rs.CCLGroupID) == 0) {
      out.RoutingSets.push_back(std::move(rs));
    }
  }
  for (const auto& rs : d.RoutingSets) {
    out.RoutingSets.push_back(rs);
  }
  out.IsDiff = false;
  out.RemovedRuleIDs.clear();
  out.RemovedCCLGroupIDs.clear();
  return out;
}

ds::RoutingConfig Router::GetLastRConf() const {
  ReadGuard g(lastRConfMutex);
  return lastRConf;
}

ds::RoutingConfig Router::GetDeployedRConf() const {
  ReadGuard g(lastRConfMutex);
  return deployedRConf;
}

bool Router::HasPendingRConf() const {
  ReadGuard g(lastRConfMutex);
  return !lastRConf.SHA.empty();
}

void Router::SetLastRConfDone(const std::string& sha) {
  WriteGuard g(lastRConfMutex);
  if (sha == lastRConf.SHA) {
    deployedRConf = std::move(lastRConf);
    lastRConf = ds::RoutingConfig{};
  }
}

void Router::PumpDeployments() {
  RetryManifestSave();
  // What a replaced deployment or a large bus message freed goes back to the system within a
  // few ticks (64 MiB a tick, in 4 MiB steps), beyond 32 MiB the allocator keeps for reuse.
  ReleaseIdleMemory(32 << 20, 64 << 20, 4 << 20);
  // A running deployment keeps the pending configuration; it is offered again at a later tick.
  if (deployLock.load() != 0 || !HasPendingRConf()) {
    return;
  }
  ds::RoutingConfig c = GetLastRConf();
  StartDeploymentThread(std::move(c));
}

}  // namespace helmix::reqrouter
