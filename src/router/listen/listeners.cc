/*
 * Opens the router's listeners in a fixed order: the maintenance loop, the management callback,
 * then the DNS, HTTP and HTTPS routing servers, each only when its option enables it. Every
 * routing server starts from the same base options and goes through Open. Open listens on the
 * shared loops, starts serving and keeps the server in the process-wide Running record under its
 * mutex. A failure to listen, or a fatal serving error reported later through on_fatal, goes to
 * ExitServing, which logs synchronously and ends the process with status 1.
 */
#include "src/router/listen/listeners.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "pkg/args/args.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/listen/httpslogger.h"
#include "src/router/listen/maintenance.h"

namespace helmix::reqrouter {

namespace {

// The servers and the maintenance loop live as long as the process.
struct Running {
  std::mutex mu;
  std::vector<std::unique_ptr<httpserver::Server>> servers;
  std::unique_ptr<MaintenanceLoop> maintenance;
};

Running& Live() {
  static Running* r = new Running();  // never destroyed: the listeners serve until exit
  return *r;
}

httpserver::Options Base(std::string address, httpserver::Handler h, std::size_t body_limit,
                         const std::string& server_name) {
  httpserver::Options o;
  o.address = std::move(address);
  o.handler = std::move(h);
  o.server_name = server_name;
  o.concurrency = args::GetRouterConcurrency();
  o.body_limit = body_limit;
  return o;
}

// Listens with `o`; a failure ends the process with `init_error` ("%v" of the cause).
void Open(httpserver::Options o, std::string_view init_error, std::string serve_error) {
  // Set before Listen so that a serving failure reported at any later time still ends the process;
  // the handler keeps its own copy of serve_error.
  o.on_fatal = [serve_error](const Error& e) {
    ExitServing(Sprintf("%s, %v", serve_error, e.Text()));
  };
  auto s = httpserver::Server::Listen(std::move(o), ListenerLoops());
  if (!s.ok()) {
    ExitServing(Sprintf("%s, %v", init_error, s.error().Text()));
  }
  (*s)->Serve();
  // Only reached after a successful Listen, since ExitServing never returns; the lock keeps this
  // registration apart from the maintenance loop's.
  std::lock_guard l(Live().mu);
  Live().servers.push_back(std::move(*s));
}

std::string HostPort(const std::string& host, int64_t port) { return Sprintf("%s:%d", host, port); }

}  // namespace

httpserver::Loops& ListenerLoops() {
  static httpserver::Loops* loops = new httpserver::Loops(0);  // serves until exit
  return *loops;
}

void ExitServing(const std::string& line) {
  log::ErrorSync("%s", line);
  // Flushed by hand because _exit skips the stdio flushing and the destructors that a normal exit
  // would run.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

void StartListeners(TLSContainer& tls, ListenerHandlers h) {
  std::string maint = args::GetRouterMaintHostPort();
  if (!maint.empty()) {
    log::InfoSync("Starting maintenance interface on: %s", maint);
    auto loop = std::make_unique<MaintenanceLoop>(maint, [] { return args::GetRouterMaintFile(); });
    loop->Start();
    std::lock_guard l(Live().mu);
    Live().maintenance = std::move(loop);
  }
  if (args::GetMgmt() && h.management) {
    h.management();
  } else {
    log::Info("Not starting management interface.");
  }
  if (args::GetRouterUseDNSRouting()) {
    // TLS is used only when the option asks for it and EnableTLS has made a context; otherwise DNS
    // is served in plain text, even though the log line below still shows the option as set.
    bool use_tls = args::GetRouterDNSTLS() && tls.TLSConfig() != nullptr;
    std::string host = args::GetRouterDNSHost();
    int64_t port = args::GetRouterDNSPort();
    log::InfoSync("Starting dns router on (TLS: %v): %s %d", args::GetRouterDNSTLS(), host, port);
    auto o = Base(HostPort(host, port), h.dns, kDNSBodyLimit, h.server_name);
    if (use_tls) {
      o.tls = tls.TLSConfig();
    }
    Open(std::move(o), "DNS Router init failed",
         use_tls ? "Failed to start DNS (TLS) router interface"
                 : "Failed to start DNS router interface");
  } else {
    log::Info("Not starting DNS routing.");
  }
  if (args::GetRouterUseHTTPRouting()) {
    std::string host = args::GetRouterHTTPHost();
    int64_t port = args::GetRouterHTTPPort();
    log::InfoSync("Starting request router (HTTP): %s %d", host, port);
    Open(Base(HostPort(host, port), h.route, kRouteBodyLimit, h.server_name),
         "HTTP Router init failed", "Failed to start HTTP router interface");
  } else {
    log::Info("Not starting HTTP routing.");
  }
  if (args::GetRouterUseHTTPSRouting()) {
    std::string host = args::GetRouterHTTPSHost();
    int64_t port = args::GetRouterHTTPSPort();
    log::InfoSync("Starting request router (HTTPS): %s %d", host, port);
    if (!tls.TLSConfig()) {
      // Listening comes first, so a port in use is still reported as such.
      auto s = httpserver::Server::Listen(
          Base(HostPort(host, port), h.route, kRouteBodyLimit, h.server_name), ListenerLoops());
      if (!s.ok()) {
        ExitServing(Sprintf("HTTPS Router init failed, %v", s.error().Text()));
      }
      ExitServing("Failed to start HTTPS router interface, missing TLS configuration.");
    }
    auto o = Base(HostPort(host, port), h.route, kRouteBodyLimit, h.server_name);
    o.tls = tls.TLSConfig();
    // Only the HTTPS listener gets this error log, so only its handshake failures are filtered and
    // rate-limited.
    o.error_log = HelmixFastHTTPSLogger().AsErrorLog();
    Open(std::move(o), "HTTPS Router init failed", "Failed to start HTTPS router interface");
  } else {
    log::Info("Not starting HTTPS routing.");
  }
}

}  // namespace helmix::reqrouter
