// One health probe: an HTTP request to a target at a fixed interval, each answer judged and
// kept in a ProbeWindow that decides Running or Down. Endpoint probes also take in the node's
// health JSON (bandwidth, active domains, maintenance). Probes are tasks on an io_context
// (a timer shared by the probes that tick together, and asynchronous requests), never threads
// of their own; work that waits for other tasks (re-shaping, removals, grace checks, re-sorts)
// goes to the worker pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ds/records.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/mutex.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/thread_annotations.h"
#include "pkg/rcu/rcu.h"
#include "src/router/health/healthprobewindow.h"
#include "src/router/health/probed.h"
#include "src/router/outbound/request.h"

namespace helmix::reqrouter {

// The media type of the nodes' health JSON.
inline constexpr std::string_view kHealthJSONType = "application/vnd.router.healthcheck+json";

// Fills the defaults of a health check in place (writes only what changes).
void ApplyDefaults(ds::HealthCheck& hc);

// The identity of a probe: eleven NUL-separated fields, computed after ApplyDefaults. Built
// for reports and log lines; the endpoints index their probes by ProbeKeyHash.
std::string ProbeKey(std::string_view base_url, std::string_view domain, const ds::HealthCheck& hc);
// FNV-1a 64 of the probe key's bytes, computed without building the key.
uint64_t ProbeKeyHash(std::string_view base_url, std::string_view domain,
                      const ds::HealthCheck& hc);
// A probe's place in its interval, from the hash of its key: its ticks lie on the steady
// clock's epoch + phase + k x interval, so probes spread evenly over their interval and a
// probe made again with the same key keeps its schedule. In [0, interval), one of 256 places.
std::chrono::nanoseconds ProbePhase(uint64_t key_hash, std::chrono::nanoseconds interval);
// The probe key with header values replaced by "[hidden]", for log lines.
std::string ProbeKeyForLog(const std::string& key);

struct HealthJSON {
  ds::HealthCheckResponse doc;
  bool isJSON = false;
  bool parsed = false;
};
HealthJSON ParseHealthJSON(const std::string& body, const std::string& content_type);

// The base URL joined with a check path ("." and ".." cleaned, a trailing "/" kept).
Result<std::string> JoinURLPath(const std::string& base, const std::string& path);

// The domains a node's health JSON listed: sorted, without repeats, held in one buffer (a
// node may list hundreds of thousands). Immutable once made.
class DomainSet {
 public:
  DomainSet() = default;
  explicit DomainSet(std::vector<std::string> names);
  bool Contains(std::string_view fqdn) const;
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The names in ascending byte order.
  std::vector<std::string> Names() const;
  bool operator==(const DomainSet& o) const { return ends_ == o.ends_ && arena_ == o.arena_; }

 private:
  std::string_view At(std::size_t i) const;
  std::string arena_;
  std::vector<uint32_t> ends_;  // end offset of each name in arena_
};

// Bounds the probe attempts in flight in the process: each holds a connection, and without a
// bound a fleet of nodes that accept and never answer takes every descriptor. A tick over the
// cap waits for a free place as the one tick behind a running attempt waits; the places go
// to the waiting probes in arrival order.
class AttemptGate {
 public:
  explicit AttemptGate(std::size_t cap) : cap_(cap) {}
  // Takes a place, or queues `wake`, which is called (without the gate's lock) once a place
  // has been handed over to it; a woken waiter that no longer wants the place calls Leave.
  bool Enter(std::function<void()> wake);
  void Leave();
  void SetCap(std::size_t cap);
  std::size_t Cap() const;
  std::size_t InFlight() const;
  std::size_t Waiting() const;

