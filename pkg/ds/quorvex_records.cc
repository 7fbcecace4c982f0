/*
 * Defines the text form of CorvaneState, the table name of each record through HELMIX_DS_TABLE,
 * and the registries that map lower-case type names to empty records. BareTypeName trims a
 * demangled name to the part after its last dot, and PermGetType and the registries build their
 * keys on it. Each registry is built once, on its first call, into a function-local static.
 */
#include "pkg/ds/quorvex_records.h"

#include <any>
#include <map>
#include <string>

#include "pkg/ds/catalogue.h"
#include "pkg/ds/codec.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {

// An enum class can hold any int64_t value, so values outside 1 to 5 fall past the switch to
// "Unknown".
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

namespace catalogue_internal {

// The cut happens only when the name has no '<'. A dotted name such as pkg.Agent becomes Agent,
// while a template name keeps its dots, since one inside its arguments could be the last.
std::string BareTypeName(const std::type_info& t) {
  std::string name = textfmt_internal::DemangledName(t.name());
  if (size_t dot = name.rfind('.');
      dot != std::string::npos && name.find('<') == std::string::npos) {
    name.erase(0, dot + 1);
  }
  return name;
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
  // Never filled, so lookups in it always miss.
  static const std::map<std::string, std::any> registry;
  return registry;
}

const std::type_info& InvalidationRequestType() { return typeid(BasicInvalidationRequest); }

namespace {

// The comma fold runs left to right and assigns through operator[]. If two types give the same
// lower-case name, the later one's empty value replaces the earlier one.
template <typename... T>
std::map<std::string, std::any> ByTypeName() {
  std::map<std::string, std::any> m;
  ((m[PermGetType(T{})] = std::any(T{})), ...);
  return m;
}

}  // namespace

const std::map<std::string, std::any>& PermResourceTypes() {
  // The map is allocated on the heap and never deleted, so the returned reference stays valid even
  // while other statics are being destroyed. The static's initialization runs only once, even with
  // concurrent first calls.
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
    // "router" is set after the fold, so it replaces any type whose lower-case name is also
    // router.
    return m;
  }();
  return *types;
}

const std::map<std::string, std::any>& GitResourceTypes() {
  // The keys are the lower-case bare names, "gitconfig" and "tagset", each mapped to an empty
  // value of its type.
  static const std::map<std::string, std::any>* types = [] {
    auto* m = new std::map<std::string, std::any>();
    // By the types' own names: TagSet is a list, whose element PermGetType would name.
    using catalogue_internal::BareTypeName;
    (*m)[ToLowerASCII(BareTypeName(typeid(GitConfig)))] = std::any(GitConfig{});
    (*m)[ToLowerASCII(BareTypeName(typeid(TagSet)))] = std::any(TagSet{});
    return m;
  }();
  return *types;
}

}  // namespace helmix::ds
