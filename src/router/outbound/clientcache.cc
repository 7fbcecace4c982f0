/*
 * Keeps one outbound client per key, along with its address, timeout, TLS context and one reusable
 * TLS session. Find and InsertIfAbsent share the map under read and write guards, while lastUsed
 * is atomic so it can be updated without the lock. StartReaper arms, once, an hourly timer that
 * drops entries idle for more than a day. The timer holds the map only weakly and checks a stop
 * flag set by the cache's destructor.
 */
#include "src/router/outbound/clientcache.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <vector>

#include "pkg/log/log.h"

namespace helmix::reqrouter {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// One day in seconds: an entry not used for this long is evicted.
constexpr int64_t kIdleEvictSeconds = 86400;
constexpr auto kReapEvery = std::chrono::seconds(3600);

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CachedClient::~CachedClient() {
  if (session_ != nullptr) {
    SSL_SESSION_free(session_);
  }
}

// Adds a reference before returning, so the caller owns the returned session and must free it;
// returns null when none is kept.
SSL_SESSION* CachedClient::TakeSession() const {
  std::lock_guard<std::mutex> l(sessionMu_);
  if (session_ != nullptr) {
    SSL_SESSION_up_ref(session_);
  }
  return session_;
}

void CachedClient::KeepSession(SSL_SESSION* s) {
  // Only resumable sessions replace the kept one.
  if (s == nullptr || SSL_SESSION_is_resumable(s) != 1) {
    return;
  }
  // The cache takes its own reference, swaps under the lock and frees the old session outside it.
  SSL_SESSION_up_ref(s);
  SSL_SESSION* old = nullptr;
  {
    std::lock_guard<std::mutex> l(sessionMu_);
    old = session_;
    session_ = s;
  }
  if (old != nullptr) {
    SSL_SESSION_free(old);
  }
}

std::shared_ptr<CachedClient> MakeClient(const std::string& key, const ParsedURL& u, bool verify,
                                         std::chrono::nanoseconds timeout) {
  auto c = std::make_shared<CachedClient>();
  c->key = key;
  c->scheme = u.scheme;
  c->dialHost = u.hostname;
  // With no explicit port, "http" dials 80 and every other scheme dials 443.
  c->dialPort = !u.port.empty() ? u.port : (u.scheme == "http" ? "80" : "443");
  std::string so = HostOnly(u.host);
  // Brackets around an IPv6 literal are removed, so "[::1]" becomes "::1" as the server name.
  if (so.size() >= 2 && so.front() == '[' && so.back() == ']') {
    so = so.substr(1, so.size() - 2);
  }
  c->serverName = so;
  // Any scheme other than "http" uses TLS.
  c->tls = u.scheme != "http";
  c->verify = verify;
  c->readTimeout = timeout;
  if (c->tls) {
    c->tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
    c->tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    if (verify) {
      c->tlsContext->set_default_verify_paths(ec);
      c->tlsContext->set_verify_mode(ssl::verify_peer, ec);
    } else {
      c->tlsContext->set_verify_mode(ssl::verify_none, ec);
    }
    // Sessions are kept by the client itself (one per cache key), not in OpenSSL's cache.
    SSL_CTX_set_session_cache_mode(c->tlsContext->native_handle(), SSL_SESS_CACHE_OFF);
  }
  return c;
}

namespace {

template <typename M>
std::size_t ReapClients(M& m, int64_t now_unix) {
  // Entries used strictly before now minus one day go; with now = 100000, the cutoff is 13600, so
  // lastUsed 13599 is evicted and 13600 is kept.
  int64_t cutoff = now_unix - kIdleEvictSeconds;
  std::vector<std::string> evicted;
  {
    WriteGuard g(m.mu);
    for (auto it = m.clients.begin(); it != m.clients.end();) {
      if (it->second->lastUsed.load(std::memory_order_relaxed) < cutoff) {
        evicted.push_back(it->first);
        it = m.clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Logs after the write guard is released, so logging does not hold up map users.
  for (const auto& k : evicted) {
    log::Debug("clientCache: evicted idle entry %s", k);
  }
  return evicted.size();
}

}  // namespace

// The hourly sweep: a timer on an io context that holds the map only weakly, so the cache can
// go while the timer is armed.
struct ClientCache::Reaper : std::enable_shared_from_this<Reaper> {
  Reaper(asio::io_context& ioc, std::weak_ptr<Map> m) : timer(ioc), map(std::move(m)) {}

  void Arm() {
    timer.expires_after(kReapEvery);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // A cancelled wait or a stopped cache ends the cycle.
      if (ec || self->stopped.load()) {
        return;
      }
      // If the map is gone, the timer is not rearmed and the Reaper is released.
      if (auto m = self->map.lock()) {
        ReapClients(*m, UnixNow());
        self->Arm();
      }
    });
  }

  asio::steady_timer timer;
  std::weak_ptr<Map> map;
  std::atomic<bool> stopped{false};
};

ClientCache::ClientCache() : map_(std::make_shared<Map>()) {}

ClientCache::~ClientCache() {
  if (reaper_) {
    // The stop flag ends a wait that has already fired; the cancel is posted to the timer's
    // executor so the timer is touched only there.
    reaper_->stopped.store(true);
    auto r = reaper_;
    asio::post(r->timer.get_executor(), [r] { r->timer.cancel(); });
  }
}

std::shared_ptr<CachedClient> ClientCache::Find(const std::string& key) const {
  ReadGuard g(map_->mu);
  auto it = map_->clients.find(key);
  return it == map_->clients.end() ? nullptr : it->second;
}

std::shared_ptr<CachedClient> ClientCache::InsertIfAbsent(std::shared_ptr<CachedClient> c) {
  WriteGuard g(map_->mu);
  // On a duplicate key the existing client is kept and returned, so concurrent makers all end up
  // with one shared client.
  auto [it, inserted] = map_->clients.emplace(c->key, c);
  return it->second;
}

std::size_t ClientCache::Reap(int64_t now_unix) { return ReapClients(*map_, now_unix); }

std::optional<ClientInfo> ClientCache::Lookup(const std::string& key) const {
  auto c = Find(key);
  if (!c) {
    return std::nullopt;
  }
  return ClientInfo{c->key, c->readTimeout, c->lastUsed.load()};
}

void ClientCache::SetLastUsed(const std::string& key, int64_t unix_seconds) {
  if (auto c = Find(key)) {
    c->lastUsed.store(unix_seconds);
  }
}

void ClientCache::StartReaper(asio::io_context& ioc) {
  // Later calls do nothing, so there is only ever one reaper.
  std::call_once(reaperOnce_, [&] {
    reaper_ = std::make_shared<Reaper>(ioc, map_);
    auto r = reaper_;
    asio::post(ioc, [r] { r->Arm(); });
  });
}

}  // namespace helmix::reqrouter
