/*
 * Keeps one agent endpoint's published state, its set of health probes and its utilization
 * figures, and turns probe results into routing health reports. Name, config, tags and parsed
 * addresses are written under confMutex_ and published as an immutable EpState snapshot read
 * through an RCU holder; the domain-to-probe map is published the same way as a DomainView. That
 * view is rebuilt under probeMutex_ by planning a new probe set, then either installing it at once
 * or staging it beside the current one until CommitProbes. Probes with an unchanged key are
 * reused, new ones can inherit a donor's window, and dropped ones are stopped after the lock is
 * released. Stand-alone routers also poll a utilization URL through a timer-driven UtilRun, and
 * removal, sort and grace checks go to the worker pool behind flags that keep at most one of each
 * waiting.
 */
#include "src/router/endpoint/endpoint.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cmath>
#include <mutex>

#include "pkg/ds/codec.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/health/healthprobe.h"

namespace helmix::reqrouter {

namespace asio = boost::asio;

namespace {

// The JSON answer of a node's utilization URL (stand-alone routers).
struct Utilization {
  double Mbps = 0;
  double Score = 0;
  static constexpr auto Fields() {
    return std::make_tuple(ds::F("Mbps", "mbps", &Utilization::Mbps),
                           ds::F("Score", "score", &Utilization::Score));
  }
};

// Always yields at least one item: "" gives one empty item and "a,,b" gives three, the empty ones
// then failing ParseAddr and being logged as skipped.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) {
      return out;
    }
    i = j + 1;
  }
}

// Parses an address as the configuration writes it; zones are not addresses here.
std::optional<asio::ip::address> ParseAddr(std::string_view text) {
  // A '%' rejects scoped forms such as "fe80::1%eth0".
  if (text.empty() || text.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) {
    return std::nullopt;
  }
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return a;
}

// Of the old probes of `domains`, the one with the most healthy results: the single probe that
// replaces them takes its window over. `View` is the endpoint's domain view.
template <typename View, typename Domains>
std::shared_ptr<HealthProbe> SingleProbeDonor(const View& old_view, const Domains& domains) {
  // best starts at -1, so a probe with no healthy results is still chosen over none; on a tie the
  // earlier domain wins, and with no domain in the old view the result is null.
  std::shared_ptr<HealthProbe> donor;
  int best = -1;
  for (const auto& d : domains) {
    auto it = old_view.domains.find(d.FQDN);
    if (it == old_view.domains.end()) {
      continue;
    }
    auto w = it->second.probe->Window();
    int count = w ? w->HealthyCount() : 0;
    if (count > best) {
      best = count;
      donor = it->second.probe;
    }
  }
  return donor;
}

}  // namespace

// A wildcard name is probed with a fixed label in place of "*": "*.a.b" gives
// "traffic-router-health-check.a.b"; other names are their own host.
std::string HostForDomain(const std::string& fqdn) {
  if (IsWildcardFQDN(fqdn)) {
    return "traffic-router-health-check." + fqdn.substr(2);
  }
  return fqdn;
}

// ---- utilization probe (stand-alone routers only) ----

struct Endpoint::UtilRun : std::enable_shared_from_this<UtilRun> {
  // Holds the endpoint only weakly, so a running poll does not keep it alive; each callback
  // captures the run itself, which keeps it until the callback has run.
  UtilRun(asio::io_context& c, Outbound& o, std::weak_ptr<Endpoint> e, ds::AgentConfig cfg,
          std::string n)
      : ioc(c), out(o), timer(c), ep(std::move(e)), config(std::move(cfg)), name(std::move(n)) {}

  void Arm() {
    timer.expires_after(std::chrono::nanoseconds(config.UtilizationProbeInterval.ns));
    // A cancelled timer reports an error and ends the chain, as does a stop set before the wait
    // finishes.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped.load()) {
        return;
      }
      self->Tick();
    });
  }

  void Tick() {
    // The request starts under the lock that the stop takes: once the stop has returned,
    // nothing more is sent through the Outbound.
    std::lock_guard l(startMu);
    if (stopped.load()) {
      return;
    }
    HTTPRequest req;
    req.tlsCheck = config.UtilizationProbeTLSVerify;
    req.method = config.UtilizationProbeMethod;
    req.url = config.UtilizationProbeURL;
    req.timeout = std::chrono::nanoseconds(config.UtilizationProbeTimeout.ns);
    // inflight is set here and cleared in the callback, both on the run's io context.
    inflight = out.DoAsync(ioc, std::move(req), [self = shared_from_this()](HTTPResult r) {
      self->inflight = RequestHandle();
      if (self->stopped.load()) {
        return;
      }
      auto e = self->ep.lock();
      // With the endpoint gone, the chain ends without re-arming.
      if (!e) {
        return;
      }
      if (r.error || r.status != 200) {
        log::Warning("Failed to request utilization for %s %s: %v (status: %d)", self->name,
                     self->config.UtilizationProbeURL,
                     r.error ? r.error->Text() : std::string("<nil>"), r.status);
      } else {
        Utilization u;
        Status st = ds::codec::ReadDocument(r.body, u);
        if (!st.ok()) {
          log::Warning("failed to parse utilization for %s %v", self->name, st.error());
        }
        e->SetUtilization(u.Mbps, u.Score);
      }
      // Re-armed after every answer, failed or not, so the interval counts from each answer rather
      // than from each send.
      self->Arm();
    });
  }

  asio::io_context& ioc;
  Outbound& out;
  asio::steady_timer timer;
  std::weak_ptr<Endpoint> ep;
  ds::AgentConfig config;
  std::string name;
  std::mutex startMu;  // held while a request starts and while `stopped` is set
  std::atomic<bool> stopped{false};
  RequestHandle inflight;  // io thread only
};

