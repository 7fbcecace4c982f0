// The router's listeners as the process opens them at the start of Run: the maintenance port,
// the management server, the DNS backend, HTTP and HTTPS routing. Each routing listener is an
// httpserver::Server on the listener loops (one io_context per core, apart from the probes'
// pool); a listener that cannot listen or serve ends the process with status 1.
#pragma once

#include <functional>
#include <memory>

#include "pkg/httpserver/httpserver.h"
#include "src/router/listen/tlscontainer.h"

namespace helmix::reqrouter {

class Router;

// What the front ends give the listeners.
struct ListenerHandlers {
  httpserver::Handler dns;    // the DNS backend (HandleDNSReq)
  httpserver::Handler route;  // HTTP and HTTPS routing (HandleRouteReq)
  // Starts the management server on its own thread; unset: not started.
  std::function<void()> management;
  // The "Server" header of the routing listeners' answers.
  std::string server_name;
};

// The loops every listener runs on, made on first use (one per core).
httpserver::Loops& ListenerLoops();

// The body limits of the routing listeners.
inline constexpr std::size_t kDNSBodyLimit = 64 << 10;
inline constexpr std::size_t kRouteBodyLimit = 1 << 20;

// Opens the enabled listeners in order, as the options say, and returns once they serve. A
// listener that cannot listen logs its init error synchronously and ends the process with
// status 1, as does one whose serving fails later.
void StartListeners(TLSContainer& tls, ListenerHandlers handlers);

// The end of a process that cannot serve: the synchronous error line, then status 1 without
// running destructors under the running threads.
[[noreturn]] void ExitServing(const std::string& line);

}  // namespace helmix::reqrouter