 private:
  mutable Mutex mu_;
  std::size_t cap_ GUARDED_BY(mu_);
  std::size_t inFlight_ GUARDED_BY(mu_) = 0;
  std::vector<std::function<void()>> waiting_ GUARDED_BY(mu_);  // FIFO from waitHead_
  std::size_t waitHead_ GUARDED_BY(mu_) = 0;
};

// The cap derived from the open-descriptor limit in force: half of the soft limit, at least 16.
std::size_t AttemptCapForLimit(uint64_t soft_limit);
// The process's gate; its cap is derived from the descriptor limit at first use.
AttemptGate& ProbeAttemptGate();

// Window size and threshold above this are clamped to it (with an error log).
inline constexpr int64_t kMaxWindowSize = 10000;

// The domain a per-domain probe judges.
struct ProbeDomain {
  std::string FQDN;
  int64_t ID = 0;
};

// What the probes of one node and health check share: the node's base URL and the check with
// its defaults filled in (an endpoint makes one per routing set, not one per probe).
// Immutable once made.
struct ProbeSettings {
  std::string baseURL;
  ds::HealthCheck hc;
};
// Fills the defaults of `hc` and makes the settings of the probes of `base_url`.
std::shared_ptr<const ProbeSettings> MakeProbeSettings(std::string base_url, ds::HealthCheck hc);

// Counters of every probe loop in the process, for benchmarks and the debug view.
struct ProbeLoopStats {
  std::atomic<uint64_t> attempts{0};
  std::atomic<uint64_t> ticksDropped{0};
  // Attempts that waited for a place under the process's cap.
  std::atomic<uint64_t> gateWaits{0};
  // Health JSON bodies decoded (a body equal to the previous one is not decoded again).
  std::atomic<uint64_t> healthDecodes{0};
  // Tick lateness histogram: bucket i counts ticks late by [2^i, 2^(i+1)) microseconds
  // (bucket 0 also takes 0).
  std::atomic<uint64_t> lateUs[32] = {};
  std::atomic<uint64_t> lateSumUs{0};  // the lateness of every tick, summed
};
ProbeLoopStats& ProbeStats();

class HealthProbe;

// While a batch lives on a thread, the probes that thread starts do not hand their loops to
// their io contexts one by one: the loops are collected and handed over by Flush (or the
// destructor), in one post per context. A deployment starts up to 100,000 probes, and a post
// to an idle context wakes its thread each time. A probe stopped before the flush never runs.
class ProbeStartBatch {
 public:
  ProbeStartBatch();
  ~ProbeStartBatch();
  ProbeStartBatch(const ProbeStartBatch&) = delete;
  ProbeStartBatch& operator=(const ProbeStartBatch&) = delete;
  // Hands the collected loops over; probes started afterwards on this thread are collected
  // again until the batch ends.
  void Flush();

 private:
  friend class HealthProbe;
  static ProbeStartBatch* Current();
  ProbeStartBatch* outer_;
  std::vector<std::shared_ptr<void>> runs_;  // HealthProbe::Run
};

class HealthProbe : public std::enable_shared_from_this<HealthProbe>, public WindowObserver {
  // Only Make constructs a probe (in one allocation with its reference counts).
  struct MakeKey {
    explicit MakeKey() = default;
  };

 public:
  using ActiveDomains = std::shared_ptr<const DomainSet>;

  static std::shared_ptr<HealthProbe> Make(IoPool& io = SharedIoPool(),
                                           WorkerPool& workers = SharedWorkerPool(),
                                           Outbound& out = SharedOutbound());
  HealthProbe(MakeKey, IoPool& io, WorkerPool& workers, Outbound& out);
  ~HealthProbe() override;
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  // (Re)initialises the probe; a running probe is stopped first. `settings` may be shared by
  // the probes of one node and routing set.
  void Init(std::shared_ptr<const ProbeSettings> settings, const ProbeDomain* domain,
            EndpointOwner* rh, const std::shared_ptr<ProbedEndpoint>& ep);
  // The same with settings of this probe's own; defaults are filled into `hc` here.
  void Init(const std::string& base_url, const ProbeDomain* domain,
            const std::shared_ptr<ds::HealthCheck>& hc, EndpointOwner* rh,
            const std::shared_ptr<ProbedEndpoint>& ep);
  // Starts the loop when the probe is not marked started (at the flush of the thread's
  // ProbeStartBatch, when one lives).
  void Start();
  // Ends the loop at once, once per initialisation; an attempt in flight is cancelled and
  // nothing it brings is taken in. Once it has returned, the loop starts no request through
  // the probe's Outbound (one that is starting is waited for).
  void Stop();
  // True once Stop ran for the current initialisation.
  bool Stopped() const;