std::shared_ptr<Endpoint> Endpoint::Make(IoPool& io, WorkerPool& workers, Outbound& out) {
  return std::shared_ptr<Endpoint>(new Endpoint(io, workers, out));
}

Endpoint::Endpoint(IoPool& io, WorkerPool& workers, Outbound& out)
    : io_(io), workers_(workers), out_(out) {
  // Starts with an empty view so that Healthy can read it without a null check.
  domainView_.Store(std::make_unique<DomainView>());
}

Endpoint::~Endpoint() = default;

// ---- set-up and snapshot ----

void Endpoint::Start(const std::string& name, int64_t agent_id, const ds::AgentConfig& config,
                     const std::vector<ds::Tag>& tags,
                     const std::map<int64_t, std::string>& router_tags, bool stand_alone,
                     EndpointOwner* rh) {
  // Nobody else sees the endpoint yet: the locks are free, and taken for the analysis.
  SubHB = nullptr;
  rh_ = rh;
  ID = agent_id;
  standAlone_ = stand_alone;
  {
    WriteGuard g(probeMutex_);
    probes_.clear();
    PublishDomainsLocked(std::make_unique<DomainView>());
  }
  {
    WriteGuard g(confMutex_);
    config_ = config;
    // Mirrors MaxMbpsHard so that UtilizationHardOK reads the limit without taking confMutex_.
    limitRead_.store(config.MaxMbpsHard);
    name_ = name;
    UpdateTags(tags, router_tags);
    ParseIPs();
    Publish();
  }
  // Called after the write guard is released, as StartProbe reads confMutex_ itself.
  StartProbe();
}

void Endpoint::Update(const std::string& name, const ds::AgentConfig& config,
                      const std::vector<ds::Tag>& tags,
                      const std::map<int64_t, std::string>& router_tags) {
  {
    WriteGuard g(confMutex_);
    if (name != name_) {
      changes_->RaiseAll();  // every entry shows the name
    }
    name_ = name;
    config_ = config;
    limitRead_.store(config.MaxMbpsHard);
    UpdateTags(tags, router_tags);
    ParseIPs();
    Publish();
  }
  // Stopped without retiring, so the next line can start a run with the new config; after Stop has
  // retired it, StartProbe stays a no-op.
  StopUtilizationProbe(false);
  StartProbe();
}

void Endpoint::InitShortLived(const std::string& name, const ds::AgentConfig& config,
                              std::shared_ptr<const URLTemplate> url_template) {
  // Sets only the name, config and addresses: no tags, probes or utilization poll.
  URLTemplatePtr = std::move(url_template);
  WriteGuard g(confMutex_);  // free: nobody else sees the endpoint yet
  name_ = name;
  config_ = config;
  limitRead_.store(config.MaxMbpsHard);
  ParseIPs();
  Publish();
}

// Caller holds confMutex_; copies every published field into a fresh snapshot.
std::shared_ptr<EpState> Endpoint::MakeState() const {
  auto s = std::make_shared<EpState>();
  s->Name = name_;
  s->Config = config_;
  s->Tags = tags_;
  s->MatchingTags = matchingTags_;
  s->IPv4s = ipv4s_;
  s->IPv6s = ipv6s_;
  return s;
}

// Caller holds confMutex_ for writing; readers of State see the new snapshot from their next load.
void Endpoint::Publish() {
  auto h = std::make_unique<Holder>();
  h->state = MakeState();
  state_.Store(std::move(h));
}

std::shared_ptr<const EpState> Endpoint::LiveCopy() const {
  ReadGuard g(confMutex_);
  return MakeState();
}

// The snapshot pointer is copied inside the read section, so it stays valid after the section
// ends; before the first Publish a copy is built under confMutex_.
std::shared_ptr<const EpState> Endpoint::State() const {
  {
    rcu::ReadSection s;
    if (const Holder* h = state_.Load()) {
      return h->state;
    }
  }
  return LiveCopy();
}

// Caller is inside an RCU read section: the raw pointer is valid while the section lasts, or while
// `keep` holds the fallback copy.
const EpState* Endpoint::StateInSection(std::shared_ptr<const EpState>& keep) const {
  if (const Holder* h = state_.Load()) {
    return h->state.get();
  }
  keep = LiveCopy();
  return keep.get();
}

std::string Endpoint::ProbeName() const { return State()->Name; }

void Endpoint::UpdateTags(const std::vector<ds::Tag>& tags,
                          const std::map<int64_t, std::string>& router_tags) {
  // matchingTags_ is true when any tag ID is a key of router_tags. Tags are kept in descending ID
  // order: IDs 3, 9, 5 become 9, 5, 3.
  std::vector<ds::Tag> next(tags.begin(), tags.end());
  matchingTags_ = std::any_of(next.begin(), next.end(),
                              [&](const ds::Tag& t) { return router_tags.count(t.ID) > 0; });
  std::sort(next.begin(), next.end(),
            [](const ds::Tag& a, const ds::Tag& b) { return a.ID > b.ID; });
  tags_ = std::move(next);
}

