// Bus subjects: every subject of the product's components is built here from a service word, a
// component name, a scope and a task ("v1.router.<name>.router.deploy"). A generator is an
// immutable value; reply inboxes and the split of received subjects live here as well.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::cnats {

// The catalogue of named bus operations: X(operation, scope, task). The scope and task words are
// what the peers subscribe to; keep them exactly as they are, quirks included (two operations
// may share one subject, tasks may hold dots). QuorvexDebug and APIGWDebug take their scope as an
// argument and are declared on Subject directly.
#define HELMIX_CNATS_SUBJECTS(X)                                          \
  X(RouterStatusUpdate, "router", "statusupdate")                         \
  X(RouterStatsUpdate, "router", "statsupdate")                           \
  X(RouterCPU, "router", "cpu")                                           \
  X(RouterNet, "router", "net")                                           \
  X(RouterMem, "router", "mem")                                           \
  X(RouterDeploy, "router", "deploy")                                     \
  X(RouterStatus, "router", "status")                                     \
  X(RouterHeartbeatUpdate, "router", "hbupdate")                          \
  X(RouterHeartbeat, "router", "hb")                                      \
  X(RouterLock, "router", "lock")                                         \
  X(RouterDebug, "router", "debug")                                       \
  X(RouterTrace, "router", "trace")                                       \
  X(RouterConfigure, "router", "configure")                               \
  X(RouterSetUID, "router", "setuid")                                     \
  X(RouterValidateRoutingRule, "router", "validate")                      \
  X(AcmeDeploySolution, "acmesolution", "deploy")                         \
  X(AcmeUndeploySolution, "acmesolution", "undeploy")                     \
  X(AnyPing, "ping", "ping")                                              \
  X(AgentBasicInvalidation, "invalidationbasic", "sync")                  \
  X(AgentInvalidation, "cache", "invalidation")                           \
  X(AgentBaseURLCertificate, "certificate", "certificate")                \
  X(AgentQuit, "agent", "quit")                                           \
  X(AgentCommand, "agent", "cmd")                                         \
  X(AgentSetUID, "agent", "setuid")                                       \
  X(AgentHeartbeat, "agent", "hb")                                        \
  X(AgentHeartbeatUpdate, "agent", "hbupdate")                            \
  X(AgentStatsUpdate, "agent", "statsupdate")                             \
  X(AgentDebug, "agent", "debug")                                         \
  X(AgentFeatures, "agent", "features")                                   \
  X(AgentConfigure, "agent", "configure")                                 \
  X(AgentCleanStaleCGs, "agent", "cleanstalecgs")                         \
  X(AgentMaintenance, "agent", "maintenance")                             \
  X(AgentMaintenanceUpdate, "agent", "maintenanceupdate")                 \
  X(AgentValidate, "agent", "validate")                                   \
  X(AgentCPU, "agent", "cpu")                                             \
  X(AgentNet, "agent", "net")                                             \
  X(AgentMem, "agent", "mem")                                             \
  X(AgentDeploy, "agent", "deploy")                                       \
  X(AgentDeployed, "agent", "deployed")                                   \
  X(AgentUndeploy, "agent", "undeploy")                                   \
  X(AgentUndeployed, "agent", "undeployed")                               \
  X(AgentStatus, "agent", "status")                                       \
  X(AgentStatusUpdate, "agent", "statusupdate")                           \
  X(AgentHTTPRequest, "http", "request")                                  \
  X(AgentReload, "ccl", "reload")                                         \
  X(QuorvexAPILogEntry, "apilog", "create")                               \
  X(QuorvexDeploymentChange, "deployment", "change")                      \
  X(APIGWKeyRequest, "keys", "all")                                       \
  X(APIGWKeyUpdate, "keys", "update")                                     \
  X(APIGWBasicInvalidationRequest, "invalidationbasic", "all")            \
  X(APIGWBasicInvalidationUpdate, "invalidationbasic", "update")          \
  X(UIServerConfigure, "uiserver", "configure")                           \
  X(UIServerConfigRequest, "uiserver", "request")                         \
  X(UIServerSSOStart, "uiserver", "sso")                                  \
  X(APICommand, "command", "exec")                                        \
  X(APIDebug, "debug", "all")                                             \
  X(APIInternalMetrics, "debug", "internalmetrics")                       \
  X(APIAgentCorvaneStats, "agent", "corvanestat")                         \
  X(APIAgentAll, "agent", "all")                                          \
  X(APIAgentRead, "agent", "read")                                        \
  X(APIAgentDelete, "agent", "delete")                                    \
  X(APICreateAgentTag, "agent", "create")                                 \
  X(APIAssignAgentCertificate, "agent", "certificate")                    \
  X(APIAgentDebug, "agent", "debug")                                      \
  X(APIAgentFeatures, "agent", "features")                                \
  X(APIAgentCPU, "agent", "cpu")                                          \
  X(APIAgentMem, "agent", "mem")                                          \
  X(APIAgentNet, "agent", "net")                                          \
  X(APIAgentResumeRouting, "agent", "agentresumerouting")                 \
  X(APIAgentStopRouting, "agent", "agentstoprouting")                     \
  X(APITransferAgent, "agent", "transfer")                                \
  X(APILogEntries, "apilog", "log")                                       \
  X(APIAllTags, "tag", "all")                                             \
  X(APICreateTag, "tag", "create")                                        \
  X(APIReadTag, "tag", "read")                                            \
  X(APIDeleteTag, "tag", "delete")                                        \
  X(APIUpdateTag, "tag", "update")                                        \
  X(APITagCorvaneStats, "tag", "corvanestat")                             \
  X(APIMemoryStats, "stats", "mem")                                       \
  X(APIDescrStats, "stats", "descr")                                      \
  X(APICPUStats, "stats", "cpu")                                          \
  X(APINetStats, "stats", "net")                                          \
  X(APIStats, "stats", "read")                                            \
  X(APIStatsDelete, "stats", "delete")                                    \
  X(APICCLGroupValidateRouting, "cclgroup", "validaterouting")            \
  X(APICCLGroupRelated, "cclgroup", "related")                            \
  X(APICCLGroupAvailableAgents, "cclgroup", "agents")                     \
  X(APIAddDomainToCCLGroup, "cclgroup", "domaintask")                     \
  X(APIDeployCCLGroup, "cclgroup", "deploy")                              \
  X(APIDeployStatusCCLGroup, "cclgroup", "deploystatus")                  \
  X(APIDeployLogCCLGroup, "cclgroup", "deploylogs")                       \
  X(APIDeleteDeployLogCCLGroup, "cclgroup", "deletedeploylogs")           \
  X(APIRollbackCCLGroup, "cclgroup", "rollback")                          \
  X(APIReloadCCLGroup, "cclgroup", "reload")                              \
  X(APIValidateCCLGroup, "cclgroup", "validate")                          \
  X(APICompileCCLGroup, "cclgroup", "compile")                            \
  X(APIUndeployCCLGroup, "cclgroup", "undeploy")                          \
  X(APIAllCCLGroups, "cclgroup", "all")                                   \
  X(APICCLGroupCorvaneStats, "cclgroup", "corvanestat")                   \
  X(APICreateCCLGroup, "cclgroup", "create")                              \
  X(APIReadCCLGroup, "cclgroup", "read")                                  \
  X(APIUpdateCCLGroup, "cclgroup", "update")                              \
  X(APIDeleteCCLGroup, "cclgroup", "delete")                              \
  X(APIReadRollingUpgradeCCLGroup, "cclgroup", "rollingupgrade")          \
  X(APICreateRollingUpgradeCCLGroup, "cclgroup", "rollingupgrade.create") \
  X(APIDeleteRollingUpgradeCCLGroup, "cclgroup", "rollingupgrade.delete") \
  X(APIApplyRollingUpgradeCCLGroup, "cclgroup", "rollingupgrade.apply")   \
  X(APIPauseRollingUpgradeCCLGroup, "cclgroup", "rollingupgrade.pause")   \
  X(APIResumeRollingUpgradeCCLGroup, "cclgroup", "rollingupgrade.resume") \
  X(APINextRollingUpgradeCCLGroup, "cclgroup", "rollingupgrade.next")     \
  X(APICreateDomain, "domain", "create")                                  \
  X(APIDomainCorvaneStats, "domain", "corvanestat")                       \
  X(APIReadDomain, "domain", "read")                                      \
  X(APIUpdateDomain, "domain", "update")                                  \
  X(APIDeleteDomain, "domain", "delete")                                  \
  X(APIAllDomains, "domain", "all")                                       \
  X(APIAllFiles, "file", "all")                                           \
  X(APICreateFile, "file", "create")                                      \
  X(APIFileVersions, "file", "allversions")                               \
  X(APIFileVersionNew, "file", "newversion")                              \
  X(APIFileVersionDelete, "file", "deleteversion")                        \
  X(APIReadFile, "file", "read")                                          \
  X(APIUpdateFile, "file", "update")                                      \
  X(APIDeleteFile, "file", "delete")                                      \
  X(APIRefresh, "auth", "refresh")                                        \
  X(APIWhoAmI, "auth", "whoami")                                          \
  X(APILogin, "auth", "login")                                            \
  X(APILogout, "auth", "logout")                                          \
  X(APIPasswordReset, "auth", "resetpass")                                \
  X(APIImpersonateOrgStart, "auth", "impersonateorgstart")                \
  X(APIImpersonateOrgStop, "auth", "impersonateorgstop")                  \
  X(APISelectOrg, "auth", "selectorg")                                    \
  X(APISetupMFA, "mfa", "setup")                                          \
  X(APIVerifyAndEnableMFA, "mfa", "verification")                         \
  X(APIDisableMFA, "mfa", "disable")                                      \
  X(APIAllInvalidation, "invalidation", "all")                            \
  X(APIReadInvalidation, "invalidation", "read")                          \
  X(APIReadInvalidationErrors, "invalidation", "errors")                  \
  X(APIReadInvalidationErrorsGrouped, "invalidation", "errorsgrouped")    \
  X(APICreateInvalidation, "invalidation", "create")                      \
  X(APIBasicInvalidation, "invalidation", "basic")                        \
  X(APIExecInvalidation, "invalidation", "exec")                          \
  X(APIDeleteInvalidation, "invalidation", "delete")                      \
  X(APIDeleteAllInvalidation, "invalidation", "deleteall")                \
  X(APIAllAccounts, "account", "all")                                     \
  X(APICreateAccount, "account", "create")                                \
  X(APIUnlockAccount, "account", "unlock")                                \
  X(APILockAccount, "account", "lock")                                    \
  X(APIUpdatePassword, "account", "passwordUpdate")                       \
  X(APIRetrieveAccountAttributes, "account", "retrieveattributes")        \
  X(APIStoreAccountAttributes, "account", "storeattributes")              \
  X(APIReadAccount, "account", "read")                                    \
  X(APIUpdateAccount, "account", "update")                                \
  X(APIDeleteAccount, "account", "delete")                                \
  X(APIAllOrgs, "org", "all")                                             \
  X(APICreateOrg, "org", "create")                                        \
  X(APIUnlockOrg, "org", "unlock")                                        \
  X(APIOrgCallback, "org", "callback")                                    \
  X(APIEnableMFARequirement, "org", "requiremfa")                         \
  X(APIDisableMFARequirement, "org", "unrequiremfa")                      \
  X(APILockOrg, "org", "lock")                                            \
  X(APIReadOrg, "org", "read")                                            \
  X(APIUpdateOrg, "org", "update")                                        \
  X(APIAssignOrgAccount, "org", "assign")                                 \
  X(APIUnassignOrgAccount, "org", "unassign")                             \
  X(APIDeleteOrg, "org", "delete")                                        \
  X(APIAllSessions, "session", "all")                                     \
  X(APIReadSession, "session", "read")                                    \
  X(APIRequestSession, "session", "create")                               \
  X(APICreateCustomSession, "session", "custom")                          \
  X(APIDeleteSession, "session", "delete")                                \
  X(APIAllOwnerships, "ownership", "all")                                 \
  X(APIAllPerms, "perm", "all")                                           \
  X(APICreatePerm, "perm", "create")                                      \
  X(APIReadPerm, "perm", "read")                                          \
  X(APIUpdatePerm, "perm", "update")                                      \
  X(APIDeletePerm, "perm", "delete")                                      \
  X(APIRequirementsPerm, "perm", "requirements")                          \
  X(APIAllRoles, "role", "all")                                           \
  X(APIReadRole, "role", "read")                                          \
  X(APICreateRole, "role", "create")                                      \
  X(APIUpdateRole, "role", "update")                                      \
  X(APIDeleteRole, "role", "delete")                                      \
  X(APITemplateRoles, "role", "templates")                                \
  X(APIAllIDPs, "idp", "all")                                             \
  X(APICreateIDP, "idp", "create")                                        \
  X(APIReadIDP, "idp", "read")                                            \
  X(APIUpdateIDP, "idp", "update")                                        \
  X(APIDeleteIDP, "idp", "delete")                                        \
  X(APIAllRoutingRules, "routingrule", "all")                             \
  X(APICreateRoutingRule, "routingrule", "create")                        \
  X(APIReadRoutingRule, "routingrule", "read")                            \
  X(APIDeleteRoutingRule, "routingrule", "delete")                        \
  X(APIUpdateRoutingRule, "routingrule", "update")                        \
  X(APIAllExternalRoutes, "externalroute", "all")                         \
  X(APICreateExternalRoute, "externalroute", "create")                    \
  X(APIReadExternalRoute, "externalroute", "read")                        \
  X(APIDeleteExternalRoute, "externalroute", "delete")                    \
  X(APIUpdateExternalRoute, "externalroute", "update")                    \
  X(APIAllPluginGRPCs, "plugingrpc", "all")                               \
  X(APICreatePluginGRPC, "plugingrpc", "create")                          \
  X(APIReadPluginGRPC, "plugingrpc", "read")                              \
  X(APIDeletePluginGRPC, "plugingrpc", "delete")                          \
  X(APIUpdatePluginGRPC, "plugingrpc", "update")                          \
  X(APIAllASNRoutes, "asnroute", "all")                                   \
  X(APICreateASNRoute, "asnroute", "create")                              \
  X(APIReadASNRoute, "asnroute", "read")                                  \
  X(APIDeleteASNRoute, "asnroute", "delete")                              \
  X(APIUpdateASNRoute, "asnroute", "update")                              \
  X(APIAllRejectRoutes, "rejectroute", "all")                             \
  X(APICreateRejectRoute, "rejectroute", "create")                        \
  X(APIReadRejectRoute, "rejectroute", "read")                            \
  X(APIDeleteRejectRoute, "rejectroute", "delete")                        \
  X(APIUpdateRejectRoute, "rejectroute", "update")                        \
  X(APIAllCIDRRoutes, "cidrroute", "all")                                 \
  X(APICreateCIDRRoute, "cidrroute", "create")                            \
  X(APIReadCIDRRoute, "cidrroute", "read")                                \
  X(APIDeleteCIDRRoute, "cidrroute", "delete")                            \
  X(APIUpdateCIDRRoute, "cidrroute", "update")                            \
  X(APIAllRegExpRoutes, "regexproute", "all")                             \
  X(APICreateRegExpRoute, "regexproute", "create")                        \
  X(APIReadRegExpRoute, "regexproute", "read")                            \
  X(APIDeleteRegExpRoute, "regexproute", "delete")                        \
  X(APIUpdateRegExpRoute, "regexproute", "update")                        \
  X(APIAllGeolocationRoutes, "geolocationroute", "all")                   \
  X(APICreateGeolocationRoute, "geolocationroute", "create")              \
  X(APIReadGeolocationRoute, "geolocationroute", "read")                  \
  X(APIDeleteGeolocationRoute, "geolocationroute", "delete")              \
  X(APIUpdateGeolocationRoute, "geolocationroute", "update")              \
  X(APIGeolocationLookup, "geolocationroute", "lookup")                   \
  X(APIGeolocationSuggestions, "geolocationroute", "suggestions")         \
  X(APIRouterRead, "router", "read")                                      \
  X(APIRouterAll, "router", "all")                                        \
  X(APIRouterDelete, "router", "delete")                                  \
  X(APIRouterCPU, "router", "cpu")                                        \
  X(APIRouterNet, "router", "net")                                        \
  X(APIRouterMem, "router", "mem")                                        \
  X(APIRouterDebug, "router", "debug")                                    \
  X(APICreateRouterTag, "router", "create")                               \
  X(APIAssignRouterCertificate, "router", "certificate")                  \
  X(APIRouterAddresses, "router", "ips")                                  \
  X(APIRouterCorvaneStats, "router", "corvanestat")                       \
  X(APIRouterTrace, "router", "trace")                                    \
  X(APITransferRouter, "router", "transfer")                              \
  X(APIAllRoutingPlugins, "plugin", "all")                                \
  X(APICreateRoutingPlugin, "plugin", "create")                           \
  X(APIReadRoutingPlugin, "plugin", "read")                               \
  X(APIDeleteRoutingPlugin, "plugin", "delete")                           \
  X(APIUpdateRoutingPlugin, "plugin", "update")                           \
  X(APIAllPrivateTokens, "privatetoken", "all")                           \
  X(APICreatePrivateToken, "privatetoken", "create")                      \
  X(APIUpdatePrivateToken, "privatetoken", "create")                      \
  X(APIReadPrivateToken, "privatetoken", "read")                          \
  X(APIDeletePrivateToken, "privatetoken", "delete")                      \
  X(APIAllSharedTokens, "sharedtoken", "all")                             \
  X(APICreateSharedToken, "sharedtoken", "create")                        \
  X(APIUpdateSharedToken, "sharedtoken", "create")                        \
  X(APIUseSharedToken, "sharedtoken", "use")                              \
  X(APIReadSharedToken, "sharedtoken", "read")                            \
  X(APIDeleteSharedToken, "sharedtoken", "delete")                        \
  X(APIAllConfigs, "config", "all")                                       \
  X(APICreateConfig, "config", "create")                                  \
  X(APIDeleteConfig, "config", "delete")                                  \
  X(APIUpdateConfig, "config", "update")                                  \
  X(APIAllConfigSets, "configset", "all")                                 \
  X(APICreateConfigSet, "configset", "create")                            \
  X(APIReadConfigSet, "configset", "read")                                \
  X(APIDeleteConfigSet, "configset", "delete")                            \
  X(APIUpdateConfigSet, "configset", "update")                            \
  X(APIConfigSetDefaults, "configset", "default")                         \
  X(APIAllCertificates, "certificate", "all")                             \
  X(APICreateCertificate, "certificate", "create")                        \
  X(APIReadCertificate, "certificate", "read")                            \
  X(APIDeleteCertificate, "certificate", "delete")                        \
  X(APIUpdateCertificate, "certificate", "update")                        \
  X(APICertificateCipherSuites, "certificate", "ciphersuites")            \
  X(APICertificateAcmeRetry, "certificate", "acmeretry")                  \
  X(APICertificateAcmeRevoke, "certificate", "acmerevoke")                \
  X(APIAllTagRoutes, "tagroute", "all")                                   \
  X(APICreateTagRoute, "tagroute", "create")                              \
  X(APIReadTagRoute, "tagroute", "read")                                  \
  X(APIDeleteTagRoute, "tagroute", "delete")                              \
  X(APIUpdateTagRoute, "tagroute", "update")                              \
  X(APIAllGitRepos, "gitrepo", "all")                                     \
  X(APICreateGitRepo, "gitrepo", "create")                                \
  X(APIReadGitRepo, "gitrepo", "read")                                    \
  X(APIUpdateGitRepo, "gitrepo", "update")                                \
  X(APIDeleteGitRepo, "gitrepo", "delete")                                \
  X(APIAllACMEAccounts, "acmeaccount", "all")                             \
  X(APICreateACMEAccount, "acmeaccount", "create")                        \
  X(APIUpdateACMEAccount, "acmeaccount", "update")                        \
  X(APIReadACMEAccount, "acmeaccount", "read")                            \
  X(APIDeleteACMEAccount, "acmeaccount", "delete")                        \
  X(APIValidateACMEDirectoryURL, "acmeaccount", "validate")               \
  X(APILookupACMEDNSRecord, "acmeaccount", "dnslookup")

