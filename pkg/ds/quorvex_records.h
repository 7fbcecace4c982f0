// The records of Quorvex's database that only the other components use: accounts and
// organisations, CCL groups with their files, deployments and rolling upgrades, invalidations,
// audit entries, sessions and tokens. Each declares its members once in its field table (JSON
// keys in camelCase); the table names are in pkg/ds/catalogue.h. The router never reads them.
// Secrets (password hashes and salts, private keys, client secrets, session tokens) have no JSON
// key: they never leave the process in a JSON text.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "pkg/ds/config.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"
#include "pkg/ds/records.h"
#include "pkg/helpers/rwlock.h"

namespace helmix::ds {

// Kinds of accounts, invalidation states and audit severities: numbers without texts.
enum class AccountType : int64_t {};
enum class InvalidationState : int64_t {};
enum class SeverityLevel : int64_t {};
// The cache server's process state: 1 "Running", 2 "Stopped", 3 "Starting", 4 "Stopping",
// 5 "Died, restarting", else "Unknown".
enum class CorvaneState : int64_t {
  Running = 1,
  Stopped = 2,
  Starting = 3,
  Stopping = 4,
  Died = 5
};
std::string String(CorvaneState s);
// Kind of a user session: 1 "User Login", 2 "API Token", 3 "Intermediate Login", else "Unknown".
enum class SessionKind : int64_t { UserLogin = 1, APIToken = 2, IntermediateLogin = 3 };
std::string String(SessionKind k);

// A lock that belongs to one record value: copies and assignments get a lock of their own, and
// it never makes two records differ. It is not a member of any field table.
struct RecordLock {
  mutable RWLock mu;
  RecordLock() = default;
  RecordLock(const RecordLock&) {}
  RecordLock& operator=(const RecordLock&) { return *this; }
  bool operator==(const RecordLock&) const { return true; }
};

// A file ID and version: the key by which deployments name their files.
struct UniqID {
  int64_t FileID = 0;
  int64_t Version = 0;
  bool operator==(const UniqID&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("FileID", "fileId", &UniqID::FileID),
                           F("Version", "version", &UniqID::Version));
  }
};

// Read and write rights on one resource type.
struct AccessRight {
  std::string ResourceType;
  bool Read = false;
  bool Write = false;
  bool operator==(const AccessRight&) const = default;
  static constexpr auto Fields() {
    using A = AccessRight;
    return std::make_tuple(F("ResourceType", "resourceType", &A::ResourceType),
                           F("Read", "read", &A::Read), F("Write", "write", &A::Write));
  }
};

struct Role {
  int64_t ID = 0;
  std::string Name;
  int64_t OrgID = 0;
  List<AccessRight> AccessRights;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const Role&) const = default;
  static constexpr auto Fields() {
    using R = Role;
    return std::make_tuple(
        F("ID", "id", &R::ID), F("Name", "name", &R::Name), F("OrgID", "orgId", &R::OrgID),
        F("AccessRights", "accessRights", &R::AccessRights),
        F("CreatedAt", "createdAt", &R::CreatedAt), F("UpdatedAt", "updatedAt", &R::UpdatedAt));
  }
};

// A user account of Quorvex.
struct Account {
  int64_t ID = 0;
  std::string Name;
  AccountType Type{};
  std::string Email;
  std::string UID;
  std::string PasswordHash;  // secret: no JSON key
  std::string Salt;          // secret: no JSON key
  bool Locked = false;
  bool MFAEnabled = false;
  MapStringString Attributes;
  int64_t RoleID = 0;
  Box<ds::Role> Role;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const Account&) const = default;
  static constexpr auto Fields() {
    using A = Account;
    return std::make_tuple(
        F("ID", "id", &A::ID), F("Name", "name", &A::Name), F("Type", "type", &A::Type),
        F("Email", "email", &A::Email), F("UID", "uid", &A::UID),
        F("PasswordHash", "", &A::PasswordHash, kNoJSON), F("Salt", "", &A::Salt, kNoJSON),
        F("Locked", "locked", &A::Locked), F("MFAEnabled", "mfaEnabled", &A::MFAEnabled),
        F("Attributes", "attributes", &A::Attributes), F("RoleID", "roleId", &A::RoleID),
        F("Role", "role", &A::Role, kOmitEmpty), F("CreatedAt", "createdAt", &A::CreatedAt),
        F("UpdatedAt", "updatedAt", &A::UpdatedAt));
  }
};

