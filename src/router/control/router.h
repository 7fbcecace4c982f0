// The router: the process's one control-plane object. It owns the endpoints, the rules, the live
// routing table that the front ends read, the TLS container, the ACME store and the status
// snapshot, and wires them to the bus (version handshake, subscriptions, deployments, agent
// heartbeats). Each concern has its own source file: router_setup.cc (set-up and identity),
// router_bus.cc (handshake and subscriptions), deployqueue.cc (pending configuration and diff
// merge), deploy.cc (build and swap of the live table), lookuptables.cc (route tables and
// certificates), upkeep.cc (agent utilization, re-sorts and removals), router_status.cc (status
// and node state). Lock order: docs/ARCHITECTURE.md, "Router locks".
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/cnats/cnats.h"
#include "pkg/cnats/fit.h"
#include "pkg/cnats/options.h"
#include "pkg/cnats/subject.h"
#include "pkg/ds/config.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/records.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/clientip.h"
#include "pkg/helpers/gotime.h"
#include "pkg/helpers/mutex.h"
#include "pkg/helpers/result.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/thread_annotations.h"
#include "pkg/helpers/ticker.h"
#include "pkg/rcu/rcu.h"
#include "pkg/routerstats/routerstats.h"
#include "pkg/tokens/sign.h"
#include "pkg/tokens/tokens.h"
#include "pkg/uptime/uptime.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/routing.h"
#include "src/router/engine/rule.h"
#include "src/router/health/healthprobe.h"
#include "src/router/outbound/request.h"

namespace helmix::reqrouter {

class Endpoint;
class TLSContainer;
class ACMEStore;
class URLTemplate;

// The lists of a match made into the order of its subdecision: Weight sorts by weight, highest
// first; every endpoint stays only at its first position.
EndpointList unwrapEndpoints(ds::Subdecision sub, std::vector<EpData>& list);

// What the status collection remembers of one health entry: its fingerprint and the probe
// time and score last reported (the baselines of the change tests).
struct HealthCell {
  std::string fingerprint;
  int64_t probeTime = 0;
  double score = 0;
};
// A health entry's key: agent name and domain ID, in report order.
using HealthCellKey = std::pair<std::string, int64_t>;

// The status snapshot of the heartbeat.
struct routerStatusSnapshot {
  std::vector<std::string> StaticTags;
  std::vector<ds::PluginGRPCHealth> GRPCHealth;
  std::vector<ds::RoutingHealth> RoutingHealth;
  std::string staticTagsHash;
  std::string grpcHash;
  bool HealthFull = false;
  std::string HealthSHA;
};

// The router's bus identity, read as one value wherever a message is signed.
struct RouterIdentity {
  uint64_t privateTokenID = 0;
  std::string privateKey;  // 64-byte Ed25519 private key
  std::string routerName;  // the option router-name when the identity was taken
  // "%d-%s" of the token ID and the router name.
  std::string BusName() const;
};

using ConnectNatsFunc = std::function<Status()>;

// What the listeners give the router: opens the enabled listeners (maintenance port,
// management, DNS, HTTP, HTTPS) and returns once they serve. Set before Run.
using StartListenersFunc = std::function<void(class Router&)>;

// The bus requests that the management layer answers (the debug report, the route trace, the
// routing-set validation); main hands them to the router before Run. A request whose handler
// is not set is dropped.
struct ManagementBusHandlers {
  std::function<void(class Router&, const std::string& reply, const std::string& kind)> debug;
  std::function<void(class Router&, const std::string& reply, ds::RouterTrace t)> trace;
  std::function<void(class Router&, const std::string& reply, ds::RoutingSet set)> validate;
};

class Router : public EndpointOwner, public RouterIface {
 public:
  // A router that holds only its TLS container; Setup does the rest.
  explicit Router(std::shared_ptr<TLSContainer> tls);
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // ---- set-up and identity (router_setup.cc) ----
  Status Setup();
  // Re-reads the options that change at run time, then runs the OnOptionsReload hooks. An
  // error: the private token was not applied.
  Status ReloadConfiguration() EXCLUDES(reloadHooksMu);
  // Runs `f` now and after every later re-read of the options, so that what keeps a copy of
  // options (the front ends) takes the values that Quorvex overrides.
  void OnOptionsReload(std::function<void()> f) EXCLUDES(reloadHooksMu);
  // Blocks for good: listeners, the bus connect loop, SendPing, the tickers.
  void Run();
  // Ends Run and stops the tickers (tests only: the process itself never stops).
  void StopForTests();
  // Leaves the process logger where it is at Setup (tests capture it).
  void KeepLoggerForTests() { keepLogger = true; }
  void SetStartListeners(StartListenersFunc f) { startListeners = std::move(f); }
  // Set before Run: the bus handlers of the management layer.
  void SetManagementBusHandlers(ManagementBusHandlers h) { mgmtBus = std::move(h); }

