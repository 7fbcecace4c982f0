/*
 * Sends one-shot HTTP/1.1 requests over plain TCP or TLS and delivers each answer to a callback on
 * the caller's io_context. DoRequestAsync builds the header lines and wire text, parses the URL,
 * and finds or makes a cached client per scheme, host and verify flag. It then posts an Attempt
 * that resolves the host (literals at once, names through a shared caching Resolver), tries each
 * address in turn, handshakes, writes, reads past interim 1xx answers and inflates gzip bodies
 * with pooled zlib streams. One deadline timer bounds the attempt, and finished_ guards every step
 * so the callback fires at most once. DoRequest blocks on a promise over the async call, and an
 * hourly timer evicts clients left idle for a day.
 */
#include "src/router/request.h"

#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

#include "pkg/helpers/patterns.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"

namespace helmix::reqrouter {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Reap evicts a client whose lastUsed is older than now minus this many seconds.
constexpr int64_t kIdleEvictSeconds = 86400;
// Period of the reaper timer that StartClientCacheReaper arms and re-arms.
constexpr auto kReapEvery = std::chrono::seconds(3600);
// A successful name look-up is served from the Resolver cache for this long.
constexpr auto kResolveTTL = std::chrono::seconds(5);
// A failed look-up is cached for a shorter time, so the name is tried again after one second.
constexpr auto kResolveFailTTL = std::chrono::seconds(1);
// Interim (1xx) answers skipped before the final one; a node sending more is broken.
constexpr int kMaxInterimAnswers = 5;

// Wall-clock seconds since the epoch; lastUsed stamps and the Reap cutoff must both come from this
// clock to be comparable.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Error texts of the system's own: lower case, no local addresses or timings, so one cause
// always reads the same.
std::string ErrText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // Lowers only the first letter, and only when the second is not upper case too, so "Connection
  // refused" becomes "connection refused" while a leading acronym such as "SSL routines" stays as
  // it is.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

struct ParsedURL {
  std::string scheme;
  std::string host;      // as written, port included
  std::string hostname;  // without brackets and port
  std::string port;      // explicit port, or empty
  std::string target;    // path and query for the request line
};

// Checks for control characters first, then the scheme, the authority (userinfo dropped, port
// split and range-checked), and finally the path and query, stopping at the first error.
Result<ParsedURL> ParseURL(const std::string& raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      return Error(Sprintf("parse %q: net/url: invalid control character in URL", raw));
    }
  }
  ParsedURL u;
  std::size_t colon = raw.find("://");
  // A missing "://" and an empty scheme such as "://h" both report an empty scheme.
  if (colon == std::string::npos || colon == 0) {
    return Error(Sprintf("unsupported protocol scheme %q", std::string()));
  }
  u.scheme = raw.substr(0, colon);
  std::string lower = ToLowerASCII(u.scheme);
  if (lower != "http" && lower != "https") {
    return Error(Sprintf("unsupported protocol scheme %q", u.scheme));
  }
  u.scheme = lower;
  std::size_t start = colon + 3;
  // The authority runs to the first '/', '?' or '#' after "://", or to the end of the string when
  // none follows.
  std::size_t end = raw.find_first_of("/?#", start);
  std::string authority =
      raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Userinfo ends at the last '@', so "u:p@ss@h" leaves "h".
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) {
    return Error(Sprintf("http: no Host in request URL"));
  }
  u.host = authority;
  // A bracketed IPv6 literal: anything after ']' must be empty or ":port".
  if (authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      return Error(Sprintf("parse %q: missing ']' in host", raw));
    }
    u.hostname = authority.substr(1, close - 1);
    std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return Error(Sprintf("parse %q: invalid port %q after host", raw, rest));
      }
      u.port = rest.substr(1);
    }
  } else {
    // Unbracketed: the last colon splits off the port, so "h:" gives an empty port, which
    // MakeClient later defaults.
    std::size_t c = authority.rfind(':');
    if (c != std::string::npos) {
      u.hostname = authority.substr(0, c);
      u.port = authority.substr(c + 1);
    } else {
      u.hostname = authority;
    }
  }
  // An empty port passes; any non-digit is rejected.
  for (char ch : u.port) {
    if (ch < '0' || ch > '9') {
      return Error(Sprintf("parse %q: invalid port %q after host", raw, ":" + u.port));
    }
  }
  // The length test runs before stoi, so a long run of digits never reaches it; "65536" passes the
  // length test and is then rejected by the value.
  if (u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535)) {
    return Error(Sprintf("parse %q: invalid port %q after host", raw, ":" + u.port));
  }
  std::string rest = end == std::string::npos ? std::string() : raw.substr(end);
  std::size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    rest = rest.substr(0, hash);
  }
  if (rest.empty() || rest[0] == '?') {
    rest = "/" + rest;
  }
  // Only spaces are rejected in the target; other characters go onto the request line as written.
  for (char ch : rest) {
    if (ch == ' ') {
      return Error(Sprintf("parse %q: invalid character \" \" in URL", raw));
    }
  }
  u.target = rest;
  return u;
}