// An ACME account.
struct ACMEAccount {
  int64_t ID = 0;
  std::string DirectoryURL;
  List<std::string> Contact;
  std::string EABKeyID;
  std::string EABHMACKey;  // secret: no JSON key
  std::string CAStatus;
  bool CAACheck = false;
  std::string CAAIdentity;
  std::string PublicKey;
  std::string PrivateKey;  // secret: no JSON key
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const ACMEAccount&) const = default;
  static constexpr auto Fields() {
    using A = ACMEAccount;
    return std::make_tuple(
        F("ID", "id", &A::ID), F("DirectoryURL", "directoryUrl", &A::DirectoryURL),
        F("Contact", "contact", &A::Contact), F("EABKeyID", "eabKeyId", &A::EABKeyID),
        F("EABHMACKey", "", &A::EABHMACKey, kNoJSON), F("CAStatus", "caStatus", &A::CAStatus),
        F("CAACheck", "caaCheck", &A::CAACheck), F("CAAIdentity", "caaIdentity", &A::CAAIdentity),
        F("PublicKey", "publicKey", &A::PublicKey), F("PrivateKey", "", &A::PrivateKey, kNoJSON),
        F("CreatedAt", "createdAt", &A::CreatedAt), F("UpdatedAt", "updatedAt", &A::UpdatedAt));
  }
};

// An organisation's identity provider and its user-to-role mapping.
struct UIDToRole {
  int64_t ID = 0;
  int64_t IDPID = 0;
  std::string UID;
  int64_t RoleID = 0;
  bool operator==(const UIDToRole&) const = default;
  static constexpr auto Fields() {
    using U = UIDToRole;
    return std::make_tuple(F("ID", "id", &U::ID), F("IDPID", "idpId", &U::IDPID),
                           F("UID", "uid", &U::UID), F("RoleID", "roleId", &U::RoleID));
  }
};

struct IDP {
  int64_t ID = 0;
  int64_t OrgID = 0;
  std::string ClientID;
  std::string ClientSecret;  // secret: no JSON key
  std::string BaseURL;
  List<std::string> Scopes;
  std::string Identifier;
  bool RequireRole = false;
  List<UIDToRole> UIDToRoles;
  bool operator==(const IDP&) const = default;
  static constexpr auto Fields() {
    using I = IDP;
    return std::make_tuple(F("ID", "id", &I::ID), F("OrgID", "orgId", &I::OrgID),
                           F("ClientID", "clientId", &I::ClientID),
                           F("ClientSecret", "", &I::ClientSecret, kNoJSON),
                           F("BaseURL", "baseUrl", &I::BaseURL), F("Scopes", "scopes", &I::Scopes),
                           F("Identifier", "identifier", &I::Identifier),
                           F("RequireRole", "requireRole", &I::RequireRole),
                           F("UIDToRoles", "uidToRoles", &I::UIDToRoles));
  }
};

struct Org {
  int64_t ID = 0;
  std::string Name;
  bool Locked = false;
  Duration AccessTTL;
  Duration RefreshTTL;
  bool RequireMFA = false;
  List<Account> Accounts;
  Box<ds::IDP> IDP;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const Org&) const = default;
  // True when one of the organisation's accounts has that ID.
  bool IsMember(int64_t account_id) const;
  static constexpr auto Fields() {
    using O = Org;
    return std::make_tuple(
        F("ID", "id", &O::ID), F("Name", "name", &O::Name), F("Locked", "locked", &O::Locked),
        F("AccessTTL", "accessTtl", &O::AccessTTL), F("RefreshTTL", "refreshTtl", &O::RefreshTTL),
        F("RequireMFA", "requireMfa", &O::RequireMFA), F("Accounts", "accounts", &O::Accounts),
        F("IDP", "idp", &O::IDP, kOmitEmpty), F("CreatedAt", "createdAt", &O::CreatedAt),
        F("UpdatedAt", "updatedAt", &O::UpdatedAt));
  }
};

