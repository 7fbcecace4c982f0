// The router's construction, the live-table read and the small guarded accessors. The other
// concerns of the router live in their own files (see router.h).
#include "src/router/control/router.h"

#include <thread>

#include "pkg/args/args.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "pkg/mmdb/mmdb.h"
#include "src/router/endpoint/endpoint.h"

namespace helmix::reqrouter {

std::string RouterIdentity::BusName() const { return Sprintf("%d-%s", privateTokenID, routerName); }

Router::Router(std::shared_ptr<TLSContainer> tls) : tlsContainer(std::move(tls)) {}

Router::~Router() {
  StopForTests();
  {
    std::jthread trailing;
    {
      MutexLock l(trailingMu);
      trailingStopped = true;
      trailing = std::move(trailingThread);
    }
    trailingCv.SignalAll();
    // Stopped and joined here, outside the lock its loop takes.
  }
  {
    MutexLock g(deployThreadMu);
    if (deployThread.joinable()) {
      deployThread.join();
    }
  }
  {
    MutexLock l(retireMu);
    while (retiring != 0) {
      retireDone.Wait(retireMu);
    }
  }
  Unsubscribe();
  if (auto n = Nats()) {
    n->Close();
  }
  // Stopped probes start no request through the Outbound; the Outbound, which outlives the
  // members that hold them, cancels the requests still in flight and waits for them.
  WriteGuard g(confMutex);
  for (const RuleMap* m : {&table->rules, &table->wildcardRules}) {
    for (const auto& [k, r] : *m) {
      r->Stop(true);
    }
  }
  for (auto& [id, ep] : endpoints) {
    ep->Stop();
  }
}

namespace {

// The table before the first deployment.
const std::shared_ptr<const Routing>& EmptyRouting() {
  static const auto* empty = new std::shared_ptr<const Routing>(std::make_shared<Routing>());
  return *empty;
}

}  // namespace

std::shared_ptr<const Routing> Router::current() const {
  rcu::ReadSection s;
  if (const LiveHolder* h = live.Load()) {
    return h->table;
  }
  return EmptyRouting();
}

const Routing* Router::currentInSection() const {
  if (const LiveHolder* h = live.Load()) {
    return h->table.get();
  }
  return EmptyRouting().get();
}

uint64_t Router::GetPrivateTokenID() const {
  ReadGuard g(privTokenMutex);
  return privateTokenID;
}

std::string Router::GetPrivateKey() const {
  ReadGuard g(privTokenMutex);
  return privateKey;
}

RouterIdentity Router::GetIdentity() const {
  ReadGuard g(privTokenMutex);
  return RouterIdentity{privateTokenID, privateKey, identityName};
}

void Router::SetPrivateKeyAndID(std::string key, uint64_t id) {
  WriteGuard g(privTokenMutex);
  privateKey = std::move(key);
  privateTokenID = id;
}

bool Router::GetQuorvexVerified() const {
  ReadGuard g(QuorvexVerifiedMutex);
  return quorvexVerified;
}

void Router::SetQuorvexVerified(bool v) {
  WriteGuard g(QuorvexVerifiedMutex);
  quorvexVerified = v;
}

bool Router::getNeedConfigSync() const {
  ReadGuard g(needConfigSyncMutex);
  return needConfigSync;
}

void Router::setNeedConfigSync(bool v) {
  WriteGuard g(needConfigSyncMutex);
  needConfigSync = v;
}

std::shared_ptr<cnats::NatsHelper> Router::Nats() const {
  MutexLock g(ncMu);
  return nc;
}

std::map<int64_t, std::shared_ptr<Endpoint>> Router::EndpointsCopy() const {
  ReadGuard g(confMutex);
  return endpoints;
}

std::vector<std::string> Router::StaticTags() const {
  ReadGuard g(staticTagsMu);
  return staticTags;
}

std::map<int64_t, std::string> Router::RouterTags() const {
  ReadGuard g(confMutex);
  return tags;
}

void Router::OpenDatabases() {
  // One database: installed from its source, or off with the reason; `late` when a remote
  // source could not be loaded at start, so that its watcher's later installation turns it on.
  auto open = [this](const char* kind, const std::string& src, const char* copy, auto init,
                     bool& enabled, bool& late) {
    if (src.empty()) {
      log::Info("%s lookup is not enabled, no %s database specified.", kind, kind);
      return;
    }
    if (Status s = init(src, baseDir + copy, args::GetRouterMmdbFileWatcher(),
                        mmdb::Database::kInstallDownloadTimeout);
        !s.ok()) {
      // A remote source that failed is tried again by its watcher, with a warning per try
      // (the error text says when).
      ErrorCode code = s.error().code();
      late = code == ErrorCode::kDeadlineExceeded || code == ErrorCode::kUnavailable;
      log::Error("%s lookup is not enabled%s. Failed to open %s DB. Error: %v", kind,
                 late && args::GetRouterMmdbFileWatcher().count() > 0 ? " yet" : "", kind,
                 s.error().Text());
    } else {
      enabled = true;
    }
  };
  // The two installations run at once: a source that does not answer holds start-up for one
  // download deadline at most, not one per database. Each writes only its own flags, and the
  // thread is joined before they are read.
  std::jthread asn([&] {
    open("ASN", args::GetRouterMmdbASNFile(), "/asn.mmdb", mmdb::InitASN, mmdbASNEnabled,
         mmdbASNLate);
  });
  open("Geo", args::GetRouterMmdbFile(), "/geo.mmdb", mmdb::InitGeo, mmdbGeoEnabled, mmdbGeoLate);
}

bool Router::MmdbGeoEnabled() const {
  return mmdbGeoEnabled || (mmdbGeoLate && mmdb::Geo().Loaded());
}

bool Router::MmdbASNEnabled() const {
  return mmdbASNEnabled || (mmdbASNLate && mmdb::ASN().Loaded());
}

Result<mmdb::GeoInfo> Router::LookupIP(std::string_view ip) const { return mmdb::LookupIP(ip); }

Result<mmdb::Geolocation> Router::LookupGeolocation(std::string_view ip) const {
  return mmdb::LookupGeolocation(ip, mmdb::Names::kEnglish);  // the route kinds read "en" only
}

Result<uint32_t> Router::LookupASN(std::string_view ip) const { return mmdb::LookupASN(ip); }

}  // namespace helmix::reqrouter