  // ---- the live table ----
  // The live routing table: never null (an empty table before the first deployment). The
  // returned reference keeps its rules and endpoints alive for as long as the caller holds it.
  std::shared_ptr<const Routing> current() const;
  // The same table without a reference count: valid only inside the caller's rcu::ReadSection.
  const Routing* currentInSection() const;

  // ---- bus (router_bus.cc) ----
  Status ConnectNats();
  void SendPing();
  Status Subscribe() EXCLUDES(subMu);
  void Unsubscribe() EXCLUDES(subMu);
  void Configure(const std::string& subject, const std::string& reply,
                 std::vector<ds::Config> configs);
  static void HandleNatsError(const Status& err, std::initializer_list<std::string_view> context);
  static void HandleNatsError(const Status& err) { HandleNatsError(err, {}); }

  // ---- accessors ----
  uint64_t GetPrivateTokenID() const;
  std::string GetPrivateKey() const;
  RouterIdentity GetIdentity() const;
  void SetPrivateKeyAndID(std::string key, uint64_t id);
  bool GetQuorvexVerified() const;
  void SetQuorvexVerified(bool v);
  bool getNeedConfigSync() const;
  void setNeedConfigSync(bool v);

  // ---- deployment queue (deployqueue.cc) ----
  void Deploy(const std::string& subject, const std::string& reply,
              std::shared_ptr<ds::RoutingConfig> config);
  void SetLastRConf(ds::RoutingConfig c);
  std::optional<ds::RoutingConfig> mergeDiff(const ds::RoutingConfig& d);
  ds::RoutingConfig GetLastRConf() const;
  ds::RoutingConfig GetDeployedRConf() const;
  bool HasPendingRConf() const;
  void SetLastRConfDone(const std::string& sha);
  // One tick of the deployment pump.
  void PumpDeployments();

  // ---- deployment (deploy.cc) ----
  void DoDeployment(ds::RoutingConfig c, bool force);
  std::string DeployedSHA() const;
  int64_t RuleReloads() const { return ruleReloads.load(); }

  // ---- certificates (lookuptables.cc) ----
  void verifyCertificates();

  // ---- upkeep (upkeep.cc) ----
  void SubscribeAgent(const std::shared_ptr<Endpoint>& ep) EXCLUDES(subMu);
  void UnsubscribeAgent(const std::shared_ptr<Endpoint>& ep) EXCLUDES(subMu);
  void AgentHeartbeat(const std::string& subject, const std::string& reply,
                      std::shared_ptr<ds::Heartbeat> hb);
  void sortEndpointsThrottled(int64_t agent_id);
  void SetStatusDirty() override;
  void RemoveRuleEP(const std::string& fqdn, const std::shared_ptr<Endpoint>& ep) override;
  void RemoveEndpoint(const std::shared_ptr<Endpoint>& ep) override;

  // ---- what the selection needs of the router ----
  bool GeoIPEnabled() const override { return MmdbGeoEnabled(); }
  bool ASNEnabled() const override { return MmdbASNEnabled(); }
  Result<mmdb::GeoInfo> LookupIP(std::string_view ip) const override;
  Result<mmdb::Geolocation> LookupGeolocation(std::string_view ip) const override;
  Result<uint32_t> LookupASN(std::string_view ip) const override;
  routerstats::Stats& Stats() override { return stats; }
  EndpointOwner* ProbeOwner() override { return this; }
  Outbound& ProbeOutbound() override { return outbound; }