// Caller holds confMutex_ for writing. Each comma-separated item is trimmed and parsed; invalid
// items and those of the other family are skipped, so an empty setting leaves no addresses.
void Endpoint::ParseIPs() {
  auto v4items = SplitComma(config_.IPv4);
  auto v6items = SplitComma(config_.IPv6);
  std::vector<asio::ip::address> v4, v6;
  v4.reserve(v4items.size());
  v6.reserve(v6items.size());
  for (const auto& item : v4items) {
    auto a = ParseAddr(TrimSpace(item));
    if (a && a->is_v4()) {
      v4.push_back(*a);
    } else {
      log::Debug("IP %q is not a valid IPv4 address for %s, skipping.", item, name_);
    }
  }
  for (const auto& item : v6items) {
    auto a = ParseAddr(TrimSpace(item));
    if (a && a->is_v6()) {
      v6.push_back(*a);
    } else {
      log::Debug("IP %q is not a valid IPv6 address for %s, skipping.", item, name_);
    }
  }
  ipv4s_ = std::move(v4);
  ipv6s_ = std::move(v6);
}

// ---- health ----

bool Endpoint::Healthy(const std::string& fqdn) const {
  rcu::ReadSection s;
  const DomainView* v = domainView_.Load();
  auto it = v->domains.find(fqdn);
  // A domain absent from the view counts as unhealthy.
  return it != v->domains.end() && it->second.probe->HealthyForDomain(fqdn);
}

void Endpoint::PublishDomainsLocked(std::unique_ptr<DomainView> v) {
  domainView_.Store(std::move(v));
  changes_->RaiseAll();
}

void Endpoint::SetProbeSortFn(SortFn fn) {
  MutexLock g(sortMu_);
  sortFn_ = std::move(fn);
}

void Endpoint::Stop() {
  // Set first, so a ReshapeProbes that takes the lock afterwards leaves the probe set alone.
  stopped_.store(true);
  std::vector<std::shared_ptr<HealthProbe>> to_stop;
  {
    ReadGuard g(probeMutex_);
    for (auto& slot : probes_) {
      to_stop.push_back(slot.probe);
    }
  }
  // Stopped outside the lock: stopping a probe waits for an intake in progress.
  for (auto& p : to_stop) {
    p->Stop();
  }
  // Retires the utilization poll, so a later StartProbe does not restart it.
  StopUtilizationProbe(true);
}

bool Endpoint::AnyProbeHealthy() const {
  ReadGuard g(probeMutex_);
  return std::any_of(probes_.begin(), probes_.end(),
                     [](const ProbeSlot& s) { return s.probe->Healthy(); });
}

// ---- probe set ----

std::shared_ptr<HealthProbe> Endpoint::MakeProbe(std::shared_ptr<const ProbeSettings> settings,
                                                 const ProbeDomain* domain,
                                                 const std::shared_ptr<HealthProbe>& donor) {
  // A donor passes on a clone of its window and its active domains; the active domains are applied
  // after Init.
  auto p = HealthProbe::Make(io_, workers_, out_);
  HealthProbe::ActiveDomains copied;
  if (donor) {
    if (auto w = donor->Window()) {
      p->SetWindow(w->Clone());
    }
    copied = donor->GetActiveDomains();
  }
  p->Init(std::move(settings), domain, rh_, shared_from_this());
  p->SetStatusChanges(changes_);
  if (copied) {
    p->SetActiveDomains(std::move(copied));
  }
  return p;
}

