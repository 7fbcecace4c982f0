// corvane-router: the request router's program. Start-up reads the options, applies the log
// settings, answers -version and -generate-config, and a process started as root re-executes
// itself as the configured user and group and waits for that child. The router itself makes the
// TLS container with the start-up certificate, sets the router up and runs it: listeners, bus,
// tickers, for good.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/args/args.h"
#include "pkg/auth/auth.h"
#include "pkg/cdebug/pprof.h"
#include "pkg/helpers/rlimit.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "pkg/priv/priv.h"
#include "src/router/control/router.h"
#include "src/router/frontend/dnsrouter.h"
#include "src/router/frontend/httprouter.h"
#include "src/router/listen/listeners.h"
#include "src/router/listen/tlscontainer.h"
#include "src/router/mgmt/mgmt.h"
#include "src/router/outbound/version.h"
#include "src/router/revision.h"
#include "src/router/routerfrontend.h"

namespace helmix::reqrouter {

namespace {

bool TLSWanted() {
  return args::GetRouterUseHTTPSRouting() || args::GetRouterDNSTLS() || args::GetMgmtTLS();
}

// A start-up certificate or key that cannot be read leaves the TLS listeners that would serve
// it without a certificate until a deployment brings one: their handshakes fail. Said at
// start, as a warning naming those listeners and the file.
void WarnStartupCertificate(const char* what, const std::string& path, const Error& cause) {
  std::vector<std::string> listeners;
  if (args::GetRouterUseHTTPSRouting()) {
    listeners.emplace_back("HTTPS");
  }
  if (args::GetRouterUseDNSRouting() && args::GetRouterDNSTLS()) {
    listeners.emplace_back("DNS over TLS");
  }
  if (args::GetMgmt() && args::GetMgmtTLS()) {
    listeners.emplace_back("management TLS");
  }
  if (listeners.empty()) {
    log::Info("tried to load TLS %s, %s", what, cause.Text());
    return;
  }
  std::string names;
  for (const std::string& l : listeners) {
    names += (names.empty() ? "" : ", ") + l;
  }
  log::WarningSync(
      "%s listener%s: the TLS %s file %s cannot be read, %s; without the start-up certificate, "
      "TLS handshakes fail until a deployment brings a certificate for the name",
      names, listeners.size() > 1 ? "s" : "", what, path, cause.Text());
}

// Whether this process is the child of a root start whose parent handed over no start-up
// certificate: with TLS in use, the parent hands over the certificate and the key together,
// or, when it could not open one of them (and warned about it), neither.
bool ParentHandedNoCertificate() {
  auto is_true = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::string_view(v) == "true";
  };
  return is_true(args::kWarnedByParentEnv) && !is_true(priv::kFDReadEnv);
}

// Drops root privileges: the child runs the same command line as the configured user and
// group, with the TLS certificate and key on descriptors 3 and 4 when TLS is in use.
Status DropPrivileges() {
  auto ids = priv::GetUserGroup(args::GetUser(), args::GetGroup());
  if (!ids.ok()) {
    return Errorf("failed to get uid:guid, %w", ids.error());
  }
  std::string cert;
  std::string key;
  if (TLSWanted()) {
    // Root reads the two files for the child, which may not be allowed to. A file that root
    // cannot open is the warning a start that is not root gives for it, and the child starts
    // without the start-up certificate, as that start does: one rule for every start.
    bool both = true;
    for (const auto& [what, path] :
         {std::pair{"certificate", args::GetTLSCert()}, std::pair{"key", args::GetTLSKey()}}) {
      if (Status s = priv::CheckReadable(path); !s.ok()) {
        WarnStartupCertificate(what, path, s.error());
        both = false;
      }
    }
    if (both) {
      cert = args::GetTLSCert();
      key = args::GetTLSKey();
    }
  }
  // The INI file travels the same way: the child serves what it holds even when only root may
  // read it (a file that holds the private token is often 0600 root:root).
  std::string config = args::GetConfigFile();
  if (Status s = priv::dropPriv(ids->first, ids->second, "", cert, key, config); !s.ok()) {
    switch (s.error().code()) {
      case ErrorCode::kCancelled:
        return s.error();  // stopped by a signal: not a failure of the privilege drop
      case ErrorCode::kAborted:
        // The privileges were dropped; the router then ended, told as it ended.
        return Errorf("router process ended, %w", s.error());
      default:
        return Errorf("failed to drop privileges, %w", s.error());
    }
  }
  return OkStatus();
}

// The TLS container; with TLS in use, the start-up certificate from the options `cert` and
// `key` (descriptors 3 and 4 in a child of the privilege drop) and the per-connection choice.
Result<std::shared_ptr<TLSContainer>> MakeTLSContainer() {
  auto tls = std::make_shared<TLSContainer>();
  if (!TLSWanted()) {
    return tls;
  }
  if (ParentHandedNoCertificate()) {
    tls->EnableTLS();  // the parent warned about the file it could not open
    return tls;
  }
  auto cert = priv::ReadFile(args::GetTLSCert(), 3);
  if (!cert.ok()) {
    WarnStartupCertificate("certificate", args::GetTLSCert(), cert.error());
  }
  auto key = priv::ReadFile(args::GetTLSKey(), 4);
  if (!key.ok()) {
    WarnStartupCertificate("key", args::GetTLSKey(), key.error());
  }
  if (cert.ok() && key.ok()) {
    if (Status s = tls->SetLegacyCertificate(*cert, *key); !s.ok()) {
      return s.error();
    }
  }
  tls->EnableTLS();
  return tls;
}

// The process-wide settings that come before anything else: the open-descriptor limit raised
// to the hard limit (listeners and probes share it), and SIGPIPE ignored, so a peer that goes
// away during a write is an error of that write, not the end of the process.
void ProcessStart() {
  auth::Start();
  std::signal(SIGPIPE, SIG_IGN);
  if (auto r = RaiseNoFileLimit(); !r.ok()) {
    std::string line = "could not raise the open file limit: " + r.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

// Runs the start-up; the router to run, or none when the process is done (version, generated
// configuration, parent of a privilege drop).
Result<std::unique_ptr<Router>> RouterMain(const std::vector<std::string>& argv) {
  args::ParseEnv env;
  if (!argv.empty()) {
    env.program = argv[0];
  }
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (Status s = args::Global().ParseFlags("router", rest, env); !s.ok()) {
    return s.error();
  }
  log::SetLogLevel(log::GetLogLevelID(args::GetLog()));
  log::SetLogTimestamp(args::GetLogTimestamp());
  if (args::GetGenConfigFile()) {
    return std::unique_ptr<Router>();
  }
  if (args::GetVersion()) {
    std::string text = Sprintf("Version:  %s\nRevision: %s\n", kRouterVersion, BuildRevision());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return std::unique_ptr<Router>();
  }
  if (::getuid() == 0) {
    if (Status s = DropPrivileges(); !s.ok()) {
      if (s.error().code() == ErrorCode::kCancelled && priv::StopSignal() != 0) {
        // The serving child ended by a stop signal (passed on by this process or sent to the
        // child): the parent ends the same way, so a service manager sees a normal stop.
        int sig = priv::StopSignal();
        std::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        std::raise(sig);
      }
      return s.error();
    }
    return std::unique_ptr<Router>();
  }
  auto tls = MakeTLSContainer();
  if (!tls.ok()) {
    return tls.error();
  }
  auto router = std::make_unique<Router>(*tls);
  if (Status s = router->Setup(); !s.ok()) {
    return s.error();
  }
  // The profiling listener, when an address is set; its command-line route masks secrets.
  InstallCmdlineMasker();
  router->SetManagementBusHandlers(MakeManagementBusHandlers(BuildRevision()));
  cdebug::StartPprof(args::GetPprofHostPort(), RouterServerName());
  router->SetStartListeners([](Router& r) {
    ListenerHandlers h;
    h.server_name = RouterServerName();
    // The front ends live as long as the process (the listeners are never closed before exit).
    static RouterFrontEnd fe(r);
    static DNSRouter dns(fe, DNSOptions::FromArgs());
    static HTTPRouter http(fe, HTTPOptions::FromArgs());
    // Overrides from Quorvex reach the front ends when the router re-reads its options.
    r.OnOptionsReload([] {
      dns.SetOptions(DNSOptions::FromArgs());
      http.SetOptions(HTTPOptions::FromArgs());
    });
    h.dns = [](httpserver::Exchange& ex) { dns.Handle(ex); };
    h.route = [](httpserver::Exchange& ex) { http.Handle(ex); };
    h.management = [&r] { StartManagement(r); };
    StartListeners(*r.TLS(), std::move(h));
  });
  return router;
}

}  // namespace helmix::reqrouter

int main(int argc, char** argv) {
  helmix::reqrouter::ProcessStart();
  std::vector<std::string> args(argv, argv + argc);
  auto r = helmix::reqrouter::RouterMain(args);
  if (!r.ok()) {
    std::string line = r.error().Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  if (*r == nullptr) {
    return 0;
  }
  (*r)->Run();  // does not return
  return 0;
}
