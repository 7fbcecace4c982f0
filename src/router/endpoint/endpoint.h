// One cache node as a routing target: the agent's identity, tags and routing data, the health
// probes that judge it for each served domain (per-domain probes, or one probe per health-check
// setting once the node answers with the health JSON), grace, utilization, and the immutable
// snapshot epState that request threads read without locks. Built by the deployment, shared by
// the rules that route to it; short-lived endpoints answer external routes and plugins.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/ds/records.h"
#include "pkg/helpers/mutex.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/thread_annotations.h"
#include "pkg/rcu/rcu.h"
#include "src/router/health/probed.h"

namespace helmix::reqrouter {

// A compiled URL template of an external route (owned by the HTTP front end).
class URLTemplate;
// The probes an endpoint runs and the client they send through, only pointed at here: the
// outbound client's headers stay out of the endpoint's users.
class HealthProbe;
struct ProbeDomain;
struct ProbeSettings;
class Outbound;
Outbound& SharedOutbound();

// The published snapshot of an endpoint; never changes once published.
struct EpState {
  std::string Name;
  ds::AgentConfig Config;
  std::vector<ds::Tag> Tags;
  bool MatchingTags = false;
  std::vector<boost::asio::ip::address> IPv4s;
  std::vector<boost::asio::ip::address> IPv6s;
};

// The debug view of an endpoint.
struct EpDebug {
  int64_t ID = 0;
  std::string Name;
  std::vector<ds::Tag> Tags;
  bool MatchingTags = false;
  ds::AgentConfig Config;
  std::map<std::string, ds::RoutingHealth> Probes;  // by probe key
  std::vector<std::string> IPv4s;
  std::vector<std::string> IPv6s;
  double Mbps = 0;
  double Score = 0;
  // {"ID":..,"Name":..,"Tags":..,"MatchingTags":..,"Config":..,"Probes":..,"IPv4s":..,
  //  "IPv6s":..,"Debug":{"Mbps":..,"Score":..}}
  Result<std::string> ToJSON() const;
};

// The Host header a probe sends for a domain: a wildcard domain "*.d" is probed as
// "traffic-router-health-check.d".
std::string HostForDomain(const std::string& fqdn);

class Endpoint final : public ProbedEndpoint, public std::enable_shared_from_this<Endpoint> {
 public:
  // Probes run on `io`, their waiting work on `workers`, their requests through `out`.
  static std::shared_ptr<Endpoint> Make(IoPool& io = SharedIoPool(),
                                        WorkerPool& workers = SharedWorkerPool(),
                                        Outbound& out = SharedOutbound());
  ~Endpoint() override;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // ---- set-up and snapshot ----
  // Initialises a new endpoint before anyone else sees it.
  void Start(const std::string& name, int64_t agent_id, const ds::AgentConfig& config,
             const std::vector<ds::Tag>& tags, const std::map<int64_t, std::string>& router_tags,
             bool stand_alone, EndpointOwner* rh);
  // For an endpoint that stays across a deployment.
  void Update(const std::string& name, const ds::AgentConfig& config,
              const std::vector<ds::Tag>& tags, const std::map<int64_t, std::string>& router_tags);
  // The short-lived endpoints of external routes and plugin answers: name, configuration and
  // template, addresses parsed, published; no probes.
  void InitShortLived(const std::string& name, const ds::AgentConfig& config,
                      std::shared_ptr<const URLTemplate> url_template = nullptr);
  // The published snapshot, or before the first publication a fresh copy of the live fields.
  std::shared_ptr<const EpState> State() const;
  // The published snapshot without a reference count, valid only inside the caller's
  // rcu::ReadSection; before the first publication a fresh copy, kept alive in `keep`.
  const EpState* StateInSection(std::shared_ptr<const EpState>& keep) const;
  // The published name (State()->Name), for the probes' log lines.
  std::string ProbeName() const override;
  // Calls f(const EpState&) without touching any shared reference count: the cheapest read.
  template <typename F>
  auto WithState(F&& f) const {
    rcu::ReadSection s;
    if (const Holder* h = state_.Load()) {
      return f(*h->state);
    }
    auto copy = LiveCopy();
    return f(*copy);
  }

  void UpdateTags(const std::vector<ds::Tag>& tags,
                  const std::map<int64_t, std::string>& router_tags) REQUIRES(confMutex_);
  void ParseIPs() REQUIRES(confMutex_);

  // ---- health ----
  // The FQDN's domain probe is healthy for it; false without one. Lock-free.
  bool Healthy(const std::string& fqdn) const;
  void SetProbeSortFn(SortFn fn);
  bool SingleProbe() const override { return singleProbe_.load(); }
  // Ends every probe and retires the utilization probe. The maps stay.
  void Stop();
  bool Stopped() const { return stopped_.load(); }
  // True when any probe's window is Running (the management check).
  bool AnyProbeHealthy() const;