  // ---- status and node state (router_status.cc) ----
  void SendHeartbeat();
  void SendStats();
  void RequestFullStatus(const std::string& subject, const std::string& reply,
                         const std::string& payload);
  ds::NodeState GetState() const;
  void SetState(ds::NodeState s);
  std::string GetUID() const;
  void SetUID(const std::string& uid);
  bool ValidUID(const std::string& uid) const;
  void SetUIDNats(const std::string& subject, const std::string& reply, const std::string& uid);
  void Lock(const std::string& subject, const std::string& reply, const std::string& msg);
  void LoadManifests();
  // Removes the temporary files that interrupted writes of the router's own files left in its
  // directory (called by Setup).
  void RemoveWriteLeftovers();
  void SaveManifests(const ds::RoutingConfig& c);
  // Writes a manifest's JSON text (the encoding of the deployed configuration).
  void SaveManifestText(Result<std::string> body);
  // A manifest whose save failed is written again, with a back-off (called by the pump).
  void RetryManifestSave();
  void CPUHandler(const std::string& subject, const std::string& reply, const std::string& payload);
  void MemoryHandler(const std::string& subject, const std::string& reply,
                     const std::string& payload);
  void NetHandler(const std::string& subject, const std::string& reply, const std::string& payload);
  // The health entries of every endpoint and rule, and the plugins' connection health.
  std::vector<ds::RoutingHealth> getRoutingHealthStatus() const;
  std::vector<ds::PluginGRPCHealth> getGRPCHealthStatus() const;
  void Debug(const std::string& subject, const std::string& reply, const std::string& kind);
  void Trace(const std::string& subject, const std::string& reply, const ds::RouterTrace& t);
  void ValidateRoutingRule(const std::string& subject, const std::string& reply,
                           const ds::RoutingSet& rs);

  // ---- read-only views for the front ends, management and tests ----
  const TrustedProxies& TrustedProxyList() const { return trustedProxies; }
  bool UseProxyHeaders() const { return useProxyHeaders; }
  // Installed at start, or installed later by the watcher of a source that missed the start's
  // download deadline.
  bool MmdbGeoEnabled() const;
  bool MmdbASNEnabled() const;
  routerstats::Stats& Counters() { return stats; }
  const std::shared_ptr<TLSContainer>& TLS() const { return tlsContainer; }
  const std::shared_ptr<ACMEStore>& ACME() const { return acme; }
  void SetACME(std::shared_ptr<ACMEStore> store) { acme = std::move(store); }
  const std::string& BaseDir() const { return baseDir; }
  const std::string& Hostname() const { return hostname; }
  Uptime* UptimeClock() const { return uptime.get(); }
  std::shared_ptr<cnats::NatsHelper> Nats() const;
  std::map<int64_t, std::shared_ptr<Endpoint>> EndpointsCopy() const;
  std::vector<std::string> StaticTags() const;
  std::map<int64_t, std::string> RouterTags() const;
  uint32_t FirstStatusUpdate() const { return firstStatusUpdate.load(); }
  // Raises firstStatusUpdate for a reason that changes the report (a deployment, a removal, a
  // request, a new UID): a full report held back as too large is built again at once.
  void AskFullStatus();
  // The router's own figures for /metrics (Prometheus text): reports sized against the bus's
  // maximum payload, and the health probes' attempts, rate and lateness.
  std::string UpkeepMetrics() const;
  uint32_t StatusDirty() const { return statusDirty.load(); }
  // What the router's probes, external probes and rule validations send their requests through.
  Outbound& Requests() { return outbound; }

 private:
  friend class RouterTestPeer;

  struct PendingRemoval {
    std::string fqdn;  // empty: from every rule
    std::shared_ptr<Endpoint> ep;
  };

