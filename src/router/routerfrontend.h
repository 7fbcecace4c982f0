// The front ends' view of the running Router: the live table, the selection's view, counters,
// the ACME store and the client-address settings, read through the Router's own accessors. Made
// once at start, before the listeners open; lives as long as the process.
#pragma once

#include "src/router/frontend/frontend.h"

namespace helmix::reqrouter {

class Router;

class RouterFrontEnd final : public FrontEndHost {
 public:
  // Gives the router an ACME store when it has none yet.
  explicit RouterFrontEnd(Router& r);

  std::shared_ptr<const Routing> current() const override;
  const Routing* currentInSection(std::shared_ptr<const Routing>& keep) const override;
  RouterIface& Engine() override;
  routerstats::Stats& Counters() override;
  ACMEStore& ACME() override { return *acme_; }
  const TrustedProxies& TrustedProxyList() const override;
  bool UseProxyHeaders() const override;

 private:
  Router& r_;
  std::shared_ptr<ACMEStore> acme_;
};

}  // namespace helmix::reqrouter