  // ---- probe set and grace ----
  // The deployment passes one shared list to every endpoint: each keeps it for re-shaping,
  // so a copy per endpoint would grow with endpoints times routing sets.
  using RoutingSets = std::shared_ptr<const std::vector<ds::RoutingSet>>;
  void InitProbes(RoutingSets sets);
  // Makes a shared copy of `sets` (for callers that build one list per endpoint).
  void InitProbes(const std::vector<ds::RoutingSet>& sets);
  // InitProbes in two steps, for a deployment that swaps tables in between. StageProbes builds
  // and starts the probe set of `sets` while what a reader sees now stays: every domain served
  // before keeps its probe and health, the new domains answer from their new probes, and no
  // probe stops. CommitProbes installs the staged set: the domain view of `sets` alone, and the
  // probes it dropped are stopped. A second StageProbes before the commit replaces the first.
  void StageProbes(RoutingSets sets);
  void CommitProbes();
  // For an endpoint a deployment leaves alone: `sets` is the deployment's list, whose sets of
  // this endpoint are those its probes were built from, and `names` the domain names lying in
  // it. The list replaces the one kept for re-shaping and the domain view's names move into it.
  // Without it every such endpoint kept the whole list of the deployment that last changed it,
  // one more list alive per deployment. Nothing moves while a probe set is staged, or when a
  // name of the view is not in `names`.
  void KeepRoutingSets(RoutingSets sets, const std::unordered_set<std::string_view>& names);
  // The list the probes were planned from (for tests).
  RoutingSets KeptRoutingSets() const;
  bool ProbesStaged() const;
  void ReshapeProbes(bool single);
  void SetGrace(bool grace, const std::set<std::string>& deployed_fqdns);
  void ClearProbeGrace();
  bool GetGrace() const override;
  bool GetDomainGrace(const std::string& fqdn) const;
  void VerifyGrace();

  // ---- utilization ----
  double GetUtilization() const override { return utMbpsRead_.load(std::memory_order_relaxed); }
  double GetUtilizationScore() const override {
    return utScoreRead_.load(std::memory_order_relaxed);
  }
  double GetUtilizationLimit() const;
  // No hard limit (0), or the limit lies above the current utilization. Lock-free.
  bool UtilizationHardOK() const;
  void SetUtilization(double mbps, double score) override;
  void SetUtilizationLimit(double limit) override;

  // ---- reports ----
  std::vector<ds::RoutingHealth> ProbeStatus() const;
  // For the status collection: the entries that may have changed since the last call, which
  // are every entry (`all` set) when the endpoint's name, utilization or domains changed, else
  // those of the probes whose results or settings changed. False when nothing changed.
  // `force` takes every entry whatever changed.
  bool TakeStatusChanges(std::vector<ds::RoutingHealth>& out, bool& all, bool force = false);
  EpDebug DebugInfo() const;

  // ---- utilization probe (stand-alone routers only) ----
  void StartProbe();
  void StopProbe() { StopUtilizationProbe(false); }

  // ---- work queued by probe attempts onto the worker pool (repeats coalesce) ----
  void QueueReshape(bool single) override;
  void QueueRemoval() override;
  // Runs the callback of SetProbeSortFn on the worker pool (none set: nothing).
  void QueueSort() override;
  void QueueVerifyGrace() override;

  // For tests and reports: copies of the maps under the probe lock.
  std::map<std::string, std::shared_ptr<HealthProbe>> ProbesCopy() const;
  std::map<std::string, std::shared_ptr<HealthProbe>> DomainProbesCopy() const;
  std::map<std::string, int64_t> DomainIDsCopy() const;

  int64_t ID = 0;
  // The agent's heartbeat subscription; set and cleared by the router under its lock.
  std::shared_ptr<void> SubHB;
  // Set only on the short-lived endpoints of external routes.
  std::shared_ptr<const URLTemplate> URLTemplatePtr;

 private:
  struct Holder {
    std::shared_ptr<const EpState> state;
  };
  // What each served domain is judged by: its probe and the domain's ID.
  struct DomainEntry {
    std::shared_ptr<HealthProbe> probe;
    int64_t id = 0;
  };
  // The names are those of the routing sets' domain records, which the view keeps alive
  // (no copy of each name per endpoint).
  struct DomainView {
    std::unordered_map<std::string_view, DomainEntry> domains;
    std::vector<RoutingSets> names;  // the lists the names lie in
  };
  // The probes by the hash of their key, in ascending hash order (equal hashes side by side).
  struct ProbeSlot {
    uint64_t hash;
    std::shared_ptr<HealthProbe> probe;
  };
  struct UtilRun;