  void OpenDatabases();
  void ChangeIdentity(const RouterIdentity& old, const RouterIdentity& next);
  void SendGoodbye(const RouterIdentity& old);
  void SubscribeAllAgents() EXCLUDES(subMu);
  void SubscribeAgentLocked(const std::shared_ptr<Endpoint>& ep) REQUIRES(subMu);
  void ACMESolution(const std::string& reply, const ds::ACMEChallengeSolution& s, bool deploy);
  void StartDeploymentThread(ds::RoutingConfig c);
  void ResolveAgentAddresses(ds::RoutingConfig& c);
  struct Deployment;
  class RuleOwners;
  // Puts the old rules of the unchanged set at `index` under its keys in the new table, when
  // each is the set's own or a later set holds its key too, and its key is free or holds that
  // rule already; false leaves the table as it was and the set is built.
  bool ReuseSet(Deployment& d, size_t index, const RuleOwners& owners);
  // Compiled patterns of one deployment by their text: the rules of a set's domains (and of
  // sets with equal patterns) share one immutable RE2.
  // What the rules of one deployment share while their tables are filled: the compiled patterns
  // by text, and the reject entries of each routing set's reject routes (built, and warned
  // about, once for all the set's domains).
  struct PatternCache {
    std::map<std::string, std::shared_ptr<const re2::RE2>, std::less<>> regexps;
    std::map<const ds::RejectRoute*, std::shared_ptr<const RejectEntry>> rejects;
  };
  void FillLookupTables(Rule& rule, const ds::RoutingSet& rs, PatternCache& patterns);
  std::map<int64_t, std::shared_ptr<const URLTemplate>> BuildExtTemplates(
      const ds::List<ds::ExternalRoute>& routes);
  void InstallCertificates(const std::vector<ds::RoutingSet>& sets,
                           const ds::CertificateTLS& defaultCertificate);
  void BeginBuilding();
  void EndBuilding();

  // ---- the steps of a deployment (deploy.cc), in their order ----
  // The node-state, UID and SHA gates: false when the configuration is not deployed.
  bool DeploymentGates(const ds::RoutingConfig& c, bool force);
  // Host look-ups, the old state and the plan (deployplan.h).
  void PlanStep(Deployment& d);
  // One endpoint per agent; new probe sets are staged beside what the live table reads.
  void EndpointsStep(Deployment& d);
  // Endpoints of vanished agents: graced for one deployment, else put on the removal list.
  void VanishedEndpointsStep(Deployment& d);
  // The rules of the new table: reused per routing set, or built per domain.
  void RulesStep(Deployment& d);
  // The rules of a few changed sets: the new table starts as a copy of the old one, the rules
  // of the sets that changed or went are taken out and the changed and new sets are built.
  // False (and nothing done) when the set-by-set path is needed for the same result.
  bool PatchRules(Deployment& d, PatternCache& patterns);
  // The rules of one routing set that is built (not reused).
  void BuildSet(Deployment& d, size_t index, PatternCache& patterns);
  // One domain's rule of set `rs`, whose rule settings as the rules take them are `rules`.
  void BuildRule(Deployment& d, const ds::RoutingSet& rs, const ds::RoutingRules& rules,
                 const ds::Domain& dom, const std::vector<std::string>& name_servers,
                 PatternCache& patterns);
  // The new table and endpoints become live together.
  void SwapStep(Deployment& d);
  // Once no request reads the former table: staged probe sets are installed (the health the
  // new configuration drops goes), replaced and removed rules and endpoints are stopped.
  void RetireStep(Deployment& d);
  void WaitReleased(std::shared_ptr<const Routing> former);
  // Request counters, the manifest and the next full report.
  void SaveStep(Deployment& d);
  // The request counters, re-initialised when their domains or endpoints changed.
  void InitCounters(Deployment& d);

  template <typename T>
  static std::string SignWith(const RouterIdentity& id, const T& record) {
    tokens::PrivateKey key{};
    std::copy_n(id.privateKey.begin(), std::min(id.privateKey.size(), key.size()), key.begin());
    return tokens::SignMessage(key, id.privateTokenID, record);
  }

  // ---- identity and handshake ----
  mutable RWLock QuorvexVerifiedMutex;
  bool quorvexVerified GUARDED_BY(QuorvexVerifiedMutex) = false;
  mutable RWLock privTokenMutex;
  uint64_t privateTokenID GUARDED_BY(privTokenMutex) = 0;
  std::string privateKey GUARDED_BY(privTokenMutex);
  std::string identityName GUARDED_BY(privTokenMutex);  // router-name of the identity
  // The system token made when no private token is configured; ReloadConfiguration only.
  std::string systemToken;
  mutable RWLock uidMutex;  // before stateMutex
  std::string uid GUARDED_BY(uidMutex);
  mutable RWLock stateMutex;
  ds::NodeState state GUARDED_BY(stateMutex) = {};
  mutable RWLock needConfigSyncMutex;
  bool needConfigSync GUARDED_BY(needConfigSyncMutex) = true;
  std::string hostname;
  std::unique_ptr<Uptime> uptime;

