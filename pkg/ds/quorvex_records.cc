#include "pkg/ds/quorvex_records.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "pkg/ds/catalogue.h"
#include "pkg/ds/codec.h"
#include "pkg/ds/reports.h"
#include "pkg/file/file.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {

std::string String(CorvaneState s) {
  switch (s) {
    case CorvaneState::Running:
      return "Running";
    case CorvaneState::Stopped:
      return "Stopped";
    case CorvaneState::Starting:
      return "Starting";
    case CorvaneState::Stopping:
      return "Stopping";
    case CorvaneState::Died:
      return "Died, restarting";
  }
  return "Unknown";
}

std::string String(SessionKind k) {
  switch (k) {
    case SessionKind::UserLogin:
      return "User Login";
    case SessionKind::APIToken:
      return "API Token";
    case SessionKind::IntermediateLogin:
      return "Intermediate Login";
  }
  return "Unknown";
}

bool Org::IsMember(int64_t account_id) const {
  return std::any_of(Accounts.begin(), Accounts.end(),
                     [&](const Account& a) { return a.ID == account_id; });
}

std::string FileVersion::FilePath() const {
  if (Directory.empty()) {
    return Name;
  }
  std::string_view dir = Directory;
  if (dir.front() == '/') {
    dir.remove_prefix(1);
  }
  if (dir.empty()) {
    return file::CleanPath(Name);
  }
  return file::CleanPath(std::string(dir) + "/" + Name);
}

namespace {

Time OrZero(const std::optional<Time>& t) { return t.value_or(Time()); }

}  // namespace

Time CGState::GetLastFailed() const { return OrZero(LastFailed); }
Time CGState::GetLastRetry() const { return OrZero(LastRetry); }
Time CGState::GetDeployedAt() const { return OrZero(DeployedAt); }

bool CCLGroup::HasGitRepo() const { return GitConfig && GitConfig->GitRepoID > 0; }

int64_t CCLGroup::GitRepoID() const { return HasGitRepo() ? GitConfig->GitRepoID : 0; }

bool DeployLog::MatchesFiles(const UniqID& main, const std::vector<UniqID>& includes) const {
  if (!(MainFile == main) || includes.size() != Includes.size()) {
    return false;
  }
  return std::all_of(includes.begin(), includes.end(), [&](const UniqID& want) {
    return std::find(Includes.begin(), Includes.end(), want) != Includes.end();
  });
}

void Invalidation::AppendQuorvexErr(std::string text) {
  WriteGuard g(lock.mu);
  QuorvexErrors.SetFilled();
  QuorvexErrors.push_back(std::move(text));
}

Duration Invalidation::CalcDuration(Time now) const {
  if (ID == 0) {
    return Duration(0);
  }
  const int64_t raw = static_cast<int64_t>(State) == 2 || static_cast<int64_t>(State) == 3
                          ? OrZero(UpdatedAt).Sub(OrZero(CreatedAt))
                          : now.Sub(OrZero(CreatedAt));
  // To the nearest millisecond, halves away from zero, saturating at the ends of the range.
  constexpr int64_t kMs = 1000000;
  const int64_t whole = raw / kMs;
  const int64_t rest = raw % kMs;
  int64_t ms = whole;
  if (rest >= kMs / 2) {
    ms++;
  } else if (rest <= -kMs / 2) {
    ms--;
  }
  int64_t out = 0;
  if (__builtin_mul_overflow(ms, kMs, &out)) {
    out = ms > 0 ? (INT64_MAX / kMs) * kMs : (INT64_MIN / kMs) * kMs;
  }
  return Duration(out);
}

namespace catalogue_internal {

std::string BareTypeName(const std::type_info& t) {
  std::string name = textfmt_internal::DemangledName(t.name());
  if (size_t dot = name.rfind('.');
      dot != std::string::npos && name.find('<') == std::string::npos) {
    name.erase(0, dot + 1);
  }
  return name;
}

std::string LowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

}  // namespace catalogue_internal

