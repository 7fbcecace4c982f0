// CCL groups and their sources: git repositories and settings, files and their versions, a
// group's state on each agent and router, and the file key of deployments (UniqID).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"
#include "pkg/ds/records.h"

namespace helmix::ds {

// A file ID and version: the key by which deployments name their files.
struct UniqID {
  // Defaulted equality compares both members, so the same file at two versions gives two different
  // keys.
  int64_t FileID = 0;
  int64_t Version = 0;
  bool operator==(const UniqID&) const = default;
  // Each F entry gives a member's name, its JSON key and its pointer; RowNames in catalogue.cc
  // uses the key, or the name when the key is empty, in this order.
  static constexpr auto Fields() {
    return std::make_tuple(F("FileID", "fileId", &UniqID::FileID),
                           F("Version", "version", &UniqID::Version));
  }
};

struct GitRepo {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  int64_t OrgID = 0;
  // An absent time compares unequal to a held zero time.
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const GitRepo&) const = default;
  static constexpr auto Fields() {
    using G = GitRepo;
    return std::make_tuple(F("ID", "id", &G::ID), F("Name", "name", &G::Name),
                           F("URL", "url", &G::URL), F("OrgID", "orgId", &G::OrgID),
                           F("CreatedAt", "createdAt", &G::CreatedAt),
                           F("UpdatedAt", "updatedAt", &G::UpdatedAt));
  }
};

// A CCL group's git settings.
struct GitConfig {
  int64_t ID = 0;
  int64_t CCLGroupID = 0;
  // The repository these settings point at; CCLGroup::HasGitRepo treats 0 as none.
  int64_t GitRepoID = 0;
  std::string Branch;
  std::string Path;
  bool operator==(const GitConfig&) const = default;
  static constexpr auto Fields() {
    using G = GitConfig;
    return std::make_tuple(F("ID", "id", &G::ID), F("CCLGroupID", "cclGroupId", &G::CCLGroupID),
                           F("GitRepoID", "gitRepoId", &G::GitRepoID),
                           F("Branch", "branch", &G::Branch), F("Path", "path", &G::Path));
  }
};

// A CCL source file and its versions.
struct File {
  int64_t ID = 0;
  std::string Name;
  std::string Directory;
  std::string Branch;
  std::string Label;
  int64_t GitRepoID = 0;
  int64_t OrgID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const File&) const = default;
  static constexpr auto Fields() {
    using R = File;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("Name", "name", &R::Name),
        F("Directory", "directory", &R::Directory), F("Branch", "branch", &R::Branch),
        F("Label", "label", &R::Label), F("GitRepoID", "gitRepoId", &R::GitRepoID),
        F("OrgID", "orgId", &R::OrgID), F("CreatedAt", "createdAt", &R::CreatedAt),
        F("UpdatedAt", "updatedAt", &R::UpdatedAt));
  }
};

// FileID and Version together match the members of a UniqID.
struct FileVersion {
  int64_t ID = 0;
  int64_t FileID = 0;
  // Name and Directory are the two parts that FilePath combines.
  std::string Name;
  std::string Directory;
  int64_t Version = 0;
  std::string Source;
  std::string SHA;
  std::string GitSHA;
  std::optional<Time> CreatedAt;
  bool operator==(const FileVersion&) const = default;
  // The name alone when the directory is empty; else the directory (less one leading "/")
  // joined with the name by "/" and cleaned as a path.
  std::string FilePath() const;
  static constexpr auto Fields() {
    using V = FileVersion;
    return std::make_tuple(F("ID", "id", &V::ID), F("FileID", "fileId", &V::FileID),
                           F("Name", "name", &V::Name), F("Directory", "directory", &V::Directory),
                           F("Version", "version", &V::Version), F("Source", "source", &V::Source),
                           F("SHA", "sha", &V::SHA), F("GitSHA", "gitSha", &V::GitSHA),
                           F("CreatedAt", "createdAt", &V::CreatedAt));
  }
};

