// The router's HTTP/1.1 server: one implementation behind the DNS backend, the HTTP and HTTPS
// routing listeners and the management listener. Each `Loops` thread runs an io_context of its
// own with one SO_REUSEPORT acceptor per server, so connections are spread by the kernel and a
// connection never leaves its thread; requests are parsed in place from a per-connection buffer
// and each answer goes out in one gathered write. A handler answers inline or later from any
// thread (`Exchange::Defer`), while the other connections of its thread go on.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/helpers/result.h"

namespace boost::asio::ssl {
class context;
}

namespace helmix::httpserver {

// The io threads of the listeners: `threads` io_contexts (0: one per CPU the process may use,
// UsableCPUs), one thread each, apart from the probes' pool so that probe load never delays an
// answer.
class Loops {
 public:
  explicit Loops(std::size_t threads = 0);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::size_t Size() const { return contexts_.size(); }
  boost::asio::io_context& Context(std::size_t i) { return *contexts_[i]; }
  // Stops the contexts and joins the threads. Idempotent; servers are stopped first.
  void Stop();

 private:
  // An io_context whose shut-down can be asked for ahead of its destruction. A handler left
  // queued on one loop may own objects of another loop's context (a server's state holds every
  // loop's timers), so all loops are shut down before any of them is destroyed.
  class LoopContext : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    void Shutdown() { shutdown(); }
  };
  std::vector<std::unique_ptr<LoopContext>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
};

// The io_context of the Loops thread that calls it; null on any other thread.
boost::asio::io_context* CurrentLoop();

// One header field of a request, as received.
struct Field {
  std::string_view name;
  std::string_view value;
};

// The request as a handler sees it. Views stay valid until the answer has been sent.
class Request {
 public:
  std::string_view Method() const { return method_; }
  // The request target in origin form, path and query: as received for an origin-form target
  // ("/path?query"); for an absolute-form one ("http://host/path?query") its path and query,
  // "/" standing for an empty path. Other target forms never reach a handler (400).
  std::string_view Target() const { return target_; }
  // The request target exactly as the request line has it.
  std::string_view RawTarget() const { return rawTarget_; }
  // The host the request names, port included when given: the authority of an absolute-form
  // target, else the Host field's value; empty without either. A request reaches a handler
  // only with one Host field naming a host with an optional port (none only on HTTP/1.0);
  // others get 400, on every server alike.
  std::string_view Host() const { return host_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  // The first value of the header `name`, compared ignoring ASCII case; none when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  std::string_view Body() const { return body_; }
  // The TCP peer. IPv4 peers of a dual-stack socket (::ffff:a.b.c.d) are given as IPv4: the
  // address is unmapped here, at the edge, so everything behind the server sees IPv4.
  const boost::asio::ip::address& PeerAddress() const { return peer_; }
  uint16_t PeerPort() const { return peerPort_; }
  uint16_t LocalPort() const { return localPort_; }
  bool TLS() const { return tls_; }
  // The server name the TLS client sent (SNI); empty without TLS or without one.
  std::string_view ServerName() const { return serverName_; }

 private:
  friend class Exchange;
  template <typename Stream>
  friend class Connection;

  std::string_view method_;
  std::string_view target_;
  std::string_view rawTarget_;
  std::string_view host_;
  std::string ownTarget_;  // an origin form that the raw target does not hold as written
  int version_ = 11;
  std::vector<Field> fields_;
  std::string_view body_;
  boost::asio::ip::address peer_;
  uint16_t peerPort_ = 0;
  uint16_t localPort_ = 0;
  bool tls_ = false;
  std::string_view serverName_;
};

// The answer a handler builds: status, headers in order, body. The server adds "Server",
// "Date", "Content-Length" and, when the connection closes, "Connection: close".
class Response {
 public:
  void SetStatus(int code) { status_ = code; }
  int Status() const { return status_; }
  // Sets the header `name`, replacing earlier values of that name (ASCII case ignored). Names and
  // values must be checked by the caller: no CR, LF or NUL.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds the header without replacing others of that name.
  void AddHeader(std::string_view name, std::string_view value);
  // The value of the header `name` as set so far; none when not set.
  std::optional<std::string_view> Header(std::string_view name) const;
  void SetBody(std::string_view body) { body_.assign(body.data(), body.size()); }
  // The body, to append to in place.
  std::string& Body() { return body_; }
  std::string_view BodyView() const { return body_; }
  // Closes the connection after this answer.
  void Close() { close_ = true; }
  bool Closing() const { return close_; }

  // The header fields in order (name and value views into the response's own storage).
  template <typename F>
  void ForEachHeader(F&& f) const {
    for (const Slot& s : slots_) {
      f(std::string_view(arena_).substr(s.name, s.name_len),
        std::string_view(arena_).substr(s.value, s.value_len));
    }
  }

 private:
  template <typename Stream>
  friend class Connection;
  void Reset();

  struct Slot {
    uint32_t name;
    uint32_t name_len;
    uint32_t value;
    uint32_t value_len;
  };
  int status_ = 200;
  bool close_ = false;
  std::string arena_;
  std::vector<Slot> slots_;
  std::string body_;
};

class ConnectionBase;

// Completes a deferred answer from any thread, once. Dropping a Responder that has not sent
// sends the response as it stands, so no connection waits for ever.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<ConnectionBase> c) : conn_(std::move(c)) {}
  Responder(Responder&&) = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Sends the response: the connection's own thread writes it and goes on with the next
  // request. After this the Exchange must not be touched.
  void Send();