// One row of the catalogue.
struct SubjectOp {
  // The operation's identifier, made into text by the preprocessor's stringizing in the table
  // builder, for example "RouterDeploy". It is the same token that names the generated member
  // function on Subject, so a row can be matched to the method that builds its subject. All three
  // views point at string literals, so they stay valid for the whole program and rows may be
  // copied freely.
  std::string_view name;
  // The scope word that getSubjectLine places after the version, service and name parts. It is not
  // unique to one operation: RouterDeploy and APIRouterRead both use "router". AgentCPU and
  // APIAgentCPU even share both scope and task, so they build the same subject. Changing the text
  // here changes the subject built for that operation and every other operation using it.
  std::string_view scope;
  // The last word, or words, of a subject. Some tasks hold dots, such as "rollingupgrade.create",
  // which gives the subject more tokens than the plain pattern. splitSubject then returns scope
  // and task together, dots included, as its fourth part. APICreatePrivateToken and
  // APIUpdatePrivateToken both map to ("privatetoken", "create"), so they produce identical
  // subject text, and a receiver cannot tell them apart by subject alone.
  std::string_view task;
};

// The whole catalogue of operations with a fixed scope, in declaration order.
std::span<const SubjectOp> SubjectCatalogue();

// The prefix of every reply inbox made by this package and by the connection itself.
inline constexpr std::string_view kInboxPrefix = "_INBOX.helmix";