// The state of a CCL group on one agent.
struct CGState {
  int64_t ID = 0;
  int64_t CCLGroupID = 0;
  int64_t AgentID = 0;
  bool Deployed = false;
  std::string Error;
  int64_t Retries = 0;
  std::string SHA;
  // Value-initialized by {}, so it starts at its zero value.
  CGRollingUpgradeStatus RollingUpgradeStatus{};
  // Held as optionals; the Get methods below turn an absent time into the zero Time.
  std::optional<Time> LastFailed;
  std::optional<Time> LastRetry;
  std::optional<Time> DeployedAt;
  bool operator==(const CGState&) const = default;
  // The times, or the zero time when absent.
  Time GetLastFailed() const;
  Time GetLastRetry() const;
  Time GetDeployedAt() const;
  static constexpr auto Fields() {
    using C = CGState;
    return std::make_tuple(
        F("ID", "id", &C::ID), F("CCLGroupID", "cclGroupId", &C::CCLGroupID),
        F("AgentID", "agentId", &C::AgentID), F("Deployed", "deployed", &C::Deployed),
        F("Error", "error", &C::Error), F("Retries", "retries", &C::Retries),
        F("SHA", "sha", &C::SHA),
        F("RollingUpgradeStatus", "rollingUpgradeStatus", &C::RollingUpgradeStatus),
        F("LastFailed", "lastFailed", &C::LastFailed), F("LastRetry", "lastRetry", &C::LastRetry),
        F("DeployedAt", "deployedAt", &C::DeployedAt));
  }
};

// The deployment of a CCL group on one router.
struct RouterState {
  // Keyed by group and router, with only a deploy time where CGState also tracks retries and
  // errors.
  int64_t ID = 0;
  int64_t CCLGroupID = 0;
  int64_t RouterID = 0;
  std::optional<Time> DeployedAt;
  bool operator==(const RouterState&) const = default;
  static constexpr auto Fields() {
    using R = RouterState;
    return std::make_tuple(F("ID", "id", &R::ID), F("CCLGroupID", "cclGroupId", &R::CCLGroupID),
                           F("RouterID", "routerId", &R::RouterID),
                           F("DeployedAt", "deployedAt", &R::DeployedAt));
  }
};

struct CCLGroup {
  int64_t ID = 0;
  std::string Name;
  int64_t OrgID = 0;
  bool Root = false;
  bool TrackLatest = false;
  bool Deployed = false;
  // Written as ds::RoutingRules because inside the class the member of the same name would clash
  // with the type name.
  Box<ds::RoutingRules> RoutingRules;
  Box<ds::GitConfig> GitConfig;
  // Absent when no main file is set; Includes holds further UniqID keys.
  std::optional<UniqID> MainFile;
  List<UniqID> Includes;
  List<CGState> States;
  List<RouterState> RouterStates;
  List<Domain> Domains;
  // The same shape as TagSet in catalogue.h, a list of lists of tags.
  List<List<Tag>> TagSets;
  // Duration keeps nanoseconds in its ns member, as the Duration scan in catalogue.cc fills it.
  Duration CompileTimeout;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  // Defaulted equality compares every member, nested lists and boxes included, so Box, List,
  // Duration and each nested record need their own ==.
  bool operator==(const CCLGroup&) const = default;
  // The group has git settings with a repository ID above 0; that ID, else 0.
  bool HasGitRepo() const;
  int64_t GitRepoID() const;
  static constexpr auto Fields() {
    using C = CCLGroup;
    // RoutingRules and GitConfig are the only members here with a flag, kOmitEmpty.
    return std::make_tuple(
        F("ID", "id", &C::ID), F("Name", "name", &C::Name), F("OrgID", "orgId", &C::OrgID),
        F("Root", "root", &C::Root), F("TrackLatest", "trackLatest", &C::TrackLatest),
        F("Deployed", "deployed", &C::Deployed),
        F("RoutingRules", "routingRules", &C::RoutingRules, kOmitEmpty),
        F("GitConfig", "gitConfig", &C::GitConfig, kOmitEmpty),
        F("MainFile", "mainFile", &C::MainFile), F("Includes", "includes", &C::Includes),
        F("States", "states", &C::States), F("RouterStates", "routerStates", &C::RouterStates),
        F("Domains", "domains", &C::Domains), F("TagSets", "tagSets", &C::TagSets),
        F("CompileTimeout", "compileTimeout", &C::CompileTimeout),
        F("CreatedAt", "createdAt", &C::CreatedAt), F("UpdatedAt", "updatedAt", &C::UpdatedAt));
  }
};

// Each declaration has a matching HELMIX_DS_DEFINE line in ccl.cc.
HELMIX_DS_DECLARE(UniqID)
HELMIX_DS_DECLARE(GitRepo)
HELMIX_DS_DECLARE(GitConfig)
HELMIX_DS_DECLARE(File)
HELMIX_DS_DECLARE(FileVersion)
HELMIX_DS_DECLARE(CGState)
HELMIX_DS_DECLARE(RouterState)
HELMIX_DS_DECLARE(CCLGroup)

}  // namespace helmix::ds