  void SetGrace(bool grace);
  bool GetGrace() const;
  ActiveDomains GetActiveDomains() const;
  void SetActiveDomains(ActiveDomains d);
  // The window is Running and the node lists the FQDN, or lists no domains. Lock-free.
  bool HealthyForDomain(std::string_view fqdn) const;
  // The window is Running, whatever the active domains. Lock-free.
  bool Healthy() const;
  ds::RoutingHealth Status() const;

  bool IsStarted() const { return started_.load() != 0; }
  // The probe key of the current initialisation (empty before the first).
  std::string Key() const;
  // The Host a per-domain probe sends; empty for an endpoint probe.
  std::string Domain() const;
  ds::NodeState GetState() const;
  void SetState(ds::NodeState s);

  // Inheritance by the probe-set builder: set before Init.
  std::shared_ptr<ProbeWindow> Window() const;
  void SetWindow(std::shared_ptr<ProbeWindow> w);

  // The change list of the endpoint this probe reports for; its changes are queued there from
  // now on (an external probe has none).
  void SetStatusChanges(std::shared_ptr<StatusChanges> c);
  // The next change is queued again; the status collection calls it before it reads Status.
  void LowerStatusMark() { marked_.store(false); }
  void WindowChanged() override { MarkStatusChanged(); }

 private:
  friend class ProbeStartBatch;
  struct Run;
  struct TickPlace;
  struct Published {
    bool running = false;
    ActiveDomains active;
  };

  void PublishLocked() REQUIRES(mu_);
  // What Status shows may have changed: queued on the endpoint's change list once per
  // collection. Takes no lock of the probe's.
  void MarkStatusChanged();
  void AttachWindowLocked() REQUIRES(mu_);
  struct Decoded;
  static std::shared_ptr<const Decoded> Decode(const std::string& body,
                                               const std::string& content_type);
  // Starts the loop's next request; false (nothing sent) when the loop is stopped.
  bool Attempt(const std::shared_ptr<Run>& run) EXCLUDES(mu_);
  // Takes in one answer; `done` runs on the loop's io thread once it is taken in (at once,
  // or after a large health body was decoded on the worker pool).
  void Intake(const std::shared_ptr<Run>& run, HTTPResult r, std::function<void()> done)
      EXCLUDES(mu_);
  void Apply(const std::shared_ptr<Run>& run, const HTTPResult& r,
             const std::shared_ptr<const Decoded>& d) EXCLUDES(mu_);
  bool ApplyLocked(const std::shared_ptr<Run>& run, const HTTPResult& r, const Decoded* d,
                   std::shared_ptr<ProbedEndpoint>& ep) REQUIRES(mu_);

  IoPool& io_;
  WorkerPool& workers_;
  Outbound& out_;

  // One lock for the settings, the loop and the results. It is held for the whole intake of
  // an answer and while a request starts, so nothing is taken in or sent once Stop has
  // returned. Taken after the endpoint's probe lock, before the endpoint's configuration and
  // utilization locks and the Outbound's.
  mutable Mutex mu_;
  // Set by Init, read by the loop; Init runs only while the probe is stopped.
  std::shared_ptr<const ProbeSettings> conf_ GUARDED_BY(mu_);
  std::string dom_ GUARDED_BY(mu_);
  std::atomic<EndpointOwner*> rh_{nullptr};  // set by Init
  std::weak_ptr<ProbedEndpoint> ep_ GUARDED_BY(mu_);
  bool hasEndpoint_ GUARDED_BY(mu_) = false;

  std::shared_ptr<Run> run_ GUARDED_BY(mu_);
  bool stopDone_ GUARDED_BY(mu_) = false;
  std::atomic<int64_t> started_{0};  // Unix nanoseconds, 0 while stopped
  std::atomic<bool> grace_{false};

  std::string lastError_ GUARDED_BY(mu_);
  ActiveDomains activeDomains_ GUARDED_BY(mu_);  // null: every domain
  std::shared_ptr<ProbeWindow> window_ GUARDED_BY(mu_);
  rcu::Published<Published> published_;  // written under mu_
  std::atomic<bool> marked_{false};
  std::atomic<std::shared_ptr<StatusChanges>> changes_;
};

}  // namespace helmix::reqrouter