  Endpoint(IoPool& io, WorkerPool& workers, Outbound& out);
  void Publish() REQUIRES(confMutex_);
  std::shared_ptr<const EpState> LiveCopy() const;
  std::shared_ptr<EpState> MakeState() const REQUIRES_SHARED(confMutex_);
  // A probe set built for routing sets, not yet installed.
  struct ProbeSetPlan {
    std::vector<ProbeSlot> next;  // in ascending hash order
    std::unique_ptr<DomainView> view;
  };
  ProbeSetPlan PlanProbesLocked(RoutingSets sets) REQUIRES(probeMutex_);
  // Installs `plan` at once; returns the probes to stop.
  std::vector<std::shared_ptr<HealthProbe>> InstallProbesLocked(ProbeSetPlan plan)
      REQUIRES(probeMutex_);
  // Starts `plan` beside the current set and keeps it staged.
  void StageProbesLocked(ProbeSetPlan plan) REQUIRES(probeMutex_);
  std::vector<std::shared_ptr<HealthProbe>> InitProbesLocked(RoutingSets sets)
      REQUIRES(probeMutex_);
  // One health entry of a domain of the view.
  static ds::RoutingHealth EntryFor(std::string_view fqdn, int64_t domain_id, const HealthProbe& p,
                                    const std::string& agent_name, int64_t agent_id, double mbps,
                                    double score);
  std::shared_ptr<HealthProbe> MakeProbe(std::shared_ptr<const ProbeSettings> settings,
                                         const ProbeDomain* domain,
                                         const std::shared_ptr<HealthProbe>& donor)
      REQUIRES(probeMutex_);
  // The current domain view; stays valid while probeMutex_ is held.
  const DomainView& ViewLocked() const REQUIRES_SHARED(probeMutex_) { return *domainView_.Load(); }
  void PublishDomainsLocked(std::unique_ptr<DomainView> v) REQUIRES(probeMutex_);
  void StopUtilizationProbe(bool retire) EXCLUDES(probeCtlMu_);

  IoPool& io_;
  WorkerPool& workers_;
  Outbound& out_;

  mutable RWLock confMutex_;
  std::string name_ GUARDED_BY(confMutex_);
  ds::AgentConfig config_ GUARDED_BY(confMutex_);
  std::vector<ds::Tag> tags_ GUARDED_BY(confMutex_);
  bool matchingTags_ GUARDED_BY(confMutex_) = false;
  std::vector<boost::asio::ip::address> ipv4s_ GUARDED_BY(confMutex_);
  std::vector<boost::asio::ip::address> ipv6s_ GUARDED_BY(confMutex_);
  std::atomic<double> limitRead_{0};  // mirror of config_.MaxMbpsHard
  rcu::Published<Holder> state_;

  mutable RWLock probeMutex_;
  std::vector<ProbeSlot> probes_ GUARDED_BY(probeMutex_);
  RoutingSets lastRS_ GUARDED_BY(probeMutex_);
  // The set StageProbes built, installed by CommitProbes; probes_ holds its probes meanwhile.
  std::optional<ProbeSetPlan> staged_ GUARDED_BY(probeMutex_);
  // The router's re-sort, one for all the endpoint's probes; read by the queued re-sorts
  // without the probe lock, which a deployment may hold for long.
  Mutex sortMu_;
  SortFn sortFn_ GUARDED_BY(sortMu_);
  // The one domain-to-probe map: request threads read it lock-free, the endpoint's own
  // methods under probeMutex_ (it is replaced only with probeMutex_ held exclusively).
  rcu::Published<DomainView> domainView_;

  // Set by Start before the endpoint is shared.
  EndpointOwner* rh_ = nullptr;
  bool standAlone_ = false;
  std::atomic<bool> singleProbe_{false};
  std::atomic<bool> stopped_{false};

  mutable RWLock graceMutex_;
  bool grace_ GUARDED_BY(graceMutex_) = false;

  mutable RWLock utMutex_;
  double utMbps_ GUARDED_BY(utMutex_) = 0;
  double utScore_ GUARDED_BY(utMutex_) = 0;
  std::atomic<double> utMbpsRead_{0};
  std::atomic<double> utScoreRead_{0};

  Mutex probeCtlMu_;
  bool probeRetired_ GUARDED_BY(probeCtlMu_) = false;
  std::shared_ptr<UtilRun> utilRun_ GUARDED_BY(probeCtlMu_);

  // What changed in the health entries since the last status collection.
  const std::shared_ptr<StatusChanges> changes_ = std::make_shared<StatusChanges>();

  std::atomic<bool> removalQueued_{false};
  std::atomic<bool> sortQueued_{false};
  std::atomic<bool> verifyQueued_{false};
};

}  // namespace helmix::reqrouter