  // ---- configuration ----
  std::string baseDir;
  cnats::ConnectOptions natsOpts;
  mutable RWLock staticTagsMu;
  std::vector<std::string> staticTags GUARDED_BY(staticTagsMu);
  std::map<int64_t, std::string> tags GUARDED_BY(confMutex);
  TrustedProxies trustedProxies;
  bool useProxyHeaders = false;
  bool mmdbGeoEnabled = false;
  bool mmdbASNEnabled = false;
  // Set by Setup when the database's download missed its deadline and its watcher goes on.
  bool mmdbGeoLate = false;
  bool mmdbASNLate = false;
  std::shared_ptr<TLSContainer> tlsContainer;

  // ---- bus ----
  mutable Mutex ncMu;
  std::shared_ptr<cnats::NatsHelper> nc GUARDED_BY(ncMu);
  // Serialises Subscribe, Unsubscribe, SubscribeAgent and UnsubscribeAgent: guards sgen, subs
  // and every endpoint's SubHB. Taken after confMutex, never before it. Not re-entrant: what
  // runs with it held calls the ...Locked forms.
  mutable Mutex subMu;
  cnats::SubjectGenerator sgen GUARDED_BY(subMu);
  std::vector<cnats::SubscriptionPtr> subs GUARDED_BY(subMu);             // the router's own
  std::map<int64_t, cnats::SubscriptionPtr> agentSubs GUARDED_BY(subMu);  // by agent ID
  ConnectNatsFunc connectNats;
  StartListenersFunc startListeners;
  ManagementBusHandlers mgmtBus;
  // Held while the hooks run, so that a hook added during a re-read misses none.
  Mutex reloadHooksMu;
  std::vector<std::function<void()>> reloadHooks GUARDED_BY(reloadHooksMu);

  // ---- deployment and live table ----
  // Declared before everything that holds endpoints, rules or probes, so that it outlives them;
  // the destructor stops those before it goes, and it waits for their requests in flight.
  Outbound outbound;
  mutable RWLock lastRConfMutex;
  ds::RoutingConfig lastRConf GUARDED_BY(lastRConfMutex);
  ds::RoutingConfig deployedRConf GUARDED_BY(lastRConfMutex);
  bool waitingForFull GUARDED_BY(lastRConfMutex) = false;  // a diff was refused
  std::atomic<uint32_t> deployLock{0};
  std::atomic<int64_t> ruleReloads{0};
  std::map<int64_t, std::string> prevRSSHAs GUARDED_BY(confMutex);
  std::string prevAgentsSHA GUARDED_BY(confMutex);
  std::string sha GUARDED_BY(confMutex);
  std::map<int64_t, std::shared_ptr<Endpoint>> endpoints GUARDED_BY(confMutex);
  // The table last swapped in, never null: its two maps are the router's rules and wildcard
  // rules, shared with the live table rather than copied. Immutable, like every table.
  std::shared_ptr<const Routing> table GUARDED_BY(confMutex) = std::make_shared<const Routing>();
  // The routing sets of the table last swapped in (what its endpoints' probes were built from).
  std::shared_ptr<const std::vector<ds::RoutingSet>> liveSets GUARDED_BY(confMutex);
  // Every domain key and CCL group of liveSets stands in one set only.
  bool liveSetsUnique GUARDED_BY(confMutex) = false;
  // The rules of the table that list each endpoint (by agent ID); they live as long as the
  // table, which is replaced together with this map.
  std::unordered_map<int64_t, std::vector<Rule*>> endpointToRules GUARDED_BY(confMutex);
  mutable RWLock confMutex;
  // The digest of each routing set as last hashed, by CCL group, with the set it was taken of:
  // a set equal to that one has that digest, so unchanged sets are compared, not hashed.
  // Deployment thread only (one deployment at a time).
  struct SetDigest {
    std::shared_ptr<const ds::RoutingSet> set;
    std::string sha;
    // The set's JSON text once a manifest wrote it: an equal set is written with it.
    std::shared_ptr<const std::string> json;
  };
  std::map<int64_t, SetDigest> setDigests;
  // The agent list last hashed and its digest: an equal list has that digest. Deployment
  // thread only.
  struct AgentsDigest {
    ds::List<ds::Agent> agents;
    std::string sha;
  };
  std::optional<AgentsDigest> agentsDigest;
  // What the request counters were last initialised with: the router name, the domain IDs
  // (ascending, once each) and the endpoint IDs. Deployment thread only.
  struct CountedState {
    std::string name;
    std::vector<int64_t> domainIDs;
    std::set<int64_t> endpointIDs;
  };
  std::optional<CountedState> counted;
  size_t manifestSize = 0;  // of the last manifest; deployment thread only
  // Off only in tests (RouterTestPeer): every deployment then takes the set-by-set path,
  // re-initialises the counters and encodes every set of the manifest.
  bool proportional = true;
  // Set only in tests (RouterTestPeer): runs on the deploying thread once the rules are built,
  // before the swap.
  std::function<void()> rulesBuiltForTests;
  struct LiveHolder {
    std::shared_ptr<const Routing> table;
  };
  rcu::Published<LiveHolder> live;
  std::atomic<std::chrono::steady_clock::time_point> lastSort{};
  // The re-sorts the throttle held back: the agents whose rules are sorted once at the end of
  // the window, by one thread of the router's own (started at the first such re-sort).
  void ScheduleTrailingSort(int64_t agent_id, std::chrono::steady_clock::time_point at);
  void TrailingSortLoop() EXCLUDES(trailingMu);
  void SortRulesOf(const std::set<int64_t>& agents);
  // The loop ends when the router goes: trailingStopped set and trailingCv signalled.
  Mutex trailingMu;
  CondVar trailingCv;
  std::set<int64_t> trailingAgents GUARDED_BY(trailingMu);
  std::chrono::steady_clock::time_point trailingAt GUARDED_BY(trailingMu);
  std::jthread trailingThread GUARDED_BY(trailingMu);
  bool trailingStopped GUARDED_BY(trailingMu) = false;  // the router goes
  // Removals that arrived while a deployment was building; applied after its swap. So are the
  // re-sorts of the agents whose figures changed meanwhile: the rules built before the change
  // are sorted again once they are live.
  Mutex removalMu;
  std::vector<PendingRemoval> pendingRemovals GUARDED_BY(removalMu);
  std::set<int64_t> pendingSorts GUARDED_BY(removalMu);
  bool deployBuilding GUARDED_BY(removalMu) = false;
  Mutex deployThreadMu;
  std::thread deployThread GUARDED_BY(deployThreadMu);
  // Retirement tasks of past deployments still running; the destructor waits for them.
  Mutex retireMu;
  CondVar retireDone;
  int retiring GUARDED_BY(retireMu) = 0;