// ---- gzip readers ----

class GzipPool {
 public:
  // Idle streams are owned by the pool and ended here when the function-local static is destroyed
  // at exit.
  ~GzipPool() {
    for (z_stream* z : free_) {
      inflateEnd(z);
      delete z;
    }
  }
  // Reuses an idle stream when there is one; otherwise it allocates outside the lock. Window bits
  // 15+16 make zlib expect a gzip wrapper. Returns null if initialisation fails.
  z_stream* Take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!free_.empty()) {
        z_stream* z = free_.back();
        free_.pop_back();
        return z;
      }
    }
    auto* z = new z_stream{};
    if (inflateInit2(z, 15 + 16) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  // The caller must reset the stream first; Ungzip's guard does inflateReset before giving it
  // back.
  void Give(z_stream* z) {
    std::lock_guard<std::mutex> l(mu_);
    free_.push_back(z);
  }

 private:
  std::mutex mu_;
  std::vector<z_stream*> free_;
};

// Made on first use and shared by every Ungzip call.
GzipPool& Gzips() {
  static GzipPool pool;
  return pool;
}

// ---- the client cache ----

struct CachedClient {
  // "scheme:host:flag", as built in DoRequestAsync, e.g. "https:node1:8443:1".
  std::string key;
  std::string scheme;
  std::string dialHost;  // without brackets
  std::string dialPort;
  std::string serverName;  // hostOnly of the URL host, brackets removed
  bool tls = false;
  bool verify = false;
  // The time-out of the request that first made the client; later requests with the same key reuse
  // it whatever their own time-out.
  int64_t readTimeoutNs = 0;
  std::unique_ptr<ssl::context> tlsContext;
  // Stamped without the cache lock by request threads and read by Reap, hence atomic.
  std::atomic<int64_t> lastUsed{0};
};

// Shared map from client key to client, behind a reader-writer lock so that lookups run in
// parallel.
class ClientCache {
 public:
  std::shared_ptr<CachedClient> Find(const std::string& key) {
    ReadGuard g(mu_);
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : it->second;
  }
  // Inserts c unless the key is present; returns the client in the cache.
  std::shared_ptr<CachedClient> InsertIfAbsent(std::shared_ptr<CachedClient> c) {
    WriteGuard g(mu_);
    // emplace never replaces: when two requests make the same key at once, the later one's new
    // client is dropped and both use the first.
    auto [it, inserted] = map_.emplace(c->key, c);
    return it->second;
  }
  // Collects and erases stale entries under the write lock, logs only after releasing it, and
  // returns the count. With now 1,000,000 the cutoff is 913,600. An in-flight Attempt still holds
  // its shared_ptr, so an evicted client lives until that attempt ends.
  std::size_t Reap(int64_t nowUnix) {
    int64_t cutoff = nowUnix - kIdleEvictSeconds;
    std::vector<std::string> evicted;
    {
      WriteGuard g(mu_);
      for (auto it = map_.begin(); it != map_.end();) {
        if (it->second->lastUsed.load(std::memory_order_relaxed) < cutoff) {
          evicted.push_back(it->first);
          it = map_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& k : evicted) {
      log::Debug("clientCache: evicted idle entry %s", k);
    }
    return evicted.size();
  }

 private:
  RWLock mu_;
  std::unordered_map<std::string, std::shared_ptr<CachedClient>> map_;  // guarded by mu_
};

ClientCache& Clients() {
  static ClientCache cache;
  return cache;
}

// Fills in the dial target and, for TLS, one context shared by every attempt through this client.
// The port defaults to 80 for http and 443 otherwise.
std::shared_ptr<CachedClient> MakeClient(const std::string& key, const ParsedURL& u, bool verify,
                                         int64_t timeoutNs) {
  auto c = std::make_shared<CachedClient>();
  c->key = key;
  c->scheme = u.scheme;
  c->dialHost = u.hostname;
  c->dialPort = !u.port.empty() ? u.port : (u.scheme == "http" ? "80" : "443");
  // The server name is the URL host minus its port and brackets: "[::1]:8443" gives "::1".
  std::string so = HostOnly(u.host);
  if (so.size() >= 2 && so.front() == '[' && so.back() == ']') {
    so = so.substr(1, so.size() - 2);
  }
  c->serverName = so;
  // Any scheme other than "http" means TLS; ParseURL lets only "https" through besides.
  c->tls = u.scheme != "http";
  c->verify = verify;
  c->readTimeoutNs = timeoutNs;
  if (c->tls) {
    c->tlsContext = std::make_unique<ssl::context>(ssl::context::tls_client);
    // SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are disabled, so the handshake needs TLS 1.2 or later.
    c->tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1);
    // Errors from loading CA paths or setting the verify mode land in ec and are not checked.
    boost::system::error_code ec;
    if (verify) {
      c->tlsContext->set_default_verify_paths(ec);
      c->tlsContext->set_verify_mode(ssl::verify_peer, ec);
    } else {
      c->tlsContext->set_verify_mode(ssl::verify_none, ec);
    }
  }
  return c;
}

// ---- host look-ups: address literals at once, names on a small resolver pool with a short
// cache, so that one slow name never holds up the probes of other nodes ----

using ResolveCallback = std::function<void(Result<std::vector<asio::ip::address>>)>;

// Runs getaddrinfo on four pool threads with a per-name cache. Concurrent requests for one name
// share a single look-up, and results are posted back to each waiter's own io_context.
class Resolver {
 public:
  Resolver() : pool_(4) {}