// A subject generator: the version, the service word and the component's name; Scope and Task
// are filled only on the copy that builds one subject.
class Subject {
 public:
  // The first token of every subject; New sets it to "v1". A default-constructed Subject leaves it
  // empty, and since getSubjectLine strips only trailing dots, the result then starts with a dot.
  // For example, an empty version with service "any", scope "ping" and task "ping" gives
  // ".ping.ping".
  std::string Version;
  // Chooses the layout getSubjectLine builds. "quorvex" and "apigw" give
  // version.service.scope.task, "any" gives version.scope.task, and every other word, "agent" and
  // "router" included, gives version.service.name.scope.task. The comparisons are exact and
  // case-sensitive, so "Any" falls in the last group. New refuses only an empty word; any other
  // text is accepted, and dots in it add tokens to the subject.
  std::string Service;
  // Written only in the full layout, between the service word and the scope, and ignored for
  // "quorvex", "apigw" and "any" even when set. New refuses it empty only for "agent" and
  // "router". For another service an empty name gives two dots in a row: service "ui" with scope
  // "uiserver" and task "configure" gives "v1.ui..uiserver.configure", and Agent on that text
  // returns an empty string.
  std::string Name;
  // getSubjectLine and the generated operations take their scope as an argument, not from this
  // field, so its value does not change any subject text they return. New leaves it empty.
  std::string Scope;
  // As with Scope, the task used by getSubjectLine comes from its argument, so this field does not
  // affect the built text. New leaves it empty.
  std::string Task;

// Turns one catalogue row into a const member function named after the operation that returns
// getSubjectLine(scope, task). For example, RouterDeploy() on a generator from New("router", "r1")
// returns "v1.router.r1.router.deploy". Each call builds a new string and leaves the generator
// unchanged, so one generator may build any number of subjects. Because the operation token
// becomes a member name, it must be a valid identifier that differs from every other row and from
// the hand-written members.
#define HELMIX_CNATS_SUBJECT_OP(op, scope, task) \
  std::string op() const { return getSubjectLine(scope, task); }
  // The same list is expanded here and in the catalogue table, so the methods and
  // SubjectCatalogue's rows come from one source in one order. Adding a row yields both a new
  // method and a new catalogue entry. The expansion sits in the public section, so every generated
  // method is public.
  HELMIX_CNATS_SUBJECTS(HELMIX_CNATS_SUBJECT_OP)
#undef HELMIX_CNATS_SUBJECT_OP