// An account's permission on a resource type.
struct Perm {
  int64_t ID = 0;
  int64_t AccountID = 0;
  std::string ResourceType;
  bool Read = false;
  bool Write = false;
  bool operator==(const Perm&) const = default;
  static constexpr auto Fields() {
    using P = Perm;
    return std::make_tuple(F("ID", "id", &P::ID), F("AccountID", "accountId", &P::AccountID),
                           F("ResourceType", "resourceType", &P::ResourceType),
                           F("Read", "read", &P::Read), F("Write", "write", &P::Write));
  }
};

// Expiry, label and role of a custom session.
struct CustomSession {
  std::optional<Time> Expiry;
  std::string Label;
  int64_t RoleID = 0;
  bool operator==(const CustomSession&) const = default;
  static constexpr auto Fields() {
    using C = CustomSession;
    return std::make_tuple(F("Expiry", "expiry", &C::Expiry), F("Label", "label", &C::Label),
                           F("RoleID", "roleId", &C::RoleID));
  }
};

// A user session.
struct Session {
  int64_t ID = 0;
  std::string UID;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string Label;
  std::string StateToken;       // secret: no JSON key
  std::string IDPRefreshToken;  // secret: no JSON key
  std::string KeyID;
  SessionKind Kind{};
  std::optional<Time> Expiry;
  int64_t RoleID = 0;
  int64_t HomeOrgID = 0;
  int64_t ImpersonatorID = 0;
  std::optional<Time> CreatedAt;
  bool operator==(const Session&) const = default;
  static constexpr auto Fields() {
    using S = Session;
    return std::make_tuple(
        F("ID", "id", &S::ID), F("UID", "uid", &S::UID), F("AccountID", "accountId", &S::AccountID),
        F("OrgID", "orgId", &S::OrgID), F("Label", "label", &S::Label),
        F("StateToken", "", &S::StateToken, kNoJSON),
        F("IDPRefreshToken", "", &S::IDPRefreshToken, kNoJSON), F("KeyID", "keyId", &S::KeyID),
        F("Kind", "kind", &S::Kind), F("Expiry", "expiry", &S::Expiry),
        F("RoleID", "roleId", &S::RoleID), F("HomeOrgID", "homeOrgId", &S::HomeOrgID),
        F("ImpersonatorID", "impersonatorId", &S::ImpersonatorID),
        F("CreatedAt", "createdAt", &S::CreatedAt));
  }
};

// Tokens of components and their sharing between organisations.
struct PrivateToken {
  int64_t ID = 0;
  std::string Name;
  int64_t OrgID = 0;
  TokenType Type{};
  std::string PublicKey;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const PrivateToken&) const = default;
  static constexpr auto Fields() {
    using P = PrivateToken;
    return std::make_tuple(
        F("ID", "id", &P::ID), F("Name", "name", &P::Name), F("OrgID", "orgId", &P::OrgID),
        F("Type", "type", &P::Type), F("PublicKey", "publicKey", &P::PublicKey),
        F("CreatedAt", "createdAt", &P::CreatedAt), F("UpdatedAt", "updatedAt", &P::UpdatedAt));
  }
};

struct SharedToken {
  int64_t ID = 0;
  int64_t PrivateTokenID = 0;
  int64_t OrgID = 0;
  std::optional<Time> CreatedAt;
  bool operator==(const SharedToken&) const = default;
  static constexpr auto Fields() {
    using S = SharedToken;
    return std::make_tuple(
        F("ID", "id", &S::ID), F("PrivateTokenID", "privateTokenId", &S::PrivateTokenID),
        F("OrgID", "orgId", &S::OrgID), F("CreatedAt", "createdAt", &S::CreatedAt));
  }
};