  void Resolve(asio::io_context& ioc, const std::string& host, ResolveCallback cb) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = cache_.find(host);
      // A cache hit is still posted rather than called inline, so the callback never runs inside
      // Attempt::Run.
      if (it != cache_.end() && it->second.expires > now) {
        auto r = it->second.result;
        asio::post(ioc, [cb = std::move(cb), r = std::move(r)]() mutable { cb(std::move(r)); });
        return;
      }
      // Only the first waiter for a name starts a look-up; later ones queue until Lookup hands out
      // its result.
      auto& waiters = pending_[host];
      waiters.push_back({&ioc, std::move(cb)});
      if (waiters.size() > 1) {
        return;
      }
    }
    asio::post(pool_, [this, host] { Lookup(host); });
  }

 private:
  struct Entry {
    // Defaults to an empty success, which Lookup always overwrites before use.
    Result<std::vector<asio::ip::address>> result{std::vector<asio::ip::address>{}};
    std::chrono::steady_clock::time_point expires;
  };
  struct Waiter {
    asio::io_context* ioc;
    ResolveCallback cb;
  };

  // Runs on a pool thread. "No name" and "no data" codes become "no such host"; other codes carry
  // gai_strerror's text. An answer with no IPv4 or IPv6 address is treated as no such host too.
  void Lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    Result<std::vector<asio::ip::address>> r{std::vector<asio::ip::address>{}};
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA) {
        r = Error(Sprintf("lookup %s: no such host", host));
      } else {
        r = Error(Sprintf("lookup %s: %s", host, std::string(gai_strerror(rc))));
      }
    } else {
      std::vector<asio::ip::address> out;
      for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        asio::ip::address a;
        if (ai->ai_family == AF_INET) {
          auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &sin->sin_addr, 4);
          a = asio::ip::address_v4(b);
        } else if (ai->ai_family == AF_INET6) {
          auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sin6->sin6_addr, 16);
          // The scope id is kept, so link-local IPv6 addresses stay dialable.
          a = asio::ip::address_v6(b, sin6->sin6_scope_id);
        } else {
          continue;
        }
        // Duplicates are dropped and first-seen order is kept, which is the order ConnectNext
        // dials in.
        if (std::find(out.begin(), out.end(), a) == out.end()) {
          out.push_back(a);
        }
      }
      freeaddrinfo(res);
      if (out.empty()) {
        r = Error(Sprintf("lookup %s: no such host", host));
      } else {
        r = std::move(out);
      }
    }
    std::vector<Waiter> waiters;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto& e = cache_[host];
      e.result = r;
      e.expires = std::chrono::steady_clock::now() + (r.ok() ? kResolveTTL : kResolveFailTTL);
      // Past 4096 entries only expired ones are pruned, so the cache can stay above that size
      // while entries are fresh.
      if (cache_.size() > 4096) {
        auto now = std::chrono::steady_clock::now();
        for (auto it = cache_.begin(); it != cache_.end();) {
          it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
        }
      }
      // The waiters are taken under the same lock that stores the result, so a Resolve arriving
      // afterwards sees the cache entry instead of queueing on an empty list.
      waiters = std::move(pending_[host]);
      pending_.erase(host);
    }
    for (auto& w : waiters) {
      // Each waiter gets its own copy of the result, posted outside the lock.
      asio::post(*w.ioc, [cb = std::move(w.cb), r]() mutable { cb(std::move(r)); });
    }
  }

  asio::thread_pool pool_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> cache_;                  // guarded by mu_
  std::unordered_map<std::string, std::vector<Waiter>> pending_;  // guarded by mu_
};