  std::string QuorvexDebug(std::string_view scope) const { return getSubjectLine(scope, "debug"); }
  // As with QuorvexDebug, the caller picks the scope, the task is fixed at "debug", and the
  // service word comes from the generator. A generator from New("apigw", "") with scope "keys"
  // gives "v1.apigw.keys.debug". The two helpers return the same text for the same generator and
  // scope. An empty scope gives "v1.apigw..debug", because only trailing dots are removed.
  std::string APIGWDebug(std::string_view scope) const { return getSubjectLine(scope, "debug"); }

  // The subject of (scope, task) on this generator; trailing dots are removed.
  std::string getSubjectLine(std::string_view scope, std::string_view task) const;
};

// The generator interface is the one implementation above.
using SubjectGenerator = Subject;

// A generator for a service word and a name. An empty service word, and an empty name for the
// services "agent" and "router", are refused.
Result<SubjectGenerator> New(std::string_view service, std::string_view name);
// New("any", "").
SubjectGenerator NewAny();

// Where replies to a request are sent: a fresh inbox per request.
class ReplyAddress {
 public:
  // Stores the service word and name as given, without the checks New makes. An empty name for
  // "agent" or "router" is accepted and only makes Generate use the short form. Nothing is created
  // until Generate is called, and each call takes a new unique id, so one ReplyAddress can supply
  // inboxes for many requests.
  ReplyAddress(std::string service, std::string name)
      : service_(std::move(service)), name_(std::move(name)) {}
  // "_INBOX.helmix.<service>.<name>.<id>" for a named agent or router, else "_INBOX.helmix.<id>".
  std::string Generate() const;

 private:
  // Compared exactly with "agent" and "router" in Generate. Any other word, "quorvex" included,
  // leaves the inbox as the prefix, a dot and the id, whatever the name holds.
  std::string service_;
  // Placed between the service word and the id only when it is non-empty and the service is
  // "agent" or "router". ReplyAddress("router", "r1") gives "_INBOX.helmix.router.r1." followed by
  // the id. A name holding dots adds tokens to the inbox subject.
  std::string name_;
};

// Copies both views into owned strings, so the returned address stays valid after the caller's
// buffers go away. It makes no checks, and no inbox exists until Generate is called on the result.
ReplyAddress ReplyTo(std::string_view service, std::string_view name);

// A fresh unique token of 22 characters from [0-9A-Za-z] (the bus client's unique ids).
std::string UniqueID();

// The subject cut at "." into at most four parts, the fourth holding the rest.
Result<std::vector<std::string>> splitSubject(std::string_view subject);

// The name token of a subject of the full pattern (its third part).
Result<std::string> Agent(std::string_view subject);

}  // namespace helmix::cnats
