/*
 * Forwards the front ends' calls to the Router, keeping a shared hold on the ACME store.
 */
#include "src/router/routerfrontend.h"

#include "src/router/control/router.h"

namespace helmix::reqrouter {

// Creates a store only when the router has none, then shares the router's store, so both always
// use the same one.
RouterFrontEnd::RouterFrontEnd(Router& r) : r_(r) {
  if (!r_.ACME()) {
    r_.SetACME(std::make_shared<ACMEStore>());
  }
  acme_ = r_.ACME();
}

std::shared_ptr<const Routing> RouterFrontEnd::current() const { return r_.current(); }
const Routing* RouterFrontEnd::currentInSection(std::shared_ptr<const Routing>&) const {
  return r_.currentInSection();
}
RouterIface& RouterFrontEnd::Engine() { return r_; }
routerstats::Stats& RouterFrontEnd::Counters() { return r_.Counters(); }
const TrustedProxies& RouterFrontEnd::TrustedProxyList() const { return r_.TrustedProxyList(); }
bool RouterFrontEnd::UseProxyHeaders() const { return r_.UseProxyHeaders(); }

}  // namespace helmix::reqrouter