Resolver& Resolvers() {
  // Lives for the whole process: look-ups may still be running at exit.
  static Resolver* r = new Resolver();
  return *r;
}

std::string AddrPort(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  }
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// ASCII case-insensitive equality, used for header names.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace

// Strips a trailing ":port". The text is kept as is when there is no colon, the colon is first, or
// a ']' follows the last colon: "a.b:80" gives "a.b", "[::1]:80" gives "[::1]", and "[::1]" and
// ":80" stay unchanged.
std::string HostOnly(std::string_view hostport) {
  std::size_t c = hostport.rfind(':');
  if (c == std::string_view::npos || c == 0) {
    return std::string(hostport);
  }
  if (hostport.substr(c).find(']') != std::string_view::npos) {
    return std::string(hostport);
  }
  return std::string(hostport.substr(0, c));
}

// Inflates a whole gzip body in 64 KiB steps with a pooled stream. A guard resets and returns the
// stream on every exit, including the early errors below.
Result<std::string> Ungzip(std::string_view compressed) {
  GzipPool& pool = Gzips();
  z_stream* z = pool.Take();
  if (z == nullptr) {
    return Error("gzip reset", Error("zlib: cannot allocate a reader"));
  }
  struct Return {
    GzipPool& p;
    z_stream* z;
    ~Return() {
      inflateReset(z);
      p.Give(z);
    }
  } ret{pool, z};
  if (compressed.empty()) {
    // Checked after taking the stream, so the guard still returns it.
    return Error("gzip reset", Error("EOF"));
  }
  if (compressed.size() < 10 || static_cast<unsigned char>(compressed[0]) != 0x1f ||
      static_cast<unsigned char>(compressed[1]) != 0x8b) {
    // Under the 10-byte minimum gzip header, a body that starts with 0x1f counts as truncated; any
    // other bad start is an invalid header.
    if (compressed.size() < 10 && static_cast<unsigned char>(compressed[0]) == 0x1f) {
      return Error("gzip reset", Error("unexpected EOF"));
    }
    return Error("gzip reset", Error("gzip: invalid header"));
  }
  std::string out;
  // One past the maximum, so a body of exactly kMaxBodyBytes passes while one byte more fills out
  // to kLimit and fails.
  constexpr std::size_t kLimit = kMaxBodyBytes + 1;
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z->avail_in = static_cast<uInt>(compressed.size());
  char chunk[65536];
  while (true) {
    z->next_out = reinterpret_cast<Bytef*>(chunk);
    z->avail_out = sizeof(chunk);
    int rc = inflate(z, Z_NO_FLUSH);
    std::size_t got = sizeof(chunk) - z->avail_out;
    std::size_t room = kLimit - out.size();
    // Appends at most up to kLimit, so out never grows past the limit even when a chunk
    // overshoots.
    out.append(chunk, std::min(got, room));
    if (out.size() >= kLimit) {
      return Error(Sprintf("gzip read: decompressed body over %d bytes", kMaxBodyBytes));
    }
    if (rc == Z_STREAM_END) {
      // Concatenated members are read on, as one stream.
      if (z->avail_in > 0) {
        // Leftover input after a member must begin another gzip member; any other trailing bytes
        // are an error.
        if (z->avail_in >= 2 && z->next_in[0] == 0x1f && z->next_in[1] == 0x8b) {
          inflateReset(z);
          continue;
        }
        return Error("gzip read", Error("gzip: invalid header"));
      }
      break;
    }
    if (rc == Z_DATA_ERROR) {
      std::string msg = z->msg != nullptr ? z->msg : "";
      // zlib's message decides between a checksum failure and other corrupt data.
      if (msg.find("check") != std::string::npos) {
        return Error("gzip read", Error("gzip: invalid checksum"));
      }
      return Error("gzip read", Error("flate: corrupt input"));
    }
    // zlib wants more input but none is left, so the stream ended before its end marker.
    if (rc == Z_BUF_ERROR && z->avail_in == 0) {
      return Error("gzip read", Error("unexpected EOF"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error("gzip read", Error("flate: corrupt input"));
    }
  }
  return out;
}

namespace detail {

// One request: resolve, connect (addresses in order), TLS handshake, write, read, under one
// deadline. Lives on one io_context; every step runs there, so no step needs a lock.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  // The parser is made here so that it exists before any read. The deadline timer is bound to the
  // same io_context as every other step.
  Attempt(asio::io_context& ioc, std::shared_ptr<CachedClient> client, std::string wire, bool head,
          int64_t timeoutNs, HTTPCallback cb)
      : ioc_(ioc),
        client_(std::move(client)),
        wire_(std::move(wire)),
        timeoutNs_(timeoutNs),
        cb_(std::move(cb)),
        deadline_(ioc),
        start_(std::chrono::steady_clock::now()),
        head_(head) {
    ResetParser();
  }

  void Run() {
    // The deadline counts from construction, so time spent queued on the io_context uses up the
    // time-out.
    deadlineAt_ = start_ + std::chrono::nanoseconds(timeoutNs_);
    ArmDeadline();
    boost::system::error_code ec;
    // An address literal skips the resolver entirely.
    auto literal = asio::ip::make_address(client_->dialHost, ec);
    if (!ec) {
      OnResolved(std::vector<asio::ip::address>{literal});
      return;
    }
    Resolvers().Resolve(ioc_, client_->dialHost,
                        [self = shared_from_this()](Result<std::vector<asio::ip::address>> r) {
                          self->OnResolved(std::move(r));
                        });
  }

  void Cancel() {
    // Posted so that Fail runs on the attempt's own thread; Deliver does not log a "canceled"
    // error.
    asio::post(ioc_, [self = shared_from_this()] { self->Fail(Error("canceled"), 0); });
  }

 private:
  // Only valid once OnResolved has made one of the two streams; Close checks this before calling
  // it.
  tcp::socket& Sock() { return tls_ ? tls_->next_layer() : *plain_; }

  void ArmDeadline() {
    // Re-arming cancels the earlier wait, whose handler then sees operation_aborted and returns. A
    // timeout reports status_, which is set once a header has been parsed.
    deadline_.expires_at(deadlineAt_);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) {
        return;
      }
      self->Fail(Error("timeout"), self->status_);
    });
  }

  void OnResolved(Result<std::vector<asio::ip::address>> r) {
    // A timeout or cancel may already have finished the attempt while the look-up ran.
    if (finished_) {
      return;
    }
    if (!r.ok()) {
      Fail(Error(Sprintf("dial tcp %s", client_->dialHost + ":" + client_->dialPort), r.error()),
           0);
      return;
    }
    // ParseURL only admits digits up to 65535, and MakeClient fills in a default, so this
    // conversion fits a port.
    uint16_t port = static_cast<uint16_t>(std::stoi(client_->dialPort));
    for (const auto& a : *r) {
      targets_.emplace_back(a, port);
    }
    if (client_->tls) {
      // One stream serves all addresses: only its socket is closed and reconnected, and the TLS
      // handshake starts after a connect succeeds.
      tls_.emplace(ioc_, *client_->tlsContext);
    } else {
      plain_.emplace(ioc_);
    }
    ConnectNext();
  }

  void ConnectNext() {
    if (finished_) {
      return;
    }
    if (next_ >= targets_.size()) {
      // Reports the failure of the first address tried, not the last.
      Fail(firstDialError_.value_or(Error("dial tcp: no addresses")), 0);
      return;
    }
    tcp::endpoint ep = targets_[next_++];
    boost::system::error_code ignored;
    // Closes the socket of the previous failed try before dialling again.
    Sock().close(ignored);
    Sock().async_connect(ep, [self = shared_from_this(), ep](const boost::system::error_code& ec) {
      if (self->finished_) {
        return;
      }
      if (ec) {
        if (!self->firstDialError_) {
          self->firstDialError_ =
              Error(Sprintf("dial tcp %s: connect: %s", AddrPort(ep), ErrText(ec)));
        }
        self->ConnectNext();
        return;
      }
      boost::system::error_code nd;
      // Disables Nagle's algorithm so the request is sent at once; a failure to set it is ignored.
      self->Sock().set_option(tcp::no_delay(true), nd);
      self->Connected();
    });
  }

  void Connected() {
    if (!tls_) {
      Write();
      return;
    }
    SSL* s = tls_->native_handle();
    boost::system::error_code ec;
    // SNI is sent only for a non-empty server name that is not an IP address.
    asio::ip::make_address(client_->serverName, ec);
    if (ec && !client_->serverName.empty()) {
      SSL_set_tlsext_host_name(s, client_->serverName.c_str());
    }
    if (client_->verify) {
      // With verify on, the certificate must match serverName as well as chain to a trusted CA.
      tls_->set_verify_callback(ssl::host_name_verification(client_->serverName));
    }
    tls_->async_handshake(ssl::stream_base::client,
                          [self = shared_from_this()](const boost::system::error_code& ec) {
                            if (self->finished_) {
                              return;
                            }
                            if (ec) {
                              self->Fail(Error("tls handshake", Error(ErrText(ec))), 0);
                              return;
                            }
                            self->Write();
                          });
  }

  void Write() {
    // wire_ is a member, so the buffer outlives the write.
    auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
      if (self->finished_) {
        return;
      }
      if (ec) {
        self->Fail(Error("write", Error(ErrText(ec))), 0);
        return;
      }
      self->Read();
    };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(wire_), std::move(done));
    } else {
      asio::async_write(*plain_, asio::buffer(wire_), std::move(done));
    }
  }

  void ResetParser() {
    // A fresh parser for each answer, since an interim answer must not carry its state into the
    // final one.
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    if (head_) {
      // A HEAD answer has no body even when its headers announce a length, so the parser must not
      // wait for one.
      parser_->skip(true);
    }
  }

  void Read() {
    // The client's read time-out (that of the request that made it) bounds the answer.
    if (client_->readTimeoutNs > 0) {
      auto readBy =
          std::chrono::steady_clock::now() + std::chrono::nanoseconds(client_->readTimeoutNs);
      if (readBy < deadlineAt_) {
        // The deadline only ever moves earlier: a 2 s read time-out 1 s into a 10 s budget moves
        // it from 10 s to 3 s.
        deadlineAt_ = readBy;
        ArmDeadline();
      }
    }
    ReadAnswer();
  }

  void ReadAnswer() {
    // buf_ is kept across answers, so bytes of the final answer already read with an interim one
    // feed the next parser.
    auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (self->finished_) {
        return;
      }
      if (self->parser_->is_header_done()) {
        // Recorded as soon as headers are parsed, so a timeout during the body still reports the
        // status.
        self->status_ = self->parser_->get().result_int();
      }
      if (ec == ssl::error::stream_truncated || ec == asio::error::eof) {
        // A server that closes without close_notify still delivered a whole answer when the
        // body ran to the end of the connection.
        if (self->parser_->is_header_done() && !self->parser_->is_done()) {
          boost::system::error_code e2;
          self->parser_->put_eof(e2);
        }
        if (self->parser_->is_done()) {
          ec = {};
        }
      }
      if (ec) {
        if (ec == http::error::body_limit) {
          self->Fail(Error(Sprintf("read: body over %d bytes", kMaxBodyBytes)), 0);
        } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                   ec == http::error::partial_message || ec == http::error::end_of_stream) {
          self->Fail(Error("read", Error("connection closed before the answer was complete")), 0);
        } else {
          self->Fail(Error("read", Error(ErrText(ec))), 0);
        }
        return;
      }
      int st = self->parser_->get().result_int();
      // 101 Switching Protocols is taken as a final answer; every other 1xx is skipped.
      if (st >= 100 && st < 200 && st != 101) {
        // An interim answer (100 Continue, 103 Early Hints): the final one follows.
        if (++self->interim_ > kMaxInterimAnswers) {
          self->Fail(Error("read", Error("too many 1xx informational responses")), 0);
          return;
        }
        // Clears the interim status so a timeout while waiting for the final answer reports 0.
        self->status_ = 0;
        self->ResetParser();
        self->ReadAnswer();
        return;
      }
      self->Succeed();
    };
    if (tls_) {
      http::async_read(*tls_, buf_, *parser_, std::move(done));
    } else {
      http::async_read(*plain_, buf_, *parser_, std::move(done));
    }
  }

  int64_t ElapsedUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
  }

  // Closing the socket aborts any pending operation, whose handler then returns on finished_.
  void Close() {
    boost::system::error_code ignored;
    deadline_.cancel();
    if (tls_ || plain_) {
      Sock().close(ignored);
    }
  }

  // Only the first of a timeout, cancel or I/O failure takes effect; later ones return here.
  void Fail(Error e, int status) {
    if (finished_) {
      return;
    }
    finished_ = true;
    Close();
    HTTPResult r;
    r.status = status;
    r.error = std::move(e);
    r.durationUs = ElapsedUs();
    Deliver(std::move(r));
  }

  // Called only from the read handler after its finished_ check. A missing or empty Content-Type
  // becomes "text/plain; charset=utf-8".
  void Succeed() {
    finished_ = true;
    Close();
    auto& res = parser_->get();
    HTTPResult r;
    r.status = res.result_int();
    auto ct = res.find(http::field::content_type);
    r.contentType = ct == res.end() || ct->value().empty() ? "text/plain; charset=utf-8"
                                                           : std::string(ct->value());
    r.body = std::move(res.body());
    auto ce = res.find(http::field::content_encoding);
    // Inflates only when Content-Encoding is exactly "gzip"; any other value passes the body
    // through unchanged.
    if (ce != res.end() && ce->value() == "gzip") {
      auto inflated = Ungzip(r.body);
      if (!inflated.ok()) {
        log::Warning("request ungzipping failed: %v", inflated.error());
        // On inflation failure the status is kept and the body is emptied.
        r.body.clear();
        r.error = inflated.error();
        r.durationUs = ElapsedUs();
        onError_ = nullptr;  // logged above in its own words
        Deliver(std::move(r));
        return;
      }
      r.body = std::move(*inflated);
    }
    r.durationUs = ElapsedUs();
    Deliver(std::move(r));
  }

  void Deliver(HTTPResult r) {
    // Taking the callback out leaves nothing to call on any later path.
    HTTPCallback cb = std::move(cb_);
    cb_ = nullptr;
    if (r.error && r.error->Message() != "canceled" && onError_) {
      onError_(*r.error);
    }
    if (cb) {
      cb(std::move(r));
    }
  }

 public:
  // Logs the failure with the request's words; set by DoRequestAsync.
  std::function<void(const Error&)> onError_;

 private:
  asio::io_context& ioc_;
  std::shared_ptr<CachedClient> client_;
  std::string wire_;
  int64_t timeoutNs_;
  HTTPCallback cb_;
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point start_;
  // Starts at start_ plus the time-out and is only moved earlier, by Read.
  std::chrono::steady_clock::time_point deadlineAt_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::vector<tcp::endpoint> targets_;
  // Index into targets_ of the next address to dial.
  std::size_t next_ = 0;
  // Kept from the first failed connect and reported once every address has failed.
  std::optional<Error> firstDialError_;
  boost::beast::flat_buffer buf_;
  bool head_;
  std::optional<http::response_parser<http::string_body>> parser_;
  // Interim answers skipped so far, limited by kMaxInterimAnswers.
  int interim_ = 0;
  int status_ = 0;
  bool finished_ = false;
};

}  // namespace detail

