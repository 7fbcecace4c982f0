// A component that a rule retires when a new deployment no longer needs it (a decision history,
// a plugin client): the deployment collects them and stops them after the live table is swapped.
#pragma once

namespace helmix {

class Stopper {
 public:
  virtual ~Stopper() = default;
  // Ends the component's activities. Safe to call more than once.
  virtual void Stop() = 0;
};

}  // namespace helmix