 private:
  std::shared_ptr<ConnectionBase> conn_;
};

// One request and its answer. A handler that returns without calling Defer has answered; one
// that called Defer answers through the Responder later, and until then the request and the
// response stay valid (and belong to whoever holds the Responder).
class Exchange {
 public:
  const Request& Req() const { return req_; }
  Response& Res() { return res_; }
  Responder Defer();
  bool Deferred() const { return deferred_; }
  // For a deferred answer: `f` runs once, on the connection's thread, when the client closes the
  // connection (or it fails, or the server stops) before the answer is sent, so that the work
  // done for the answer can stop. Set it in the handler, before it returns.
  void OnClientGone(std::function<void()> f) { gone_ = std::move(f); }
  // When a deferred answer is due: the write time-out after the request was complete. Work done
  // for the answer (plugin calls) ends by then.
  std::chrono::steady_clock::time_point AnswerDeadline() const { return answerDeadline_; }

 private:
  template <typename Stream>
  friend class Connection;
  explicit Exchange(ConnectionBase& c) : conn_(c) {}
  ConnectionBase& conn_;
  Request req_;
  Response res_;
  bool deferred_ = false;
  std::function<void()> gone_;
  std::chrono::steady_clock::time_point answerDeadline_{};
};

using Handler = std::function<void(Exchange&)>;

// The server's log of failed connections (TLS handshakes, reads); nothing is logged without one.
// A TLS connection that closed before sending a byte (a load balancer's TCP check) is reported
// as "TLS handshake error: " + kClosedBeforeHandshake with the code ErrorCode::kCancelled.
using ErrorLog = std::function<void(const Error& err, std::string_view peer)>;
inline constexpr std::string_view kClosedBeforeHandshake = "connection closed before any byte";

struct Options {
  // "host:port", "[v6]:port" or ":port" (every address, IPv6 and IPv4). "localhost" listens on
  // 127.0.0.1.
  std::string address;
  Handler handler;
  // The value of the "Server" header of every answer (the program names itself); no header
  // when empty.
  std::string server_name;
  // At most this many connections at once; further ones get 503 and are closed.
  int64_t concurrency = 262144;
  std::size_t body_limit = 1 << 20;
  std::size_t header_limit = 16 << 10;
  // A request, head and body, must arrive within the read time-out from its first byte, however
  // its bytes are spread (a client that drips a byte at a time holds no connection for longer).
  std::chrono::seconds read_timeout{30};
  // An answer must be written within the write time-out.
  std::chrono::seconds write_timeout{30};
  // A connection waits this long for its next request (its first, on a new connection) to
  // begin, from the end of the previous answer.
  std::chrono::seconds idle_timeout{60};
  // With a context, every connection starts with a TLS handshake; its TLS state is made once
  // the client's hello is whole (the bytes before it are held as they come).
  std::shared_ptr<boost::asio::ssl::context> tls;
  ErrorLog error_log;
  // Called once when accepting fails for good (not for the passing errors that are retried).
  std::function<void(const Error&)> on_fatal;
};

// Counters of one server, read for statistics and tests.
struct ServerStats {
  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};  // over the connection limit
  std::atomic<uint64_t> accept_retries{0};
};

struct ServerState;

class Server {
 public:
  // Binds and listens on every loop (one SO_REUSEPORT socket each). Errors name the address:
  // "listen tcp 127.0.0.1:80: bind: Address already in use".
  static Result<std::unique_ptr<Server>> Listen(Options options, Loops& loops);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting on every loop.
  void Serve();
  // Closes the listening sockets and every connection, and waits until the loops let go of
  // them. Idempotent.
  void Stop();
  // Serves a connected stream socket (the server owns the descriptor from here) on its first
  // loop as if it had accepted it: the request reading without a listener, as the fuzz target
  // drives it over a socketpair.
  void Adopt(int fd);

  uint16_t Port() const;
  const ServerStats& Stats() const;

 private:
  Server(std::shared_ptr<ServerState> s) : state_(std::move(s)) {}
  std::shared_ptr<ServerState> state_;
};

// Splits "host:port" as listeners take it; "localhost" is 127.0.0.1 and an empty host every
// address. Errors name the address.
Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(std::string_view address);

// The reason a TLS handshake was refused, kept on the connection by whoever refused it (the
// certificate choice), so that the server's error log names it rather than OpenSSL's alert.
void SetHandshakeFailure(SSL* ssl, const char* reason);  // `reason` must be static text
const char* HandshakeFailure(const SSL* ssl);

// A host with an optional port, as a Host field or an absolute-form target names it (RFC 3986
// authority without user information): a bracketed IPv6 literal or a name of URI host
// characters (letters, digits, "-._~", "%" escapes and "!$&'()*+,;="), then optionally ":" and
// a port of at most five digits up to 65535 (an empty port is allowed). An empty text is valid.
bool ValidAuthority(std::string_view authority);

// The address without an IPv4-mapped IPv6 form (::ffff:a.b.c.d becomes a.b.c.d).
boost::asio::ip::address Unmapped(const boost::asio::ip::address& a);

}  // namespace helmix::httpserver
