// What a health probe needs of the endpoint it probes (ProbedEndpoint) and of the router it
// reports to (EndpointOwner). The endpoint and the control plane implement them; keeping them
// here lets the probes sit below the endpoints they serve.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace helmix::reqrouter {

class Endpoint;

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
  virtual void QueueSort(SortFn fn) = 0;
  virtual void QueueVerifyGrace() = 0;
};

}  // namespace helmix::reqrouter