// Caller holds probeMutex_ for writing. Builds the probe set and view for `sets_ptr` (null meaning
// none) without touching probes_, and records the list in lastRS_ at once, whether the plan is
// later installed or staged.
Endpoint::ProbeSetPlan Endpoint::PlanProbesLocked(RoutingSets sets_ptr) {
  auto snap = State();
  const std::string& base = snap->Config.BaseURL;
  lastRS_ = sets_ptr ? std::move(sets_ptr) : std::make_shared<const std::vector<ds::RoutingSet>>();
  const std::vector<ds::RoutingSet>& sets = *lastRS_;
  const DomainView& old_view = ViewLocked();
  ProbeSetPlan plan;
  plan.view = std::make_unique<DomainView>();
  DomainView& view = *plan.view;
  // The view keeps the list its domains come from.
  view.names.push_back(lastRS_);
  std::vector<ProbeSlot>& next = plan.next;
  // Where each hash of the new set stands in it while it is built.
  std::unordered_multimap<uint64_t, std::size_t> next_at;
  // The current probes, read under probeMutex_ (held here; the analysis does not see a lambda
  // hold it, so `find` reads them through this pointer).
  const std::vector<ProbeSlot>* current = &probes_;
  // The probe of (host, hc): one already in the new set, else a current one, else none. Equal
  // hashes are told apart by the probes' own settings. Current probes stay where they are.
  auto find = [&](uint64_t hash, const std::string& host,
                  const ds::HealthCheck& hc) -> std::shared_ptr<HealthProbe> {
    std::string key;
    auto same = [&](const HealthProbe& p) {
      if (key.empty()) {
        key = ProbeKey(base, host, hc);
      }
      return p.Key() == key;
    };
    // A probe already placed in this plan is reused first, so domains and sets with the same key
    // share one probe.
    for (auto [it, end] = next_at.equal_range(hash); it != end; ++it) {
      if (same(*next[it->second].probe)) {
        return next[it->second].probe;
      }
    }
    // probes_ is kept sorted by hash, so the candidates with this hash form one run.
    auto lo = std::lower_bound(current->begin(), current->end(), hash,
                               [](const ProbeSlot& s, uint64_t h) { return s.hash < h; });
    for (auto it = lo; it != current->end() && it->hash == hash; ++it) {
      if (same(*it->probe)) {
        next_at.emplace(hash, next.size());
        next.push_back(ProbeSlot{hash, it->probe});
        return it->probe;
      }
    }
    return nullptr;
  };
  auto add = [&](uint64_t hash, std::shared_ptr<HealthProbe> p) {
    next_at.emplace(hash, next.size());
    next.push_back(ProbeSlot{hash, p});
    return p;
  };
  for (const auto& rs : sets) {
    // Sets that do not list this agent's ID give it no probes.
    if (std::find(rs.Agents.begin(), rs.Agents.end(), ID) == rs.Agents.end()) {
      continue;
    }
    // One copy of the base URL and health check per routing set, shared by the probes made
    // from it.
    auto conf = MakeProbeSettings(base, rs.Rule.HealthCheck);
    const ds::HealthCheck& hc = conf->hc;
    // In single mode each set gets one probe with an empty host, and sets with the same base URL
    // and health check share it.
    if (singleProbe_.load()) {
      uint64_t hash = ProbeKeyHash(base, "", hc);
      auto p = find(hash, "", hc);
      if (!p) {
        log::Debug("creating NEW endpoint probe on EP %s, key %s", snap->Name,
                   ProbeKeyForLog(ProbeKey(base, "", hc)));
        p = add(hash, MakeProbe(conf, nullptr, SingleProbeDonor(old_view, rs.Domains)));
      }
      p->Start();
      for (const auto& d : rs.Domains) {
        // A domain listed by a later set overwrites the entry of an earlier one.
        view.domains[d.FQDN] = DomainEntry{p, d.ID};
      }
    } else {
      for (const auto& d : rs.Domains) {
        std::string host = HostForDomain(d.FQDN);
        uint64_t hash = ProbeKeyHash(base, host, hc);
        auto p = find(hash, host, hc);
        if (!p) {
          log::Debug("creating NEW probe for %s on EP %s", host, snap->Name);
          auto it = old_view.domains.find(d.FQDN);
          // The donor is the probe that served this domain before, so its window and active
          // domains carry over to a probe whose key changed.
          std::shared_ptr<HealthProbe> donor =
              it == old_view.domains.end() ? nullptr : it->second.probe;
          ProbeDomain pd{host, d.ID};
          p = add(hash, MakeProbe(conf, &pd, donor));
        }
        p->Start();
        view.domains[d.FQDN] = DomainEntry{p, d.ID};
      }
    }
  }
  // Sorted by hash for the lookup of the next plan; stability keeps equal hashes in insertion
  // order.
  std::stable_sort(next.begin(), next.end(),
                   [](const ProbeSlot& a, const ProbeSlot& b) { return a.hash < b.hash; });
  return plan;
}

// Caller holds probeMutex_ for writing. Current probes missing from the plan are kept while in
// grace, though no domain points at them; the rest are returned for the caller to stop after
// releasing the lock. Any staged plan is discarded.
std::vector<std::shared_ptr<HealthProbe>> Endpoint::InstallProbesLocked(ProbeSetPlan plan) {
  std::vector<ProbeSlot>& next = plan.next;
  std::set<const HealthProbe*> kept;
  for (const auto& slot : next) {
    kept.insert(slot.probe.get());
  }
  std::vector<std::shared_ptr<HealthProbe>> to_stop;
  const std::string name = State()->Name;
  for (auto& slot : probes_) {
    if (kept.count(slot.probe.get()) != 0) {
      continue;
    }
    if (slot.probe->GetGrace()) {
      kept.insert(slot.probe.get());
      next.push_back(std::move(slot));
    } else {
      log::Debug("removing OLD probe %s on EP %s", ProbeKeyForLog(slot.probe->Key()), name);
      to_stop.push_back(std::move(slot.probe));
    }
  }
  std::stable_sort(next.begin(), next.end(),
                   [](const ProbeSlot& a, const ProbeSlot& b) { return a.hash < b.hash; });
  next.shrink_to_fit();
  probes_ = std::move(next);
  PublishDomainsLocked(std::move(plan.view));
  staged_.reset();
  return to_stop;
}

