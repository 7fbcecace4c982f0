// The router's set-up, the re-read of the options that change at run time (the bus identity
// from the private token among them), and Run: the listeners, the bus connect loop, the
// version ping and the tickers.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "pkg/args/args.h"
#include "pkg/file/file.h"
#include "pkg/helpers/hostinfo.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "pkg/tokens/sign.h"
#include "pkg/tokens/tokens.h"
#include "src/router/control/router.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/routing.h"
#include "src/router/outbound/version.h"

namespace helmix::reqrouter {

namespace {

constexpr std::chrono::seconds kPingRate{5};
constexpr std::chrono::milliseconds kPumpRate{500};

// Joins with exactly one slash unless a is empty, for example ("/var/", "r1") and ("/var", "r1")
// both give "/var/r1" and ("", "r1") gives "r1"; a leading slash in b is kept as it is.
std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) {
    return b;
  }
  if (a.back() == '/') {
    return a + b;
  }
  return a + "/" + b;
}

// PowerDNS asks for the router's own name with its trailing dot, and the DNS front end compares
// it exactly: without the dot the router's own NS and SOA queries are refused.
void WarnUnqualifiedNameServer(std::string_view option, std::string_view value) {
  // An empty value is not warned about; only a non-empty name whose last character is not a dot
  // is.
  if (!value.empty() && value.back() != '.') {
    log::Warning(
        "option %s %q has no trailing dot: PowerDNS asks for %q, so the router's own NS "
        "and SOA queries are refused; give %q",
        option, value, std::string(value) + ".", std::string(value) + ".");
  }
}

}  // namespace

// Returns an error only for bad proxy CIDRs, a base directory that cannot be made, or bad bus
// client options; a failed override load or configuration re-read is only logged, and Setup still
// succeeds.
Status Router::Setup() {
  uptime = NewUptime();
  auto proxies = ParseTrustedProxyCIDRs(args::GetTrustedProxyCIDRs());
  if (!proxies.ok()) {
    return Errorf("invalid trusted-proxy-cidrs: %w", proxies.error());
  }
  trustedProxies = std::move(proxies.value());
  WarnUnqualifiedNameServer("ns", args::GetRouterNS());
  WarnUnqualifiedNameServer("soa-master-ns", args::GetRouterSOAMasterNS());
  useProxyHeaders = args::GetRouterUseProxyHeaders();
  if (useProxyHeaders && trustedProxies.empty()) {
    log::Warning(
        "http-proxy-headers=true with empty trusted-proxy-cidrs: X-Forwarded-For is trusted "
        "blindly.");
    log::Warning(
        "Set trusted-proxy-cidrs to restrict which peers may supply X-Forwarded-For. "
        "http-proxy-headers alone is deprecated.");
  }
  {
    // The endpoint map, the routing table and the live holder are reset together under confMutex,
    // so readers never see a live holder pointing at another table.
    WriteGuard g(confMutex);
    endpoints.clear();
    table = std::make_shared<const Routing>();
    live.Store(std::make_unique<const LiveHolder>(LiveHolder{table}));
  }
  connectNats = [this] { return ConnectNats(); };
  setNeedConfigSync(true);
  // This raises firstStatusUpdate, so the first heartbeat after start carries a full health
  // report.
  AskFullStatus();
  {
    // SendHeartbeat collects status under hbMutex, so the status memory is cleared under the same
    // lock.
    MutexLock g(hbMutex);
    clearStatusMemory();
  }
  // The tickers are created here but only started by Run. They must exist before
  // ReloadConfiguration, which resets their rates only when hbTicker is set.
  MakeTickers();

  if (!keepLogger) {
    log::InitNewLogger(log::FdWriter(STDOUT_FILENO), log::kError);
  }
  log::SetHistoryBuffer(100, 300, log::kWarning);
  file::SetSecureCreatePerms(args::GetSecureCreateFSPerms());
  // The base directory is per router name, for example base "/data" and name "r1" give "/data/r1".
  baseDir = JoinPath(args::GetRouterBaseDir(), args::GetRouterName());
  if (Status s = file::CreateDir(baseDir); !s.ok()) {
    return Errorf("create basedir %s failed, %w", baseDir, s.error());
  }
  // Runs only after the directory exists, so interrupted temporary writes are removed before any
  // state file is read.
  RemoveWriteLeftovers();
  auto opts = cnats::ClientOpts(
      args::GetNatsTimeout(), args::GetNatsReconnectTime(), args::GetNatsPingInterval(),
      args::GetNatsCA(), args::GetNatsClientCert(), args::GetNatsClientKey(), args::GetNatsToken(),
      "router-" + args::GetRouterName(), args::GetNatsInsecureTLS(),
      static_cast<int>(args::GetNatsPingOuts()));
  if (!opts.ok()) {
    return opts.error();
  }
  natsOpts = std::move(opts.value());
  OpenDatabases();
  SetState(ds::NodeState::Running);
  // The override file is loaded before the re-read below, so its values take part in the identity
  // and ticker rates.
  if (std::string ov = JoinPath(baseDir, "override.json"); file::Exists(ov)) {
    if (auto n = args::Global().LoadOverrideConfig("router", ov); !n.ok()) {
      log::Error("%s", n.error().Text());
    }
  }
  if (Status s = ReloadConfiguration(); !s.ok()) {
    log::Error("%s", s.error().Text());
  }
  log::Info("Starting in Corvane Helmix integrated mode.");
  LoadManifests();
  // A failed or empty host name falls back to "router-" plus the bus name. That name is read here,
  // after ReloadConfiguration has set the identity.
  if (auto info = GetHostInfo(); info.ok() && !info->hostname.empty()) {
    hostname = info->hostname;
  } else {
    log::Warning("could not read hostname, %v",
                 info.ok() ? std::string("empty host name") : info.error().Text());
    hostname = Sprintf("%s-%s", "router", GetIdentity().BusName());
  }
  log::Info("Starting Corvane Helmix Component: router (name: %s nats-name: %s)",
            args::GetRouterName(), natsOpts.Name());
  return OkStatus();
}

