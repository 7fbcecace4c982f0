// Deployments of CCL groups: each agent's part, the deployment log and rolling upgrades.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ds/ccl.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"
#include "pkg/ds/records.h"

namespace helmix::ds {

// One agent's part of a deployment.
struct DeployState {
  int64_t ID = 0;
  int64_t DeployID = 0;
  int64_t CCLGroupID = 0;
  int64_t AgentID = 0;
  // Value-initialised to 0, which is none of DeployStatus's values (they start at 1), so String on
  // a fresh record gives "unknown".
  DeployStatus Status{};
  std::string Error;
  Duration CompileTime;
  bool operator==(const DeployState&) const = default;
  // Keys are camelCase with "Id" for identifiers, e.g. CCLGroupID travels as "cclGroupId".
  static constexpr auto Fields() {
    using D = DeployState;
    return std::make_tuple(F("ID", "id", &D::ID), F("DeployID", "deployId", &D::DeployID),
                           F("CCLGroupID", "cclGroupId", &D::CCLGroupID),
                           F("AgentID", "agentId", &D::AgentID), F("Status", "status", &D::Status),
                           F("Error", "error", &D::Error),
                           F("CompileTime", "compileTime", &D::CompileTime));
  }
};

// A CCL deployment.
struct Deploy {
  int64_t ID = 0;
  int64_t CCLGroupID = 0;
  std::string GitSHA;
  // Also 0 until set, outside DeployMethod's 1 to 5, so String gives "unknown".
  DeployMethod Method{};
  bool Detached = false;
  bool Root = false;
  DeployStatus Status{};
  // Agent IDs as plain numbers; the per-agent outcomes are kept separately in States.
  List<int64_t> Agents;
  List<DeployState> States;
  // Optional here but a plain UniqID in DeployLog, so it must be checked for a value before being
  // passed to DeployLog::MatchesFiles.
  std::optional<UniqID> MainFile;
  List<UniqID> Includes;
  std::optional<Time> Expiry;
  List<Tag> FilterTags;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Equality includes States and FilterTags, so every nested DeployState and Tag is compared too.
  bool operator==(const Deploy&) const = default;
  static constexpr auto Fields() {
    using D = Deploy;
    return std::make_tuple(
        F("ID", "id", &D::ID), F("CCLGroupID", "cclGroupId", &D::CCLGroupID),
        F("GitSHA", "gitSha", &D::GitSHA), F("Method", "method", &D::Method),
        F("Detached", "detached", &D::Detached), F("Root", "root", &D::Root),
        F("Status", "status", &D::Status), F("Agents", "agents", &D::Agents),
        F("States", "states", &D::States), F("MainFile", "mainFile", &D::MainFile),
        F("Includes", "includes", &D::Includes), F("Expiry", "expiry", &D::Expiry),
        F("FilterTags", "filterTags", &D::FilterTags), F("CreatedAt", "createdAt", &D::CreatedAt),
        F("UpdatedAt", "updatedAt", &D::UpdatedAt));
  }
};

// The record of one deployment.
struct DeployLog {
  int64_t ID = 0;
  int64_t CCLGroupID = 0;
  // Not optional, unlike Deploy::MainFile, so MatchesFiles always has a main file to compare.
  UniqID MainFile;
  List<UniqID> Includes;
  // Qualified as helmix::Time because the member itself is named Time; using the bare type name
  // here and then declaring a member of that name would change its meaning inside the class, which
  // C++ rejects.
  std::optional<helmix::Time> Time;
  bool operator==(const DeployLog&) const = default;
  // True when the main file has the same file ID and version, the include lists are as long,
  // and every given include is among the log's includes (in any order).
  bool MatchesFiles(const UniqID& main, const std::vector<UniqID>& includes) const;
  static constexpr auto Fields() {
    using D = DeployLog;
    return std::make_tuple(F("ID", "id", &D::ID), F("CCLGroupID", "cclGroupId", &D::CCLGroupID),
                           F("MainFile", "mainFile", &D::MainFile),
                           F("Includes", "includes", &D::Includes), F("Time", "time", &D::Time));
  }
};

// One agent's step in a rolling upgrade.
struct RollingUpgradeAgent {
  int64_t ID = 0;
  int64_t RollingUpgradeID = 0;
  int64_t AgentID = 0;
  int64_t Position = 0;
  // Value-initialised to 0, which here is Pending, so a fresh step reads "pending" rather than the
  // "unknown" a fresh DeployState gives.
  RollingUpgradeStatus Status{};
  std::string Error;
  std::optional<Time> UpdatedAt;
  bool operator==(const RollingUpgradeAgent&) const = default;
  static constexpr auto Fields() {
    using R = RollingUpgradeAgent;
    // Keys follow the same scheme: RollingUpgradeID travels as "rollingUpgradeId".
    return std::make_tuple(
        F("ID", "id", &R::ID), F("RollingUpgradeID", "rollingUpgradeId", &R::RollingUpgradeID),
        F("AgentID", "agentId", &R::AgentID), F("Position", "position", &R::Position),
        F("Status", "status", &R::Status), F("Error", "error", &R::Error),
        F("UpdatedAt", "updatedAt", &R::UpdatedAt));
  }
};

// A rolling upgrade of a CCL group.
struct RollingUpgrade {
  int64_t ID = 0;
  int64_t CCLGroupID = 0;
  std::string GitSHA;
  // File IDs with versions, the same type as Deploy's MainFile and Includes.
  List<UniqID> Files;
  List<RollingUpgradeAgent> Agents;  // in upgrade order
  Duration Interval;
  bool AutoApply = false;
  bool Paused = false;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const RollingUpgrade&) const = default;
  static constexpr auto Fields() {
    using R = RollingUpgrade;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("CCLGroupID", "cclGroupId", &R::CCLGroupID),
        F("GitSHA", "gitSha", &R::GitSHA), F("Files", "files", &R::Files),
        F("Agents", "agents", &R::Agents), F("Interval", "interval", &R::Interval),
        F("AutoApply", "autoApply", &R::AutoApply), F("Paused", "paused", &R::Paused),
        F("CreatedAt", "createdAt", &R::CreatedAt), F("UpdatedAt", "updatedAt", &R::UpdatedAt));
  }
};

// Declares the codec operations that deploys.cc defines.
HELMIX_DS_DECLARE(DeployState)
HELMIX_DS_DECLARE(Deploy)
HELMIX_DS_DECLARE(DeployLog)
HELMIX_DS_DECLARE(RollingUpgradeAgent)
HELMIX_DS_DECLARE(RollingUpgrade)

}  // namespace helmix::ds
