// The router's view for operators and Quorvex: the management server's checks and routes
// (liveness, domain health, Prometheus counters, endpoint utilization), the debug report, the
// route trace and the rule validation answered over the bus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/ds/reports.h"
#include "pkg/httpserver/httpserver.h"
#include "pkg/monitoring/monitoring.h"
#include "src/router/control/router.h"
#include "src/router/outbound/request.h"

namespace helmix::reqrouter {

// The management record with the router's three checks and four routes.
monitoring::Management MakeManagement(Router& r);

// Starts the management server on a thread of its own (when enable-mgmt is on); a server that
// cannot listen or fails ends the process with status 1.
void StartManagement(Router& r);

// The route handlers.
void MgmtHealthyHandler(Router& r, httpserver::Exchange& ex);
void MgmtHealthCheckHandler(Router& r, httpserver::Exchange& ex);
void MgmtMetricsHandler(Router& r, httpserver::Exchange& ex);
void MgmtEndpointUtilization(Router& r, httpserver::Exchange& ex);

// The debug report; a kind of exactly "monitoring" leaves out tags, health, endpoints, rules
// and name servers.
// `revision` is the build's revision text that the report carries.
ds::RouterDebug GetDebug(Router& r, std::string_view kind, std::string_view revision = "");

// router.debug: the report, gzip-compressed, to the reply subject.
void HandleDebugRequest(Router& r, const std::string& reply, const std::string& kind,
                        std::string_view revision = "");

// router.trace and router.validate, answered to the reply subject from the completion of their
// asynchronous work: no thread of the bus, the worker pool or of their own waits for a plugin
// or a probe.
void HandleTraceRequest(Router& r, const std::string& reply, ds::RouterTrace t);
void HandleValidateRequest(Router& r, const std::string& reply, ds::RoutingSet set);
// The trace itself: `done` gets the answer, at once or from the completion of the plugin calls
// its selection makes.
void DoTraceAsync(Router& r, ds::RouterTrace t, std::function<void(ds::RouterTrace)> done);
// One probe of every agent of a set for every domain (entries agent by agent), sent through
// `out` (the router's Outbound), at most 16 at a time; `done` gets the entries from the last
// probe's completion.
void ValidateRoutingSetAsync(std::shared_ptr<const ds::RoutingSet> set, Outbound& out,
                             std::function<void(std::vector<ds::RoutingHealth>)> done);
// The same, waiting for the answer (tests).
ds::RouterTrace DoTrace(Router& r, ds::RouterTrace t);
std::vector<ds::RoutingHealth> ValidateRoutingSet(const ds::RoutingSet& set,
                                                  Outbound& out = SharedOutbound());

// The three handlers above for Router::SetManagementBusHandlers; the debug report carries
// `revision`.
ManagementBusHandlers MakeManagementBusHandlers(std::string revision);

// Masks hidden option values and bus passwords in a command line (the profiling routes).
void InstallCmdlineMasker();

}  // namespace helmix::reqrouter