HELMIX_DS_TABLE(Account)
HELMIX_DS_TABLE(ACMEAccount)
HELMIX_DS_TABLE(AgentInvalidation)
HELMIX_DS_TABLE(CCLGroup)
HELMIX_DS_TABLE(CGState)
HELMIX_DS_TABLE(ConfigSet)
HELMIX_DS_TABLE(ConfigValue)
HELMIX_DS_TABLE(Deploy)
HELMIX_DS_TABLE(DeployLog)
HELMIX_DS_TABLE(DeployState)
HELMIX_DS_TABLE(File)
HELMIX_DS_TABLE(FileVersion)
HELMIX_DS_TABLE(GitConfig)
HELMIX_DS_TABLE(GitRepo)
HELMIX_DS_TABLE(IDP)
HELMIX_DS_TABLE(Invalidation)
HELMIX_DS_TABLE(InvalidationError)
HELMIX_DS_TABLE(LogEntry)
HELMIX_DS_TABLE(Org)
HELMIX_DS_TABLE(Perm)
HELMIX_DS_TABLE(PrivateToken)
HELMIX_DS_TABLE(Role)
HELMIX_DS_TABLE(RollingUpgrade)
HELMIX_DS_TABLE(RollingUpgradeAgent)
HELMIX_DS_TABLE(RouterState)
HELMIX_DS_TABLE(Session)
HELMIX_DS_TABLE(SharedToken)

// ---- registries -----------------------------------------------------------------------------

const std::map<std::string, std::any>& InvalidationRequestRegistry() {
  static const std::map<std::string, std::any> registry;
  return registry;
}

const std::type_info& InvalidationRequestType() { return typeid(BasicInvalidationRequest); }

namespace {

template <typename... T>
std::map<std::string, std::any> ByTypeName() {
  std::map<std::string, std::any> m;
  ((m[PermGetType(T{})] = std::any(T{})), ...);
  return m;
}

}  // namespace

const std::map<std::string, std::any>& PermResourceTypes() {
  static const std::map<std::string, std::any>* types = [] {
    auto* m = new std::map<std::string, std::any>(
        ByTypeName<CCLGroup, Org, IDP, Account, File, FileVersion, Agent, Perm, Domain, Tag,
                   Session, Invalidation, LogEntry, RoutingRules, ExternalRoute, RouterTrace,
                   PluginGRPC, RoutingPlugin, PrivateToken, SharedToken, ASNRoute, CIDRRoute,
                   RegExpRoute, RejectRoute, GeolocationRoute, ASNTag, CIDRTag, RegExpTag,
                   GeolocationTag, Command, ConfigSet, Config, CertificateTLS, TagRoute, Role,
                   CustomSession, Deploy, DeployLog, GitRepo, GitConfig, ACMEAccount,
                   BasicInvalidationRequest, RollingUpgrade>());
    (*m)["router"] = std::any(RouterRecord{});
    return m;
  }();
  return *types;
}

const std::map<std::string, std::any>& GitResourceTypes() {
  static const std::map<std::string, std::any>* types = [] {
    auto* m = new std::map<std::string, std::any>();
    // By the types' own names: TagSet is a list, whose element PermGetType would name.
    using catalogue_internal::BareTypeName;
    using catalogue_internal::LowerASCII;
    (*m)[LowerASCII(BareTypeName(typeid(GitConfig)))] = std::any(GitConfig{});
    (*m)[LowerASCII(BareTypeName(typeid(TagSet)))] = std::any(TagSet{});
    return m;
  }();
  return *types;
}

HELMIX_DS_DEFINE(UniqID)
HELMIX_DS_DEFINE(AccessRight)
HELMIX_DS_DEFINE(Role)
HELMIX_DS_DEFINE(Account)
HELMIX_DS_DEFINE(ACMEAccount)
HELMIX_DS_DEFINE(UIDToRole)
HELMIX_DS_DEFINE(IDP)
HELMIX_DS_DEFINE(Org)
HELMIX_DS_DEFINE(Perm)
HELMIX_DS_DEFINE(CustomSession)
HELMIX_DS_DEFINE(Session)
HELMIX_DS_DEFINE(PrivateToken)
HELMIX_DS_DEFINE(SharedToken)
HELMIX_DS_DEFINE(LogEntry)

}  // namespace helmix::ds