  // The live configuration's manifest while its save fails: retried with a back-off.
  static constexpr std::chrono::milliseconds kManifestRetryFirst{500};
  static constexpr std::chrono::milliseconds kManifestRetryMax{60000};
  struct ManifestRetry {
    std::string body;  // the manifest's JSON
    std::chrono::milliseconds backoff;
    std::chrono::steady_clock::time_point next;
    std::chrono::steady_clock::time_point logged;
    int failures = 0;
  };
  Mutex manifestMu;
  std::optional<ManifestRetry> manifestRetry GUARDED_BY(manifestMu);

  // ---- status and reports ----
  std::atomic<uint32_t> firstStatusUpdate{0};
  std::atomic<uint32_t> statusDirty{0};
  // Builds the status snapshot (full report or delta); called with hbMutex held. While a full
  // report that did not fit is held back, it makes a delta and leaves the full report asked for.
  void collectStatus(bool full_held_back = false) REQUIRES(hbMutex);
  // The same from given lists (what collectStatus reads under the locks).
  void collectStatusFrom(std::vector<std::string> static_tags_now,
                         std::vector<ds::PluginGRPCHealth> grpc,
                         std::vector<ds::RoutingHealth> health) REQUIRES(hbMutex);
  // Publishes a signed heartbeat; one whose report does not fit the bus's maximum payload goes
  // without the report (re-signed with `id`), `carried` lowered, and a full report is asked for.
  Status publishHeartbeat(cnats::NatsHelper& conn, const std::string& subject, ds::Heartbeat& h,
                          bool& carried, const RouterIdentity& id) REQUIRES(hbMutex);
  // Moves to Locked, noting whether router.uid exists (the unlock needs it); uidMutex held.
  void lockLocked() REQUIRES(uidMutex);
  // A Locked router whose router.uid was deleted returns to Running without a UID.
  void unlockWhenUIDFileGone();
  std::chrono::steady_clock::time_point lastStatusCollect GUARDED_BY(hbMutex);
  std::atomic<bool> uidFileAtLock{false};  // router.uid existed when the lock began
  routerStatusSnapshot statusFields GUARDED_BY(hbMutex);
  routerStatusSnapshot prevStatus GUARDED_BY(hbMutex);
  std::string cachedConfigSHA GUARDED_BY(hbMutex);
  // The collection's memory: every health entry as last collected, in
  // report order; which keys each endpoint gave (by agent ID, with the endpoint object they
  // came from) and which the rules' external probes gave; the rules of the table last seen
  // that have external probes or plugin clients; the digest state of the structural text.
  std::map<HealthCellKey, HealthCell> healthCells GUARDED_BY(hbMutex);
  struct EntrySource {
    std::weak_ptr<Endpoint> ep;
    std::vector<HealthCellKey> keys;
  };
  std::map<int64_t, EntrySource> entrySources GUARDED_BY(hbMutex);
  std::vector<HealthCellKey> ruleCellKeys GUARDED_BY(hbMutex);
  std::weak_ptr<const Routing> statusTable GUARDED_BY(hbMutex);
  std::vector<std::shared_ptr<Rule>> probedRules GUARDED_BY(hbMutex);
  std::vector<std::shared_ptr<Rule>> pluginRules GUARDED_BY(hbMutex);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> structCtx GUARDED_BY(hbMutex){nullptr,
                                                                                   nullptr};
  bool structDirty GUARDED_BY(hbMutex) = true;
  void clearStatusMemory() REQUIRES(hbMutex);
  // HealthSHA of the remembered entries and the plugin fingerprint.
  std::string healthSHALocked(const std::string& grpc_hash) REQUIRES(hbMutex);
  // Stores a collection: `updates` are the entries read now (every entry when `full`),
  // `removed` the keys that may be gone (those read again stay).
  void storeCollection(std::vector<std::string> static_tags_now,
                       std::vector<ds::PluginGRPCHealth> grpc,
                       std::vector<ds::RoutingHealth> updates,
                       const std::vector<HealthCellKey>& removed, bool full) REQUIRES(hbMutex);
  Mutex hbMutex;
  // One statistics report at a time: a tick that finds one in progress is skipped.
  Mutex statsMu;
  void sendStatsLocked(const RouterIdentity& id) REQUIRES(statsMu);
  // Full reports and statistics that did not fit the bus's maximum payload even gzipped wait
  // for these before they are built again.
  cnats::OversizeBackoff hbBackoff GUARDED_BY(hbMutex){std::chrono::minutes(1),
                                                       std::chrono::minutes(15)};
  cnats::OversizeBackoff statsBackoff GUARDED_BY(statsMu){std::chrono::minutes(1),
                                                          std::chrono::minutes(15)};
  std::atomic<uint64_t> fullAsks{0};               // raised by AskFullStatus
  uint64_t collectedAsks GUARDED_BY(hbMutex) = 0;  // fullAsks at the last collection
  struct ReportCounters {
    std::atomic<uint64_t> gzipped{0};
    std::atomic<uint64_t> tooLarge{0};
  };
  ReportCounters hbSizes;
  ReportCounters statsSizes;
  // Probe attempts seen by the heartbeats and /metrics, for their rate over the last minute.
  mutable Mutex rateMu;
  mutable std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> attemptSamples
      GUARDED_BY(rateMu);
  double sampleProbeRate(uint64_t attempts) const;
  routerstats::Stats stats;
  std::shared_ptr<ACMEStore> acme;

  // ---- tickers and main thread ----
  // Makes the tickers below, stopped (Run starts them): the deployment pump, the heartbeat,
  // the certificate check and the statistics (those three while the bus is connected), the
  // ping.
  void MakeTickers();
  std::unique_ptr<Ticker> hbTicker;
  std::unique_ptr<Ticker> verifyTicker;
  std::unique_ptr<Ticker> statsTicker;
  std::unique_ptr<Ticker> pingTicker;
  std::unique_ptr<Ticker> confTicker;
  Mutex quitMu;
  CondVar quit;
  bool quitSignalled GUARDED_BY(quitMu) = false;
  bool keepLogger = false;
};

}  // namespace helmix::reqrouter