void Endpoint::StageProbesLocked(ProbeSetPlan plan) {
  // The current probes and the new ones side by side, so that Stop and the reports reach both.
  std::set<const HealthProbe*> present;
  for (const auto& slot : probes_) {
    present.insert(slot.probe.get());
  }
  for (const auto& slot : plan.next) {
    if (present.insert(slot.probe.get()).second) {
      probes_.push_back(slot);
    }
  }
  std::stable_sort(probes_.begin(), probes_.end(),
                   [](const ProbeSlot& a, const ProbeSlot& b) { return a.hash < b.hash; });
  // Domains served now keep what they have; the new ones are added.
  auto view = std::make_unique<DomainView>(ViewLocked());
  for (const auto& [fqdn, e] : plan.view->domains) {
    view->domains.try_emplace(fqdn, e);
  }
  for (const auto& list : plan.view->names) {
    if (std::find(view->names.begin(), view->names.end(), list) == view->names.end()) {
      view->names.push_back(list);
    }
  }
  PublishDomainsLocked(std::move(view));
  // The plan is kept for CommitProbes, which installs it and stops the probes it no longer holds.
  staged_ = std::move(plan);
}

std::vector<std::shared_ptr<HealthProbe>> Endpoint::InitProbesLocked(RoutingSets sets) {
  return InstallProbesLocked(PlanProbesLocked(std::move(sets)));
}

void Endpoint::InitProbes(const std::vector<ds::RoutingSet>& sets) {
  InitProbes(std::make_shared<const std::vector<ds::RoutingSet>>(sets));
}

void Endpoint::InitProbes(RoutingSets sets) {
  std::vector<std::shared_ptr<HealthProbe>> to_stop;
  {
    WriteGuard g(probeMutex_);
    to_stop = InitProbesLocked(std::move(sets));
  }
  // Outside the lock, for the same reason as in Stop.
  for (auto& p : to_stop) {
    p->Stop();
  }
}

void Endpoint::StageProbes(RoutingSets sets) {
  WriteGuard g(probeMutex_);
  StageProbesLocked(PlanProbesLocked(std::move(sets)));
}

// Swaps in a new routing-set list without rebuilding probes. This happens only when no plan is
// staged, the list is new and non-null, and every served domain appears in `names`; otherwise
// nothing changes. Domains in `names` not served now are not added.
void Endpoint::KeepRoutingSets(RoutingSets sets,
                               const std::unordered_set<std::string_view>& names) {
  WriteGuard g(probeMutex_);
  if (staged_.has_value() || !sets || sets == lastRS_) {
    return;
  }
  const DomainView& current = ViewLocked();
  auto view = std::make_unique<DomainView>();
  view->domains.reserve(current.domains.size());
  for (const auto& [fqdn, e] : current.domains) {
    auto it = names.find(fqdn);
    if (it == names.end()) {
      return;  // not the sets it was built from: keep what holds its names
    }
    // The key is taken from `names`, not from the old view.
    view->domains.emplace(*it, e);
  }
  view->names.push_back(sets);
  lastRS_ = std::move(sets);
  PublishDomainsLocked(std::move(view));
}

Endpoint::RoutingSets Endpoint::KeptRoutingSets() const {
  ReadGuard g(probeMutex_);
  return lastRS_;
}

void Endpoint::CommitProbes() {
  std::vector<std::shared_ptr<HealthProbe>> to_stop;
  {
    WriteGuard g(probeMutex_);
    if (!staged_.has_value()) {
      return;
    }
    ProbeSetPlan plan = std::move(*staged_);
    staged_.reset();
    to_stop = InstallProbesLocked(std::move(plan));
  }
  for (auto& p : to_stop) {
    p->Stop();
  }
}

bool Endpoint::ProbesStaged() const {
  ReadGuard g(probeMutex_);
  return staged_.has_value();
}

void Endpoint::ReshapeProbes(bool single) {
  bool expected = !single;
  // The exchange succeeds only on a real flip, so repeated or concurrent calls for the same mode
  // return. After Stop the flag still flips but the probe set is left alone.
  if (!singleProbe_.compare_exchange_strong(expected, single)) {
    return;
  }
  std::vector<std::shared_ptr<HealthProbe>> to_stop;
  {
    WriteGuard g(probeMutex_);
    if (stopped_.load()) {
      return;
    }
    if (staged_.has_value()) {
      // A deployment is between its stage and its commit: re-shape the staged set.
      StageProbesLocked(PlanProbesLocked(lastRS_));
    } else {
      to_stop = InitProbesLocked(lastRS_);
    }
  }
  log::Info("reshaping probes for %s, single probe: %v", State()->Name, single);
  for (auto& p : to_stop) {
    p->Stop();
  }
}

// ---- grace ----

void Endpoint::SetGrace(bool grace, const std::set<std::string>& deployed_fqdns) {
  // Turning grace off only clears the endpoint flag; probe flags are cleared by ClearProbeGrace.
  // The lock order here is graceMutex_ then probeMutex_.
  WriteGuard gg(graceMutex_);
  grace_ = grace;
  if (!grace) {
    return;
  }
  std::string name = State()->Name;
  ReadGuard pg(probeMutex_);
  for (const auto& [fqdn, e] : ViewLocked().domains) {
    if (deployed_fqdns.count(std::string(fqdn)) > 0) {
      log::Info("setting %s in grace mode on endpoint %s", fqdn, name);
      e.probe->SetGrace(true);
    }
  }
}

void Endpoint::ClearProbeGrace() {
  std::vector<std::shared_ptr<HealthProbe>> graced;
  {
    // Every probe, not only those of served domains: a graced probe whose domain left the
    // configuration would otherwise stay in grace, and so running, for good.
    ReadGuard g(probeMutex_);
    for (const auto& slot : probes_) {
      if (slot.probe->GetGrace()) {
        graced.push_back(slot.probe);
      }
    }
  }
  for (auto& p : graced) {
    p->SetGrace(false);
  }
}

