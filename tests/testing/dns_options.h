// The DNS front end's options for tests and benchmarks: a name server of the router's own and the
// soa-* options at the values the router starts with.
#pragma once

#include <chrono>

#include "src/router/frontend/dnsrouter.h"

namespace helmix::testing {

inline reqrouter::DNSOptions DefaultDNSOptions() {
  using std::chrono::hours;
  using std::chrono::minutes;
  reqrouter::DNSOptions o;
  o.ns = "router.example.net.";
  o.soaMasterNS = "router.example.net.";
  o.soaContact = "hostmaster.corvane-helmix.invalid";
  o.soaTTL = minutes(1);
  o.soaRefresh = hours(4);
  o.soaRetry = hours(1);
  o.soaExpire = hours(168);
  o.soaMinimum = minutes(5);
  return o;
}

}  // namespace helmix::testing
