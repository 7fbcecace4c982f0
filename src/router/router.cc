// The router's construction, the live-table read and the small guarded accessors. The other
// concerns of the router live in their own files (see router.h).
#include "src/router/router.h"

#include <fmt/format.h>

#include "src/router/endpoint.h"

namespace helmix::reqrouter {

// Joins the token ID and router name with a dash: ID 7 and name "r1" give "7-r1".
std::string RouterIdentity::BusName() const {
  return fmt::format("{}-{}", privateTokenID, routerName);
}

Router::Router(std::shared_ptr<TLSContainer> tls) : tlsContainer(std::move(tls)) {}

Router::~Router() = default;

// The read section covers only the load. Copying the shared_ptr out keeps the table alive after
// the section ends, even if a deployment swaps it. Returns null while no table has been published.
std::shared_ptr<const routing> Router::current() const {
  rcu::ReadSection s;
  if (const LiveHolder* h = live.Load()) {
    return h->table;
  }
  return nullptr;
}

uint64_t Router::GetPrivateTokenID() const {
  ReadGuard g(privTokenMutex);
  return privateTokenID;
}

std::string Router::GetPrivateKey() const {
  ReadGuard g(privTokenMutex);
  return privateKey;
}

// Reads all three fields under one lock, so the ID and key always come from the same
// SetPrivateKeyAndID call.
RouterIdentity Router::GetIdentity() const {
  ReadGuard g(privTokenMutex);
  return RouterIdentity{privateTokenID, privateKey, identityName};
}

// Both fields change under one write lock, so no reader sees a new key with an old ID.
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
  std::lock_guard g(ncMutex);
  return nc;
}

// Copies the map under the config lock; the Endpoint objects themselves are shared with the
// router, not copied.
std::map<int64_t, std::shared_ptr<Endpoint>> Router::EndpointsCopy() const {
  ReadGuard g(confMutex);
  return endpoints;
}

std::vector<std::string> Router::StaticTags() const {
  ReadGuard g(staticTagsMutex);
  return staticTags;
}

std::map<int64_t, std::string> Router::RouterTags() const {
  ReadGuard g(confMutex);
  return tags;
}

// ---- not built yet: minimal bodies so the program links ----
Status Router::Setup() { return OkStatus(); }
void Router::ReloadConfiguration() {}
// Starts the listeners through the hook if one is set, then blocks on the quit condition.
void Router::Run() {
  if (startListeners) {
    startListeners(*this);
  }
  std::unique_lock l(quitMutex);
  quit.wait(l, [] { return false; });
}
Status Router::ConnectNats() { return OkStatus(); }
void Router::SendPing() {}
Status Router::Subscribe() { return OkStatus(); }
void Router::Unsubscribe() {}
void Router::Configure(const std::string&, const std::string&, std::vector<ds::Config>) {}
void Router::HandleNatsError(const Status&, std::initializer_list<std::string_view>) {}
void Router::Deploy(const std::string&, const std::string&, std::shared_ptr<ds::RoutingConfig>) {}
void Router::SetLastRConf(ds::RoutingConfig) {}
std::optional<ds::RoutingConfig> Router::mergeDiff(const ds::RoutingConfig&) {
  return std::nullopt;
}
ds::RoutingConfig Router::GetLastRConf() const { return {}; }
ds::RoutingConfig Router::GetDeployedRConf() const { return {}; }
bool Router::HasPendingRConf() const { return false; }
void Router::SetLastRConfDone(const std::string&) {}
void Router::PumpDeployments() {}
void Router::DoDeployment(ds::RoutingConfig, bool) {}
std::string Router::DeployedSHA() const { return {}; }
void Router::verifyCertificates() {}
void Router::SubscribeAgent(const std::shared_ptr<Endpoint>&) {}
void Router::UnsubscribeAgent(const std::shared_ptr<Endpoint>&) {}
void Router::AgentHeartbeat(const std::string&, const std::string&,
                            std::shared_ptr<ds::Heartbeat>) {}
void Router::sortEndpointsThrottled(int64_t) {}
// Only raises the flag; whoever reads statusDirty acts on it.
void Router::SetStatusDirty() { statusDirty.store(1); }
void Router::RemoveRuleEP(const std::string&, const std::shared_ptr<Endpoint>&) {}
void Router::RemoveEndpoint(const std::shared_ptr<Endpoint>&) {}

}  // namespace helmix::reqrouter