bool Endpoint::GetGrace() const {
  ReadGuard g(graceMutex_);
  return grace_;
}

bool Endpoint::GetDomainGrace(const std::string& fqdn) const {
  ReadGuard g(probeMutex_);
  const DomainView& v = ViewLocked();
  auto it = v.domains.find(fqdn);
  return it != v.domains.end() && it->second.probe->GetGrace();
}

// Collects results under a read lock, then acts outside it. Each unhealthy domain's rule drops the
// endpoint, and probes down overall are stopped and forgotten. With no healthy domain the whole
// endpoint is removed, which also happens when the view is empty.
void Endpoint::VerifyGrace() {
  if (!GetGrace()) {
    return;
  }
  std::vector<std::string> unhealthy;
  std::vector<std::shared_ptr<HealthProbe>> down;
  bool any_healthy = false;
  {
    ReadGuard g(probeMutex_);
    for (const auto& [fqdn, e] : ViewLocked().domains) {
      if (e.probe->HealthyForDomain(fqdn)) {
        any_healthy = true;
      } else {
        unhealthy.emplace_back(fqdn);
      }
    }
    for (const auto& slot : probes_) {
      if (!slot.probe->Healthy()) {
        down.push_back(slot.probe);
      }
    }
  }
  auto self = shared_from_this();
  for (const auto& fqdn : unhealthy) {
    if (rh_ != nullptr) {
      rh_->RemoveRuleEP(fqdn, self);
    }
  }
  for (auto& p : down) {
    p->Stop();
  }
  if (!down.empty()) {
    // A stopped probe never runs again: forget it, so that the next probe set for a returning
    // agent makes a live one.
    WriteGuard g(probeMutex_);
    auto is_down = [&](const std::shared_ptr<HealthProbe>& p) {
      return std::find(down.begin(), down.end(), p) != down.end();
    };
    std::erase_if(probes_, [&](const ProbeSlot& s) { return is_down(s.probe); });
    auto view = std::make_unique<DomainView>(ViewLocked());
    std::erase_if(view->domains, [&](const auto& kv) { return is_down(kv.second.probe); });
    PublishDomainsLocked(std::move(view));
    // A staged plan drops them too, so CommitProbes does not install a stopped probe.
    if (staged_.has_value()) {
      std::erase_if(staged_->next, [&](const ProbeSlot& s) { return is_down(s.probe); });
      std::erase_if(staged_->view->domains,
                    [&](const auto& kv) { return is_down(kv.second.probe); });
    }
  }
  if (!any_healthy && rh_ != nullptr) {
    rh_->RemoveEndpoint(self);
  }
}

// ---- utilization ----

double Endpoint::GetUtilizationLimit() const {
  ReadGuard g(confMutex_);
  return config_.MaxMbpsHard;
}

// A limit of 0 means no limit; otherwise usage must be strictly below it: limit 1000 with 1000
// Mbps is not OK. Relaxed atomics let this run without a lock.
bool Endpoint::UtilizationHardOK() const {
  double limit = limitRead_.load(std::memory_order_relaxed);
  return limit == 0 || limit > utMbpsRead_.load(std::memory_order_relaxed);
}

void Endpoint::SetUtilization(double mbps, double score) {
  // before and after are compared only to log a change of state; a concurrent setter can make them
  // disagree with the stored figures.
  bool before = UtilizationHardOK();
  {
    WriteGuard g(utMutex_);
    utMbps_ = mbps;
    utScore_ = score;
    utMbpsRead_.store(mbps, std::memory_order_relaxed);
    utScoreRead_.store(score, std::memory_order_relaxed);
  }
  changes_->RaiseAll();  // every entry shows the utilization and score
  std::string name = State()->Name;
  log::Debug("%s Utilization Mbps: %0.0f", name, mbps);
  bool after = UtilizationHardOK();
  if (after != before) {
    log::Info("utilization for %s changed, fully utilized: %t (Limit: %v Mbps Current: %0.2f Mbps)",
              name, !after, GetUtilizationLimit(), mbps);
  }
}

void Endpoint::SetUtilizationLimit(double limit) {
  WriteGuard g(confMutex_);
  if (limit == config_.MaxMbpsHard) {  // a NaN on either side counts as different
    return;
  }
  config_.MaxMbpsHard = limit;
  limitRead_.store(limit);
  Publish();
}

// ---- reports ----

ds::RoutingHealth Endpoint::EntryFor(std::string_view fqdn, int64_t domain_id, const HealthProbe& p,
                                     const std::string& agent_name, int64_t agent_id, double mbps,
                                     double score) {
  // Starts from the probe's own status. A probe that does not hold this domain healthy reports it
  // Down and out of grace, whatever its overall state.
  ds::RoutingHealth h = p.Status();
  h.DomainName = std::string(fqdn);
  h.DomainID = domain_id;
  h.AgentName = agent_name;
  h.AgentID = agent_id;
  h.UtilizationMbps = mbps;
  h.Score = score;
  if (!p.HealthyForDomain(fqdn)) {
    h.State = ds::NodeState::Down;
    h.Grace = false;
  }
  return h;
}