// An audit-log entry.
struct LogEntry {
  int64_t ID = 0;
  std::string TraceID;
  std::string KeyType;
  int64_t KeyID = 0;
  std::string Message;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
  std::string ClientIP;
  SeverityLevel Severity{};
  std::string SessionID;
  std::optional<Time> CreatedAt;
  bool operator==(const LogEntry&) const = default;
  static constexpr auto Fields() {
    using L = LogEntry;
    return std::make_tuple(
        F("ID", "id", &L::ID), F("TraceID", "traceId", &L::TraceID),
        F("KeyType", "keyType", &L::KeyType), F("KeyID", "keyId", &L::KeyID),
        F("Message", "message", &L::Message), F("AccountID", "accountId", &L::AccountID),
        F("OrgID", "orgId", &L::OrgID), F("ClientIP", "clientIp", &L::ClientIP),
        F("Severity", "severity", &L::Severity), F("SessionID", "sessionId", &L::SessionID),
        F("CreatedAt", "createdAt", &L::CreatedAt));
  }
};

// ---- CCL groups, files and deployments ------------------------------------------------------

struct GitRepo {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  int64_t OrgID = 0;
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

struct FileVersion {
  int64_t ID = 0;
  int64_t FileID = 0;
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
  CGRollingUpgradeStatus RollingUpgradeStatus{};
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
  Box<ds::RoutingRules> RoutingRules;
  Box<ds::GitConfig> GitConfig;
  std::optional<UniqID> MainFile;
  List<UniqID> Includes;
  List<CGState> States;
  List<RouterState> RouterStates;
  List<Domain> Domains;
  List<List<Tag>> TagSets;
  Duration CompileTimeout;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const CCLGroup&) const = default;
  // The group has git settings with a repository ID above 0; that ID, else 0.
  bool HasGitRepo() const;
  int64_t GitRepoID() const;
  static constexpr auto Fields() {
    using C = CCLGroup;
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

// One agent's part of a deployment.
struct DeployState {
  int64_t ID = 0;
  int64_t DeployID = 0;
  int64_t CCLGroupID = 0;
  int64_t AgentID = 0;
  DeployStatus Status{};
  std::string Error;
  Duration CompileTime;
  bool operator==(const DeployState&) const = default;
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
  DeployMethod Method{};
  bool Detached = false;
  bool Root = false;
  DeployStatus Status{};
  List<int64_t> Agents;
  List<DeployState> States;
  std::optional<UniqID> MainFile;
  List<UniqID> Includes;
  std::optional<Time> Expiry;
  List<Tag> FilterTags;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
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
  UniqID MainFile;
  List<UniqID> Includes;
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
  RollingUpgradeStatus Status{};
  std::string Error;
  std::optional<Time> UpdatedAt;
  bool operator==(const RollingUpgradeAgent&) const = default;
  static constexpr auto Fields() {
    using R = RollingUpgradeAgent;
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

// A command for an agent and its result.
struct Command {
  int64_t ID = 0;
  std::string Cmd;
  std::string TraceID;
  int64_t AgentID = 0;
  RawJSON Result;
  std::string Status;
  std::string Error;
  bool operator==(const Command&) const = default;
  static constexpr auto Fields() {
    using C = Command;
    return std::make_tuple(F("ID", "id", &C::ID), F("Cmd", "command", &C::Cmd),
                           F("TraceID", "traceId", &C::TraceID),
                           F("AgentID", "agentId", &C::AgentID), F("Result", "result", &C::Result),
                           F("Status", "status", &C::Status), F("Error", "error", &C::Error));
  }
};

// A named set of option values for components of one kind, and one value in such a set.
struct ConfigValue {
  int64_t ID = 0;
  int64_t ConfigSetID = 0;
  std::string Flag;
  std::string Value;
  bool Overridable = false;
  std::string DataType;
  std::string Description;
  bool operator==(const ConfigValue&) const = default;
  static constexpr auto Fields() {
    using C = ConfigValue;
    return std::make_tuple(F("ID", "id", &C::ID), F("ConfigSetID", "configSetID", &C::ConfigSetID),
                           F("Flag", "flag", &C::Flag), F("Value", "value", &C::Value),
                           F("Overridable", "overridable", &C::Overridable),
                           F("DataType", "dataType", &C::DataType),
                           F("Description", "description", &C::Description));
  }
};

struct ConfigSet {
  int64_t ID = 0;
  std::string Name;
  ComponentType Type;
  int64_t Weight = 0;
  List<int64_t> Components;
  List<ConfigValue> Values;
  List<Tag> Tags;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  bool operator==(const ConfigSet&) const = default;
  static constexpr auto Fields() {
    using C = ConfigSet;
    return std::make_tuple(
        F("ID", "id", &C::ID), F("Name", "name", &C::Name), F("Type", "type", &C::Type),
        F("Weight", "weight", &C::Weight), F("Components", "components", &C::Components),
        F("Values", "values", &C::Values), F("Tags", "tags", &C::Tags),
        F("CreatedAt", "createdAt", &C::CreatedAt), F("UpdatedAt", "updatedAt", &C::UpdatedAt));
  }
};

// ---- invalidations --------------------------------------------------------------------------

// A simple invalidation request.
struct BasicInvalidationRequest {
  std::string Domain;
  int64_t Retries = 0;
  Duration AttemptTTL;
  MapStringString Headers;
  std::string Method;
  std::string Path;
  bool Broadcast = false;
  bool operator==(const BasicInvalidationRequest&) const = default;
  static constexpr auto Fields() {
    using B = BasicInvalidationRequest;
    return std::make_tuple(F("Domain", "domain", &B::Domain), F("Retries", "retries", &B::Retries),
                           F("AttemptTTL", "attemptTtl", &B::AttemptTTL),
                           F("Headers", "headers", &B::Headers), F("Method", "method", &B::Method),
                           F("Path", "path", &B::Path), F("Broadcast", "broadcast", &B::Broadcast));
  }
};

// One agent's error for an invalidation.
struct InvalidationError {
  int64_t ID = 0;
  int64_t InvalidationID = 0;
  int64_t AgentID = 0;
  std::string Error;
  std::optional<Time> CreatedAt;
  bool operator==(const InvalidationError&) const = default;
  static constexpr auto Fields() {
    using I = InvalidationError;
    return std::make_tuple(F("ID", "id", &I::ID),
                           F("InvalidationID", "invalidationId", &I::InvalidationID),
                           F("AgentID", "agentId", &I::AgentID), F("Error", "error", &I::Error),
                           F("CreatedAt", "createdAt", &I::CreatedAt));
  }
};

// An agent watched by an invalidation.
struct AgentInvalidation {
  int64_t ID = 0;
  int64_t InvalidationID = 0;
  int64_t AgentID = 0;
  int64_t Seq = 0;
  Box<ds::Agent> Agent;
  bool operator==(const AgentInvalidation&) const = default;
  static constexpr auto Fields() {
    using A = AgentInvalidation;
    return std::make_tuple(F("ID", "id", &A::ID),
                           F("InvalidationID", "invalidationId", &A::InvalidationID),
                           F("AgentID", "agentId", &A::AgentID), F("Seq", "seq", &A::Seq),
                           F("Agent", "agent", &A::Agent, kOmitEmpty));
  }
};

// A cache invalidation of a CCL group. Its own lock guards QuorvexErrors for AppendQuorvexErr.
struct Invalidation {
  int64_t ID = 0;
  int64_t CCLGroupID = 0;
  Duration ExecutionTTL;
  std::string Method;
  List<Domain> Domains;
  List<std::string> Paths;
  MapStringString Headers;
  List<List<Tag>> Tags;
  bool Monitoring = false;
  InvalidationState State{};
  List<std::string> QuorvexErrors;  // guarded by lock.mu
  int64_t ObjectsInvalidated = 0;
  List<InvalidationError> AgentErrors;
  List<AgentInvalidation> Agents;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  RecordLock lock;
  bool operator==(const Invalidation&) const = default;
  // Appends the text to QuorvexErrors under the invalidation's lock.
  void AppendQuorvexErr(std::string text);
  // 0 without an ID; in state 2 or 3 the span from creation to the last update, in any other
  // state the time from creation to `now`; to the nearest millisecond (halves away from zero).
  // An absent time counts as the zero time.
  Duration CalcDuration(Time now = Time::Now()) const;
  static constexpr auto Fields() {
    using I = Invalidation;
    return std::make_tuple(
        F("ID", "id", &I::ID), F("CCLGroupID", "cclGroupId", &I::CCLGroupID),
        F("ExecutionTTL", "executionTtl", &I::ExecutionTTL), F("Method", "method", &I::Method),
        F("Domains", "domains", &I::Domains), F("Paths", "paths", &I::Paths),
        F("Headers", "headers", &I::Headers), F("Tags", "tags", &I::Tags),
        F("Monitoring", "monitoring", &I::Monitoring), F("State", "state", &I::State),
        F("QuorvexErrors", "quorvexErrors", &I::QuorvexErrors),
        F("ObjectsInvalidated", "objectsInvalidated", &I::ObjectsInvalidated),
        F("AgentErrors", "agentErrors", &I::AgentErrors), F("Agents", "agents", &I::Agents),
        F("CreatedAt", "createdAt", &I::CreatedAt), F("UpdatedAt", "updatedAt", &I::UpdatedAt));
  }
};

HELMIX_DS_DECLARE(UniqID)
HELMIX_DS_DECLARE(AccessRight)
HELMIX_DS_DECLARE(Role)
HELMIX_DS_DECLARE(Account)
HELMIX_DS_DECLARE(ACMEAccount)
HELMIX_DS_DECLARE(UIDToRole)
HELMIX_DS_DECLARE(IDP)
HELMIX_DS_DECLARE(Org)
HELMIX_DS_DECLARE(Perm)
HELMIX_DS_DECLARE(CustomSession)
HELMIX_DS_DECLARE(Session)
HELMIX_DS_DECLARE(PrivateToken)
HELMIX_DS_DECLARE(SharedToken)
HELMIX_DS_DECLARE(LogEntry)
HELMIX_DS_DECLARE(GitRepo)
HELMIX_DS_DECLARE(GitConfig)
HELMIX_DS_DECLARE(File)
HELMIX_DS_DECLARE(FileVersion)
HELMIX_DS_DECLARE(CGState)
HELMIX_DS_DECLARE(RouterState)
HELMIX_DS_DECLARE(CCLGroup)
HELMIX_DS_DECLARE(DeployState)
HELMIX_DS_DECLARE(Deploy)
HELMIX_DS_DECLARE(DeployLog)
HELMIX_DS_DECLARE(RollingUpgradeAgent)
HELMIX_DS_DECLARE(RollingUpgrade)
HELMIX_DS_DECLARE(Command)
HELMIX_DS_DECLARE(ConfigValue)
HELMIX_DS_DECLARE(ConfigSet)
HELMIX_DS_DECLARE(BasicInvalidationRequest)
HELMIX_DS_DECLARE(InvalidationError)
HELMIX_DS_DECLARE(AgentInvalidation)
HELMIX_DS_DECLARE(Invalidation)

// The table of each record (pkg/ds/catalogue.h has those of the shared records).
std::string_view Table(const Account&);
std::string_view Table(const ACMEAccount&);
std::string_view Table(const AgentInvalidation&);
std::string_view Table(const CCLGroup&);
std::string_view Table(const CGState&);
std::string_view Table(const ConfigSet&);
std::string_view Table(const ConfigValue&);
std::string_view Table(const Deploy&);
std::string_view Table(const DeployLog&);
std::string_view Table(const DeployState&);
std::string_view Table(const File&);
std::string_view Table(const FileVersion&);
std::string_view Table(const GitConfig&);
std::string_view Table(const GitRepo&);
std::string_view Table(const IDP&);
std::string_view Table(const Invalidation&);
std::string_view Table(const InvalidationError&);
std::string_view Table(const LogEntry&);
std::string_view Table(const Org&);
std::string_view Table(const Perm&);
std::string_view Table(const PrivateToken&);
std::string_view Table(const Role&);
std::string_view Table(const RollingUpgrade&);
std::string_view Table(const RollingUpgradeAgent&);
std::string_view Table(const RouterState&);
std::string_view Table(const Session&);
std::string_view Table(const SharedToken&);

// ---- operations on any value ----------------------------------------------------------------

namespace catalogue_internal {

// Go's name of a type without its package: "Agent" for helmix::ds::Agent.
std::string BareTypeName(const std::type_info& t);
std::string LowerASCII(std::string s);

template <typename T>
struct Deref {
  using type = T;
};
template <typename T>
struct Deref<T*> {
  using type = T;
};
template <typename T>
struct Deref<std::optional<T>> {
  using type = T;
};
template <typename T>
struct Deref<Box<T>> {
  using type = T;
};
template <typename T>
struct Deref<std::shared_ptr<T>> {
  using type = T;
};

template <typename T>
struct Elem : Deref<T> {};
template <typename T>
struct Elem<List<T>> {
  using type = T;
};
template <typename T>
struct Elem<std::vector<T>> {
  using type = T;
};

template <typename T>
constexpr bool kIsRef = !std::is_same_v<typename Deref<T>::type, T>;

// The value a reference holds, or null.
template <typename T>
const typename Deref<T>::type* Follow(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    return v;
  } else {
    return v ? &*v : nullptr;
  }
}

// The ID member of the value reached through at most two references, when it is an integer.
template <typename T>
bool FindID(const T& v, int depth, int64_t& id) {
  using U = std::remove_cv_t<T>;
  if constexpr (kIsRef<U>) {
    if (depth >= 2) {
      return false;
    }
    const auto* next = Follow(v);
    return next != nullptr && FindID(*next, depth + 1, id);
  } else if constexpr (requires { v.ID; }) {
    if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(v.ID)>>) {
      id = static_cast<int64_t>(v.ID);
      return true;
    } else {
      return false;
    }
  } else {
    return false;
  }
}

}  // namespace catalogue_internal

// The type name of a value in lower case; for a reference or a list, of its element type
// ("agent" for an Agent, a pointer to one or a list of them).
template <typename T>
std::string PermGetType(const T&) {
  using E = std::remove_cv_t<typename catalogue_internal::Elem<std::remove_cv_t<T>>::type>;
  return catalogue_internal::LowerASCII(catalogue_internal::BareTypeName(typeid(E)));
}

// Sets the entry's key type to the value's type name in lower case (of the referred type for a
// reference) and, when the value followed through at most two references is a record with an
// integer member ID, its key ID. A null pointer, std::nullopt or an empty Box of no type known
// beyond the null (std::nullptr_t) changes nothing.
template <typename T>
void SetKey(LogEntry& e, const T& value) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return;
  } else {
    using E = std::remove_cv_t<typename catalogue_internal::Deref<U>::type>;
    e.KeyType = catalogue_internal::LowerASCII(catalogue_internal::BareTypeName(typeid(E)));
    int64_t id = 0;
    if (catalogue_internal::FindID(value, 0, id)) {
      e.KeyID = id;
    }
  }
}

// ---- registries -----------------------------------------------------------------------------

// The invalidation-request registry: empty, and the type of its requests.
const std::map<std::string, std::any>& InvalidationRequestRegistry();
const std::type_info& InvalidationRequestType();
// The resource types of Quorvex's permissions: the lower-cased type names of 44 records (the
// router record under "router") to an empty record of that kind.
const std::map<std::string, std::any>& PermResourceTypes();
// The same for GitConfig and TagSet.
const std::map<std::string, std::any>& GitResourceTypes();

}  // namespace helmix::ds
