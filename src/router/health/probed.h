// What a health probe needs of the endpoint it probes (ProbedEndpoint) and of the router it
// reports to (EndpointOwner), and the endpoint's list of changed probes they share
// (StatusChanges). The endpoint and the control plane implement them; keeping them here lets
// the probes sit below the endpoints they serve.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/helpers/mutex.h"
#include "pkg/helpers/thread_annotations.h"

namespace helmix::reqrouter {

class Endpoint;
class HealthProbe;

// What changed in an endpoint's health entries since the last status collection: the probes
// whose results or settings changed (each queued by its first change after a collection), or
// everything (the endpoint's name, utilization or domains changed). Raised by the probes and
// the endpoint, taken by the router's status collection.
class StatusChanges {
 public:
  void Queue(std::weak_ptr<HealthProbe> p);
  void RaiseAll();
  // What was queued since the last call; false (and nothing taken) when nothing was.
  bool Take(bool& all, std::vector<std::weak_ptr<HealthProbe>>& probes);

 private:
  std::atomic<bool> raised_{true};
  std::atomic<bool> all_{true};
  Mutex mu_;
  std::vector<std::weak_ptr<HealthProbe>> queued_ GUARDED_BY(mu_);
};

// The router side that probes and endpoints report to (the control plane implements it).
class EndpointOwner {
 public:
  virtual ~EndpointOwner() = default;
  // Raises statusDirty: the next heartbeat carries the changed health entries.
  virtual void SetStatusDirty() = 0;
  // The endpoint leaves the rule of `fqdn`. Repeated calls for the same pair must be harmless.
  virtual void RemoveRuleEP(const std::string& fqdn, const std::shared_ptr<Endpoint>& ep) = 0;
  // The endpoint leaves every rule, its heartbeat subscription ends, it is stopped and
  // forgotten. Repeated calls must be harmless.
  virtual void RemoveEndpoint(const std::shared_ptr<Endpoint>& ep) = 0;
};

// The router's throttled re-sort, called with an endpoint ID.
using SortFn = std::function<void(int64_t)>;

// The calls a probe makes on its endpoint when an answer comes in: the utilization the node
// reports, and the work it queues (re-shaping, removal, re-sort, grace check). Endpoint
// implements it.
class ProbedEndpoint {
 public:
  virtual ~ProbedEndpoint() = default;
  // The endpoint's name for log lines.
  virtual std::string ProbeName() const = 0;
  virtual bool SingleProbe() const = 0;
  virtual bool GetGrace() const = 0;
  virtual double GetUtilization() const = 0;
  virtual double GetUtilizationScore() const = 0;
  virtual void SetUtilization(double mbps, double score) = 0;
  virtual void SetUtilizationLimit(double limit) = 0;
  virtual void QueueReshape(bool single) = 0;
  virtual void QueueRemoval() = 0;
  // The router's re-sort of this endpoint (the endpoint holds the callback).
  virtual void QueueSort() = 0;
  virtual void QueueVerifyGrace() = 0;
};

}  // namespace helmix::reqrouter