std::vector<ds::RoutingHealth> Endpoint::ProbeStatus() const {
  double mbps, score;
  {
    // Both figures are read under one guard, so every entry carries a matching pair.
    ReadGuard g(utMutex_);
    mbps = utMbps_;
    score = utScore_;
  }
  std::string name = State()->Name;
  std::vector<ds::RoutingHealth> out;
  ReadGuard g(probeMutex_);
  const DomainView& v = ViewLocked();
  out.reserve(v.domains.size());
  for (const auto& [fqdn, e] : v.domains) {
    out.push_back(EntryFor(fqdn, e.id, *e.probe, name, ID, mbps, score));
  }
  return out;
}

// Appends to `out` without clearing it. Returns false with nothing added when no change is marked
// and `force` is false; `force` or a raised all-mark gives one entry per served domain.
bool Endpoint::TakeStatusChanges(std::vector<ds::RoutingHealth>& out, bool& all, bool force) {
  std::vector<std::weak_ptr<HealthProbe>> queued;
  all = false;
  if (!changes_->Take(all, queued) && !force) {
    return false;
  }
  all = all || force;
  // Marks are lowered before the entries are read: a change from now on is queued again.
  std::vector<std::shared_ptr<HealthProbe>> changed;
  changed.reserve(queued.size());
  for (const auto& w : queued) {
    if (auto p = w.lock()) {
      p->LowerStatusMark();
      changed.push_back(std::move(p));
    }
  }
  double mbps, score;
  {
    ReadGuard g(utMutex_);
    mbps = utMbps_;
    score = utScore_;
  }
  std::string name = State()->Name;
  ReadGuard g(probeMutex_);
  const DomainView& v = ViewLocked();
  if (all) {
    for (const auto& slot : probes_) {
      // Every probe's mark is lowered, not only the queued ones, as every domain is reported.
      slot.probe->LowerStatusMark();
    }
    for (const auto& [fqdn, e] : v.domains) {
      out.push_back(EntryFor(fqdn, e.id, *e.probe, name, ID, mbps, score));
    }
    return true;
  }
  // A per-domain probe judges the domain it sends as Host (a wildcard domain "*.d" as
  // "traffic-router-health-check.d"); one probe for all domains judges every domain it is
  // listed for, found by a walk of the view.
  std::vector<const HealthProbe*> single;
  static constexpr std::string_view kWildcardHost = "traffic-router-health-check.";
  for (const auto& p : changed) {
    std::string host = p->Domain();
    if (host.empty()) {
      single.push_back(p.get());
      continue;
    }
    std::string wildcard;
    // The wildcard host maps back to its rule name: "traffic-router-health-check.a.b" is looked up
    // as "a.b" and as "*.a.b".
    if (host.starts_with(kWildcardHost)) {
      wildcard = "*." + host.substr(kWildcardHost.size());
    }
    for (const std::string* fqdn : {&host, &wildcard}) {
      if (fqdn->empty()) {
        continue;
      }
      auto it = v.domains.find(*fqdn);
      // Only entries still served by this very probe are reported, so a late change from a
      // replaced probe adds nothing.
      if (it != v.domains.end() && it->second.probe == p) {
        out.push_back(EntryFor(it->first, it->second.id, *p, name, ID, mbps, score));
      }
    }
  }
  if (!single.empty()) {
    // Sorted by address for the binary search during the walk of the view.
    std::sort(single.begin(), single.end());
    for (const auto& [fqdn, e] : v.domains) {
      if (std::binary_search(single.begin(), single.end(), e.probe.get())) {
        out.push_back(EntryFor(fqdn, e.id, *e.probe, name, ID, mbps, score));
      }
    }
  }
  return true;
}

EpDebug Endpoint::DebugInfo() const {
  auto snap = State();
  EpDebug d;
  d.Mbps = GetUtilization();
  d.Score = GetUtilizationScore();
  d.ID = ID;
  d.Name = snap->Name;
  d.Tags = snap->Tags;
  d.MatchingTags = snap->MatchingTags;
  d.Config = snap->Config;
  for (const auto& a : snap->IPv4s) {
    d.IPv4s.push_back(a.to_string());
  }
  for (const auto& a : snap->IPv6s) {
    d.IPv6s.push_back(a.to_string());
  }
  ReadGuard g(probeMutex_);
  for (const auto& slot : probes_) {
    // Keyed by probe key; a repeated key keeps the last status.
    d.Probes[slot.probe->Key()] = slot.probe->Status();
  }
  return d;
}