void RequestHandle::Cancel() {
  // Does nothing once the attempt has ended and been released.
  if (auto a = attempt_.lock()) {
    a->Cancel();
  }
}

RequestHandle DoRequestAsync(asio::io_context& ioc, HTTPRequest req, HTTPCallback done) {
  StartClientCacheReaper();
  log::Debug("doRequest Method: %s Host: %s URL: %s", req.method, req.host, req.url);
  // Posts the failure so done never runs inside DoRequestAsync. It captures by reference and moves
  // done, so each path calls it at most once.
  auto fail = [&](const Error& e) {
    log::Warning("request %s %s %s failed: %v", req.host, req.method, req.url, e);
    HTTPResult r;
    r.error = e;
    asio::post(ioc, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    return RequestHandle();
  };

  // The header lines: the two fixed ones, then the configured ones, each replacing an earlier
  // one of exactly the same name. A "Host" entry in any case is the Host override.
  std::string hostHeader = req.host;
  // Names are compared exactly here, so "accept" after a configured "Accept" adds a second line;
  // only "Host" is matched in any case.
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("User-Agent", "Corvane Request Router/" + std::string(kRouterVersion));
  lines.emplace_back("Connection", "close");
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      log::Warning("request header %q dropped: invalid name or value", name);
      continue;
    }
    if (EqualFold(name, "Host")) {
      hostHeader = value;
      continue;
    }
    auto it =
        std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == name; });
    if (it != lines.end()) {
      it->second = value;
    } else {
      lines.emplace_back(name, value);
    }
  }
  if (!ValidHeaderValue(hostHeader)) {
    log::Warning("request header %q dropped: invalid name or value", std::string("Host"));
    // An invalid Host override, or an invalid req.host, is cleared here and the URL's host is used
    // instead.
    hostHeader.clear();
  }

  auto parsed = ParseURL(req.url);
  if (!parsed.ok()) {
    return fail(parsed.error());
  }
  const ParsedURL& u = *parsed;
  if (hostHeader.empty()) {
    hostHeader = u.host;
  }

  // The port is part of the key as written, and the time-out is not, so requests differing only in
  // time-out share one client.
  std::string key = u.scheme + ":" + u.host + (req.tlsCheck ? ":1" : ":0");
  auto client = Clients().Find(key);
  if (!client) {
    auto made = MakeClient(key, u, req.tlsCheck, req.timeoutNs);
    // Stamped before insertion, so Reap never sees a zero stamp on a new entry.
    made->lastUsed.store(UnixNow(), std::memory_order_relaxed);
    client = Clients().InsertIfAbsent(std::move(made));
  }
  client->lastUsed.store(UnixNow(), std::memory_order_relaxed);

  // Checked after the client is cached, so even a request with a zero or negative time-out creates
  // and stamps a client.
  if (req.timeoutNs <= 0) {
    return fail(Error("timeout"));
  }

  std::string wire;
  wire.reserve(256);
  // For example "GET /metrics HTTP/1.1\r\nHost: node1:9100\r\n", then the collected lines and a
  // blank line. No body is ever sent.
  wire.append(req.method).append(" ").append(u.target).append(" HTTP/1.1\r\n");
  wire.append("Host: ").append(hostHeader).append("\r\n");
  bool hasLength = false;
  for (const auto& [name, value] : lines) {
    wire.append(name).append(": ").append(value).append("\r\n");
    hasLength = hasLength || EqualFold(name, "Content-Length");
  }
  // A method other than GET or HEAD gets "Content-Length: 0" unless a configured header already
  // sets it.
  if (!hasLength && req.method != "GET" && req.method != "HEAD") {
    wire.append("Content-Length: 0\r\n");
  }
  wire.append("\r\n");

  auto attempt =
      std::make_shared<detail::Attempt>(ioc, std::move(client), std::move(wire),
                                        req.method == "HEAD", req.timeoutNs, std::move(done));
  attempt->onError_ = [host = req.host, method = req.method, url = req.url](const Error& e) {
    log::Warning("request %s %s %s failed: %v", host, method, url, e);
  };
  // Errors of the answer's inflation are logged by the attempt itself.
  RequestHandle handle{attempt};
  // Run is posted, so no step or callback runs inside DoRequestAsync itself.
  asio::post(ioc, [attempt] { attempt->Run(); });
  return handle;
}

