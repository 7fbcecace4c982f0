// What the DNS and HTTP front ends need of the router: the live routing table, the selection's
// view of the router, the request counters, the ACME store and the client-address settings.
// The Router implements it; the front-end tests fake it with a table built by hand.
#pragma once

#include <memory>

#include "pkg/helpers/clientip.h"
#include "pkg/routerstats/routerstats.h"
#include "src/router/engine/epselector.h"
#include "src/router/engine/routing.h"
#include "src/router/frontend/acme.h"

namespace helmix::reqrouter {

class FrontEndHost {
 public:
  virtual ~FrontEndHost() = default;
  // The live table, or null before the first one (read as an empty table). Lock-free.
  virtual std::shared_ptr<const Routing> current() const = 0;
  // The live table for one answer made inside the caller's rcu::ReadSection, without a shared
  // reference count where the host can (the router); other hosts keep it alive in `keep`.
  virtual const Routing* currentInSection(std::shared_ptr<const Routing>& keep) const {
    keep = current();
    return keep.get();
  }
  // What FindEndpoint takes.
  virtual RouterIface& Engine() = 0;
  virtual routerstats::Stats& Counters() = 0;
  virtual ACMEStore& ACME() = 0;
  // Parsed once from trusted-proxy-cidrs; empty when none.
  virtual const TrustedProxies& TrustedProxyList() const = 0;
  // The http-proxy-headers switch.
  virtual bool UseProxyHeaders() const = 0;
};

}  // namespace helmix::reqrouter