// Built by hand in a fixed field order. Fails when a tag, the config or a probe status cannot be
// encoded, or a figure cannot be formatted.
Result<std::string> EpDebug::ToJSON() const {
  std::string out = "{\"ID\":" + std::to_string(ID) + ",\"Name\":";
  AppendJSONString(out, Name);
  out += ",\"Tags\":[";
  for (std::size_t i = 0; i < Tags.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    if (Status st = ds::AppendJSON(out, Tags[i]); !st.ok()) {
      return st.error();
    }
  }
  out += "],\"MatchingTags\":";
  out += MatchingTags ? "true" : "false";
  out += ",\"Config\":";
  if (Status st = ds::AppendJSON(out, Config); !st.ok()) {
    return st.error();
  }
  out += ",\"Probes\":{";
  bool first = true;
  for (const auto& [key, h] : Probes) {
    if (!first) {
      out += ',';
    }
    first = false;
    AppendJSONString(out, key);
    out += ':';
    if (Status st = ds::AppendJSON(out, h); !st.ok()) {
      return st.error();
    }
  }
  out += "},\"IPv4s\":[";
  for (std::size_t i = 0; i < IPv4s.size(); ++i) {
    out += i > 0 ? "," : "";
    AppendJSONString(out, IPv4s[i]);
  }
  out += "],\"IPv6s\":[";
  for (std::size_t i = 0; i < IPv6s.size(); ++i) {
    out += i > 0 ? "," : "";
    AppendJSONString(out, IPv6s[i]);
  }
  auto mbps = FormatFloatJSON(Mbps);
  auto score = FormatFloatJSON(Score);
  if (!mbps.ok()) {
    return mbps.error();
  }
  if (!score.ok()) {
    return score.error();
  }
  out += "],\"Debug\":{\"Mbps\":" + *mbps + ",\"Score\":" + *score + "}}";
  return out;
}

// ---- utilization probe ----

void Endpoint::StartProbe() {
  MutexLock l(probeCtlMu_);
  // Starts nothing unless stand-alone, not retired and not already running; an interval of zero or
  // less is refused with a warning.
  if (!standAlone_ || probeRetired_ || utilRun_) {
    return;
  }
  ds::AgentConfig cfg;
  std::string name;
  {
    ReadGuard g(confMutex_);
    cfg = config_;
    name = name_;
  }
  if (cfg.UtilizationProbeInterval.ns <= 0) {
    log::Warning("utilization probe interval <= 0, not starting probe.");
    return;
  }
  utilRun_ = std::make_shared<UtilRun>(io_.Next(), out_, weak_from_this(), std::move(cfg), name);
  auto run = utilRun_;
  // Arm is posted to the run's own io context, where all timer and inflight use happens.
  asio::post(run->ioc, [run] { run->Arm(); });
}

void Endpoint::StopUtilizationProbe(bool retire) {
  MutexLock l(probeCtlMu_);
  if (retire) {
    probeRetired_ = true;
  }
  if (standAlone_ && utilRun_) {
    // utilRun_ is emptied, so StartProbe can build a fresh run unless the probe is retired.
    auto run = std::move(utilRun_);
    {
      std::lock_guard s(run->startMu);
      run->stopped.store(true);
    }
    log::Debug("stopping utilization probe for %s", run->name);
    // Cancellation runs on the io context, since inflight is touched only there.
    asio::post(run->ioc, [run] {
      run->timer.cancel();
      run->inflight.Cancel();
    });
  }
}

// ---- queued work ----

void Endpoint::QueueReshape(bool single) {
  // A quick early check; ReshapeProbes checks again with its exchange, so a stale read only posts
  // a task that returns.
  if (singleProbe_.load() == single) {
    return;
  }
  workers_.Post([self = shared_from_this(), single] { self->ReshapeProbes(single); });
}

void Endpoint::QueueRemoval() {
  if (removalQueued_.exchange(true)) {
    return;
  }
  workers_.Post([self = shared_from_this()] {
    // Cleared at the start of the task, so a request made while the removal runs queues another.
    self->removalQueued_.store(false);
    if (self->rh_ != nullptr) {
      self->rh_->RemoveEndpoint(self);
    }
  });
}

void Endpoint::QueueSort() {
  if (sortQueued_.exchange(true)) {
    return;
  }
  workers_.Post([self = shared_from_this()] {
    self->sortQueued_.store(false);
    SortFn fn;
    {
      MutexLock g(self->sortMu_);
      // Copied under sortMu_ and called without it.
      fn = self->sortFn_;
    }
    if (fn) {
      fn(self->ID);
    }
  });
}

void Endpoint::QueueVerifyGrace() {
  if (verifyQueued_.exchange(true)) {
    return;
  }
  workers_.Post([self = shared_from_this()] {
    self->verifyQueued_.store(false);
    self->VerifyGrace();
  });
}

std::map<std::string, std::shared_ptr<HealthProbe>> Endpoint::ProbesCopy() const {
  ReadGuard g(probeMutex_);
  std::map<std::string, std::shared_ptr<HealthProbe>> out;
  for (const auto& slot : probes_) {
    // A repeated probe key keeps the first probe, as emplace does not overwrite.
    out.emplace(slot.probe->Key(), slot.probe);
  }
  return out;
}

std::map<std::string, std::shared_ptr<HealthProbe>> Endpoint::DomainProbesCopy() const {
  ReadGuard g(probeMutex_);
  std::map<std::string, std::shared_ptr<HealthProbe>> out;
  for (const auto& [fqdn, e] : ViewLocked().domains) {
    out.emplace(fqdn, e.probe);
  }
  return out;
}

std::map<std::string, int64_t> Endpoint::DomainIDsCopy() const {
  ReadGuard g(probeMutex_);
  std::map<std::string, int64_t> out;
  for (const auto& [fqdn, e] : ViewLocked().domains) {
    out.emplace(fqdn, e.id);
  }
  return out;
}

}  // namespace helmix::reqrouter
