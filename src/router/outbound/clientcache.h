// The outbound clients of one router, one per scheme, host as written and TLS-check flag: the
// dial target, TLS settings and read time-out fixed by the request that made the client, and
// the TLS session kept for resumption. An hourly reaper drops clients unused for a day. The
// router owns one cache (inside its Outbound) and hands it down to its endpoints and probes.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/helpers/rwlock.h"
#include "src/router/outbound/request_url.h"

namespace helmix::reqrouter {

struct CachedClient {
  CachedClient() = default;
  ~CachedClient();
  CachedClient(const CachedClient&) = delete;
  CachedClient& operator=(const CachedClient&) = delete;

  // The session of the last full handshake, for the next connection to resume (null: none).
  // The caller owns the reference it gets.
  SSL_SESSION* TakeSession() const;
  // Keeps a resumable session (takes a reference of its own).
  void KeepSession(SSL_SESSION* s);

  std::string key;
  std::string scheme;
  std::string dialHost;  // without brackets
  std::string dialPort;
  std::string serverName;  // hostOnly of the URL host, brackets removed
  bool tls = false;
  bool verify = false;
  std::chrono::nanoseconds readTimeout{0};
  std::unique_ptr<boost::asio::ssl::context> tlsContext;
  std::atomic<int64_t> lastUsed{0};

 private:
  mutable std::mutex sessionMu_;
  SSL_SESSION* session_ = nullptr;  // guarded by sessionMu_
};

// Makes the client for `key` from the URL that first asked for it.
std::shared_ptr<CachedClient> MakeClient(const std::string& key, const ParsedURL& u, bool verify,
                                         std::chrono::nanoseconds timeout);

// What the cache tells about one client (tests, the debug view).
struct ClientInfo {
  std::string key;
  std::chrono::nanoseconds readTimeout{0};
  int64_t lastUsed = 0;
};

class ClientCache {
 public:
  ClientCache();
  // Stops the reaper.
  ~ClientCache();
  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;

  std::shared_ptr<CachedClient> Find(const std::string& key) const;
  // Inserts c unless the key is present; returns the client in the cache.
  std::shared_ptr<CachedClient> InsertIfAbsent(std::shared_ptr<CachedClient> c);
  // Removes every client whose last use lies before now - 86400 s; returns the number removed.
  std::size_t Reap(int64_t now_unix);
  std::optional<ClientInfo> Lookup(const std::string& key) const;
  // Sets the last use of a cached client (tests).
  void SetLastUsed(const std::string& key, int64_t unix_seconds);
  // Starts the hourly reaper on `ioc`; later calls do nothing.
  void StartReaper(boost::asio::io_context& ioc);

 private:
  struct Map {
    mutable RWLock mu;
    std::unordered_map<std::string, std::shared_ptr<CachedClient>> clients;  // guarded by mu
  };
  struct Reaper;
  std::shared_ptr<Map> map_;
  std::once_flag reaperOnce_;
  std::shared_ptr<Reaper> reaper_;
};

// Unix time in whole seconds.
int64_t UnixNow();

}  // namespace helmix::reqrouter