// The heartbeat, certificate and statistics ticks do nothing while the bus is down. The ping and
// deployment-pump ticks run whether or not it is connected.
void Router::MakeTickers() {
  auto connected = [this] {
    auto n = Nats();
    return n != nullptr && n->IsConnected();
  };
  confTicker = std::make_unique<Ticker>([this] { PumpDeployments(); }, kPumpRate);
  hbTicker = std::make_unique<Ticker>(
      [this, connected] {
        if (connected()) {
          SendHeartbeat();
        }
      },
      args::GetHbRate());
  verifyTicker = std::make_unique<Ticker>(
      [this, connected] {
        if (connected()) {
          verifyCertificates();
        }
      },
      args::GetStatusRate());
  statsTicker = std::make_unique<Ticker>(
      [this, connected] {
        if (connected()) {
          SendStats();
        }
      },
      args::GetStatsInterval());
  pingTicker = std::make_unique<Ticker>([this] { SendPing(); }, kPingRate);
}

Status Router::ReloadConfiguration() {
  log::Info("Reloading configuration.");
  log::SetLogLevel(log::GetLogLevelID(args::GetLog()));
  log::SetLogTimestamp(args::GetLogTimestamp());
  file::SetSecureCreatePerms(args::GetSecureCreateFSPerms());

  // Problems with the token are recorded on the option itself through setErr, alongside any
  // returned failure.
  args::Arg& token_arg = args::Global().Rec(args::Key::kPrivateToken);
  std::string token = args::GetPrivateToken();
  const bool configured = !token.empty();
  Status failure;
  if (!configured) {
    // The system token is made once and kept while no private token is configured: a fresh
    // one at every re-read would be a new identity each time.
    if (systemToken.empty()) {
      // If generation fails, systemToken stays empty and the decode below fails, so the current
      // identity is kept.
      auto fresh = tokens::NewUID(0, tokens::TokenType::System);
      if (!fresh.ok()) {
        token_arg.setErr(Sprintf("failed to generate token for router, %v", fresh.error().Text()));
      } else {
        systemToken = fresh.value();
      }
    }
    token = systemToken;
  }
  auto decoded = tokens::DecodeUID(token);
  std::string new_key;
  if (!decoded.ok()) {
    token_arg.setErr(Sprintf("invalid token, %v", decoded.error().Text()));
    failure = Errorf("invalid token, %w", decoded.error());
  } else {
    // A configured token of another kind records an error on the option but does not set failure,
    // so its key is still applied below.
    if (decoded->kind != tokens::TokenType::Private && configured) {
      token_arg.setErr(Sprintf("Private-token was a %q token, must be a %q token",
                               tokens::String(decoded->kind), "private"));
    }
    new_key.assign(reinterpret_cast<const char*>(decoded->private_key.data()),
                   decoded->private_key.size());
    // A key made only of zero bytes counts as no key. It is cleared and the re-read fails, so the
    // identity is not switched to it.
    bool zero = true;
    for (uint8_t b : decoded->private_key) {
      zero = zero && b == 0;
    }
    if (zero) {
      new_key.clear();
      token_arg.setErr(Sprintf("Private-token was a %q token, must be a %q token",
                               tokens::String(decoded->kind), "private"));
      failure = Error("private token has no key");
    }
  }
  if (!failure.ok()) {
    // A token that does not decode or carries no key leaves the identity as it is, but the
    // subjects keep the router's name.
    log::Error("private token not applied, keeping the current identity: %v",
               failure.error().Text());
    const RouterIdentity old = GetIdentity();
    // With a failed token, only a changed router name switches the identity, keeping the old token
    // ID and key.
    if (const std::string name = args::GetRouterName(); name != old.routerName) {
      ChangeIdentity(old, RouterIdentity{old.privateTokenID, old.privateKey, name});
    }
  } else {
    const RouterIdentity old = GetIdentity();
    const std::string name = args::GetRouterName();
    // An empty old key forces a switch, so the first re-read after Setup always installs an
    // identity.
    if (decoded->id != old.privateTokenID || old.privateKey.empty() || new_key != old.privateKey ||
        name != old.routerName) {
      ChangeIdentity(old, RouterIdentity{decoded->id, new_key, name});
    }
  }
  {
    WriteGuard g(staticTagsMu);
    staticTags = args::GetStaticTags();
  }
  if (hbTicker) {
    // A re-read that leaves a rate as it is leaves that ticker's schedule alone; one stopped by
    // an identity change starts again.
    auto reset = [](Ticker& t, std::chrono::nanoseconds rate) {
      // A changed rate resets the ticker. So does a ticker that ran once and is now stopped, as
      // ChangeIdentity leaves it. A ticker never started, before Run, is left stopped.
      if (t.getTickRate() != rate || (!t.getRunning() && t.getEverStarted())) {
        t.ResetTickRate(rate);
      }
    };
    reset(*hbTicker, args::GetHbRate());
    reset(*verifyTicker, args::GetStatusRate());
    reset(*statsTicker, args::GetStatsInterval());
  }
  {
    // Hooks run under reloadHooksMu, in the order they were registered.
    MutexLock l(reloadHooksMu);
    for (const auto& f : reloadHooks) {
      f();
    }
  }
  return failure;
}