// Blocks the calling thread until the attempt's callback fills the promise on an io_context from
// the shared pool.
HTTPResult DoRequest(bool tlsCheck, const std::string& method, const std::string& host,
                     const std::string& url, int64_t timeoutNs, const HeaderList& headers) {
  std::promise<HTTPResult> p;
  auto f = p.get_future();
  HTTPRequest req{tlsCheck, method, host, url, timeoutNs, headers};
  DoRequestAsync(SharedIoPool().Next(), std::move(req),
                 [&p](HTTPResult r) { p.set_value(std::move(r)); });
  return f.get();
}

std::optional<ClientInfo> LookupClient(const std::string& key) {
  auto c = Clients().Find(key);
  if (!c) {
    return std::nullopt;
  }
  // Returns a copy of the client's fields; later changes to the client are not reflected.
  return ClientInfo{c->key, c->readTimeoutNs, c->lastUsed.load()};
}

std::size_t ReapClientCache(int64_t nowUnix) { return Clients().Reap(nowUnix); }

// Overwrites the stamp, which decides whether the next Reap evicts this client.
void SetClientLastUsed(const std::string& key, int64_t unixSeconds) {
  if (auto c = Clients().Find(key)) {
    c->lastUsed.store(unixSeconds);
  }
}

void StartClientCacheReaper() {
  static std::once_flag once;
  // Only the first call arms the timer. Each expiry reaps and re-arms it, and an error from the
  // wait stops the loop.
  std::call_once(once, [] {
    // Lives for the whole process, like the pool it runs on (held here, so never a leak).
    static asio::steady_timer* const timer = new asio::steady_timer(SharedIoPool().Next());
    struct Loop {
      static void Arm(asio::steady_timer* t) {
        t->expires_after(kReapEvery);
        t->async_wait([t](const boost::system::error_code& ec) {
          if (ec) {
            return;
          }
          ReapClientCache(UnixNow());
          Arm(t);
        });
      }
    };
    Loop::Arm(timer);
  });
}

}  // namespace helmix::reqrouter