void Router::OnOptionsReload(std::function<void()> f) {
  MutexLock l(reloadHooksMu);
  // The hook runs once at registration, under the same lock, so it cannot interleave with a
  // re-read running its hooks.
  f();
  reloadHooks.push_back(std::move(f));
}

void Router::ChangeIdentity(const RouterIdentity& old, const RouterIdentity& next) {
  // A goodbye is sent only for an identity that had both a token ID and a key.
  if (old.privateTokenID != 0 && !old.privateKey.empty()) {
    SendGoodbye(old);
  }
  Unsubscribe();
  if (hbTicker) {
    hbTicker->Stop();
    verifyTicker->Stop();
    statsTicker->Stop();
  }
  {
    // A heartbeat is signed and sent wholly before or wholly after the switch.
    MutexLock hb(hbMutex);
    // The locks are taken in the order hbMutex, subMu, privTokenMutex. If the subject generator
    // cannot be built, sgen keeps its previous subjects.
    MutexLock sub(subMu);
    WriteGuard g(privTokenMutex);
    privateKey = next.privateKey;
    privateTokenID = next.privateTokenID;
    identityName = next.routerName;
    if (auto gen = cnats::New("router", next.BusName()); gen.ok()) {
      sgen = std::move(gen.value());
    }
  }
  if (next.privateTokenID != 0) {
    log::Info("Starting with private token ID: %d (private router)", next.privateTokenID);
  } else {
    log::Info("Starting with private token ID: 0 (system router)");
  }
  // Until Quorvex is verified nothing is subscribed here. The stopped tickers are restarted by the
  // next ReloadConfiguration's rate reset.
  if (!GetQuorvexVerified()) {
    return;  // the accepted version ping subscribes
  }
  if (Status s = Subscribe(); !s.ok()) {
    log::Error("nats subscribe failed: %v", s.error().Text());
  }
  SubscribeAllAgents();
}

void Router::SendGoodbye(const RouterIdentity& old) {
  auto n = Nats();
  if (n == nullptr) {
    return;
  }
  // The goodbye goes to the old identity's subject and is signed with the old key, so Quorvex
  // matches it to the router that is leaving.
  auto gen = cnats::New("router", old.BusName());
  if (!gen.ok()) {
    log::Error("failed to send goodbye heartbeat: %v", gen.error().Text());
    return;
  }
  ds::Heartbeat hb;
  hb.State = GetState();
  hb.UID = GetUID();
  hb.Version = kRouterVersion;
  hb.HealthFull = true;
  // Reports zero uptime when Setup has not created the uptime tracker.
  hb.UptimeSeconds = uptime ? uptime->GetUptimeAndStarted().first : 0;
  hb.Signature = SignWith(old, hb);
  if (Status s = n->Publish(gen->RouterHeartbeatUpdate(), hb); !s.ok()) {
    log::Error("failed to send goodbye heartbeat: %v", s.error().Text());
    return;
  }
  log::Debug("sent goodbye heartbeat with HealthFull to clear stale health");
}

void Router::Run() {
  if (startListeners) {
    startListeners(*this);
  }
  std::optional<std::chrono::steady_clock::time_point> last_warn;
  while (true) {
    // Retries once a second and logs a warning at most every five seconds, with any password
    // hidden.
    Status s = connectNats();
    if (s.ok()) {
      // A ping is sent first, then every ticker starts only after the first successful connect.
      SendPing();
      hbTicker->Start();
      verifyTicker->Start();
      statsTicker->Start();
      pingTicker->Start();
      confTicker->Start();
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (!last_warn || now - *last_warn >= std::chrono::seconds(5)) {
      last_warn = now;
      log::Warning("unable to connect to NATS: %v (retrying)",
                   cnats::HidePassword(s.error().Text()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  MutexLock l(quitMu);
  // Loops over Wait so a wakeup without quitSignalled set keeps Run blocked.
  while (!quitSignalled) {
    quit.Wait(quitMu);
  }
}

void Router::StopForTests() {
  // Null checks allow a call before MakeTickers has created the tickers.
  for (Ticker* t : {hbTicker.get(), verifyTicker.get(), statsTicker.get(), pingTicker.get(),
                    confTicker.get()}) {
    if (t != nullptr) {
      t->Stop();
    }
  }
  {
    MutexLock l(quitMu);
    // The flag is set under quitMu before SignalAll, so Run cannot check it and then miss the
    // signal.
    quitSignalled = true;
  }
  quit.SignalAll();
}

}  // namespace helmix::reqrouter
