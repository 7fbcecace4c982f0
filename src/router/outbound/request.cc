#include "src/router/outbound/request.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <future>

#include "pkg/helpers/patterns.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/outbound/clientcache.h"
#include "src/router/outbound/resolver.h"

namespace helmix::reqrouter {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Interim (1xx) answers skipped before the final one; a node sending more is broken.
constexpr int kMaxInterimAnswers = 5;

// Error texts of the system's own: lower case, no local addresses or timings, so one cause
// always reads the same.
std::string ErrText(const boost::system::error_code& ec) { return LowerInitialASCII(ec.message()); }

std::string AddrPort(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) {
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  }
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

class Outbound::Flight {
 public:
  explicit Flight(Outbound& out) : out_(out) {}
  ~Flight() {
    if (entered_) {
      out_.Leave(this);
    }
  }
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;

  // See Outbound::Enter; once per flight.
  bool Enter(std::weak_ptr<detail::Attempt> a) {
    entered_ = true;
    return out_.Enter(this, std::move(a));
  }

 private:
  Outbound& out_;
  bool entered_ = false;
};

namespace detail {

// One request: resolve, connect (addresses in order), TLS handshake, write, read, under one
// deadline. Lives on one io_context; every step runs there, so no step needs a lock.
class Attempt : public std::enable_shared_from_this<Attempt> {
 public:
  Attempt(Outbound& out, asio::io_context& ioc, std::shared_ptr<CachedClient> client,
          std::string wire, bool head, std::chrono::nanoseconds timeout, HTTPCallback cb)
      : flight_(out),
        out_(out),
        ioc_(ioc),
        client_(std::move(client)),
        wire_(std::move(wire)),
        timeout_(timeout),
        cb_(std::move(cb)),
        deadline_(ioc),
        start_(std::chrono::steady_clock::now()),
        head_(head) {
    ResetParser();
  }

  // Counts the attempt in flight on its Outbound until it goes; false: the Outbound is going.
  bool Enter() { return flight_.Enter(weak_from_this()); }

  void Run() {
    if (finished_) {
      return;  // cancelled before it ran
    }
    deadlineAt_ = start_ + timeout_;
    ArmDeadline();
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(client_->dialHost, ec);
    if (!ec) {
      OnResolved(std::vector<asio::ip::address>{literal});
      return;
    }
    out_.Names().Resolve(ioc_, client_->dialHost,
                         [self = shared_from_this()](Result<std::vector<asio::ip::address>> r) {
                           self->OnResolved(std::move(r));
                         });
  }

  void Cancel() {
    asio::post(ioc_, [self = shared_from_this()] { self->Fail(CancelledError("canceled"), 0); });
  }

 private:
  tcp::socket& Sock() { return tls_ ? tls_->next_layer() : *plain_; }

  void ArmDeadline() {
    deadline_.expires_at(deadlineAt_);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) {
        return;
      }
      self->Fail(Error("timeout"), self->status_);
    });
  }

  void OnResolved(Result<std::vector<asio::ip::address>> r) {
    if (finished_) {
      return;
    }
    if (!r.ok()) {
      Fail(Error(Sprintf("dial tcp %s", client_->dialHost + ":" + client_->dialPort), r.error()),
           0);
      return;
    }
    uint16_t port = static_cast<uint16_t>(std::stoi(client_->dialPort));
    for (const auto& a : *r) {
      targets_.emplace_back(a, port);
    }
    if (client_->tls) {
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
      Fail(firstDialError_.value_or(Error("dial tcp: no addresses")), 0);
      return;
    }
    tcp::endpoint ep = targets_[next_++];
    boost::system::error_code ignored;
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
    asio::ip::make_address(client_->serverName, ec);
    if (ec && !client_->serverName.empty()) {
      SSL_set_tlsext_host_name(s, client_->serverName.c_str());
    }
    if (client_->verify) {
      tls_->set_verify_callback(ssl::host_name_verification(client_->serverName));
    }
    // Resume the session of an earlier connection to this node: a full handshake per attempt
    // costs far more than the exchange itself.
    if (SSL_SESSION* saved = client_->TakeSession()) {
      SSL_set_session(s, saved);
      SSL_SESSION_free(saved);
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
                            bool reused = SSL_session_reused(self->tls_->native_handle()) == 1;
                            (reused ? self->out_.tlsResumed : self->out_.tlsFullHandshakes)
                                .fetch_add(1, std::memory_order_relaxed);
                            self->Write();
                          });
  }

  void Write() {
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
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    if (head_) {
      parser_->skip(true);
    }
  }

  void Read() {
    // The client's read time-out (that of the request that made it) bounds the answer.
    if (client_->readTimeout > std::chrono::nanoseconds::zero()) {
      auto read_by = std::chrono::steady_clock::now() + client_->readTimeout;
      if (read_by < deadlineAt_) {
        deadlineAt_ = read_by;
        ArmDeadline();
      }
    }
    ReadAnswer();
  }

  void ReadAnswer() {
    auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (self->finished_) {
        return;
      }
      if (self->parser_->is_header_done()) {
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
      if (st >= 100 && st < 200 && st != 101) {
        // An interim answer (100 Continue, 103 Early Hints): the final one follows.
        if (++self->interim_ > kMaxInterimAnswers) {
          self->Fail(Error("read", Error("too many 1xx informational responses")), 0);
          return;
        }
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

  std::chrono::microseconds Elapsed() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start_);
  }

  void Close() {
    boost::system::error_code ignored;
    deadline_.cancel();
    if (tls_ || plain_) {
      Sock().close(ignored);
    }
  }

  void Fail(Error e, int status) {
    if (finished_) {
      return;
    }
    finished_ = true;
    Close();
    HTTPResult r;
    r.status = status;
    r.error = std::move(e);
    r.duration = Elapsed();
    Deliver(std::move(r));
  }

  void Succeed() {
    finished_ = true;
    if (tls_) {
      // The answer is whole, so the connection ends cleanly even without close_notify (the
      // server asked for nothing more): marked so, OpenSSL keeps its session resumable. Taken
      // after the answer, so that a TLS 1.3 ticket sent after the handshake is in it.
      SSL* s = tls_->native_handle();
      SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      client_->KeepSession(SSL_get0_session(s));
    }
    Close();
    auto& res = parser_->get();
    HTTPResult r;
    r.status = res.result_int();
    auto ct = res.find(http::field::content_type);
    r.contentType = ct == res.end() || ct->value().empty() ? "text/plain; charset=utf-8"
                                                           : std::string(ct->value());
    r.body = std::move(res.body());
    auto ce = res.find(http::field::content_encoding);
    if (ce != res.end() && ce->value() == "gzip") {
      auto inflated = Ungzip(r.body);
      if (!inflated.ok()) {
        log::Warning("request ungzipping failed: %v", inflated.error());
        r.body.clear();
        r.error = inflated.error();
        r.duration = Elapsed();
        onError_ = nullptr;  // logged above in its own words
        Deliver(std::move(r));
        return;
      }
      r.body = std::move(*inflated);
    }
    r.duration = Elapsed();
    Deliver(std::move(r));
  }

  void Deliver(HTTPResult r) {
    HTTPCallback cb = std::move(cb_);
    cb_ = nullptr;
    if (r.error && !IsCancelled(*r.error) && onError_) {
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
  // Declared first, so that it goes last: the Outbound waits for it.
  Outbound::Flight flight_;
  Outbound& out_;
  asio::io_context& ioc_;
  std::shared_ptr<CachedClient> client_;
  std::string wire_;
  std::chrono::nanoseconds timeout_;
  HTTPCallback cb_;
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadlineAt_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  std::vector<tcp::endpoint> targets_;
  std::size_t next_ = 0;
  std::optional<Error> firstDialError_;
  boost::beast::flat_buffer buf_;
  bool head_;
  std::optional<http::response_parser<http::string_body>> parser_;
  int interim_ = 0;
  int status_ = 0;
  bool finished_ = false;
};

}  // namespace detail

void RequestHandle::Cancel() {
  if (auto a = attempt_.lock()) {
    a->Cancel();
  }
}

RequestHandle Outbound::DoAsync(asio::io_context& ioc, HTTPRequest req, HTTPCallback done) {
  log::Debug("doRequest Method: %s Host: %s URL: %s", req.method, req.host, req.url);
  auto fail = [&](const Error& e) {
    log::Warning("request %s %s %s failed: %v", req.host, req.method, req.url, e);
    HTTPResult r;
    r.error = e;
    // In flight until its callback has returned (or its handler was dropped with its context).
    auto flight = std::make_shared<Flight>(*this);
    flight->Enter({});
    asio::post(ioc, [done = std::move(done), r = std::move(r), flight]() mutable {
      done(std::move(r));
      done = nullptr;
      flight.reset();
    });
    return RequestHandle();
  };

  // The header lines: the two fixed ones, then the configured ones, each replacing an earlier
  // one of exactly the same name. A "Host" entry in any case is the Host override.
  std::string host_header = req.host;
  std::vector<std::pair<std::string, std::string>> lines;
  lines.emplace_back("User-Agent", RouterServerName());
  lines.emplace_back("Connection", "close");
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      log::Warning("request header %q dropped: invalid name or value", name);
      continue;
    }
    if (EqualFoldASCII(name, "Host")) {
      host_header = value;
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
  if (!ValidHeaderValue(host_header)) {
    log::Warning("request header %q dropped: invalid name or value", std::string("Host"));
    host_header.clear();
  }

  auto parsed = ParseURL(req.url);
  if (!parsed.ok()) {
    return fail(parsed.error());
  }
  const ParsedURL& u = *parsed;
  if (host_header.empty()) {
    host_header = u.host;
  }

  std::string key = u.scheme + ":" + u.host + (req.tlsCheck ? ":1" : ":0");
  auto client = clients_->Find(key);
  if (!client) {
    auto made = MakeClient(key, u, req.tlsCheck, req.timeout);
    made->lastUsed.store(UnixNow(), std::memory_order_relaxed);
    client = clients_->InsertIfAbsent(std::move(made));
  }
  client->lastUsed.store(UnixNow(), std::memory_order_relaxed);

  if (req.timeout <= std::chrono::nanoseconds::zero()) {
    return fail(Error("timeout"));
  }

  std::string wire;
  wire.reserve(256);
  wire.append(req.method).append(" ").append(u.target).append(" HTTP/1.1\r\n");
  wire.append("Host: ").append(host_header).append("\r\n");
  bool has_length = false;
  for (const auto& [name, value] : lines) {
    wire.append(name).append(": ").append(value).append("\r\n");
    has_length = has_length || EqualFoldASCII(name, "Content-Length");
  }
  if (!has_length && req.method != "GET" && req.method != "HEAD") {
    wire.append("Content-Length: 0\r\n");
  }
  wire.append("\r\n");

  auto attempt =
      std::make_shared<detail::Attempt>(*this, ioc, std::move(client), std::move(wire),
                                        req.method == "HEAD", req.timeout, std::move(done));
  attempt->onError_ = [host = req.host, method = req.method, url = req.url](const Error& e) {
    log::Warning("request %s %s %s failed: %v", host, method, url, e);
  };
  // Errors of the answer's inflation are logged by the attempt itself.
  RequestHandle handle{attempt};
  if (!attempt->Enter()) {
    attempt->Cancel();  // the Outbound is going
    return handle;
  }
  asio::post(ioc, [attempt] { attempt->Run(); });
  return handle;
}

HTTPResult Outbound::Do(bool tls_check, const std::string& method, const std::string& host,
                        const std::string& url, std::chrono::nanoseconds timeout,
                        const HeaderList& headers) {
  std::promise<HTTPResult> p;
  auto f = p.get_future();
  HTTPRequest req{tls_check, method, host, url, timeout, headers};
  DoAsync(io_.Next(), std::move(req), [&p](HTTPResult r) { p.set_value(std::move(r)); });
  return f.get();
}

Outbound::Outbound(IoPool& io)
    : io_(io), clients_(std::make_unique<ClientCache>()), resolver_(std::make_unique<Resolver>()) {
  clients_->StartReaper(io_.Next());
}

Outbound::~Outbound() {
  std::vector<std::shared_ptr<detail::Attempt>> live;
  {
    MutexLock l(flightMu_);
    closing_ = true;
    for (const auto& [f, a] : flights_) {
      if (auto p = a.lock()) {
        live.push_back(std::move(p));
      }
    }
  }
  // Each ends on its own context: its callback runs with "canceled".
  for (const auto& a : live) {
    a->Cancel();
  }
  live.clear();
  MutexLock l(flightMu_);
  while (!flights_.empty()) {
    flightsDone_.Wait(flightMu_);
  }
}

bool Outbound::Enter(const Flight* f, std::weak_ptr<detail::Attempt> a) {
  MutexLock l(flightMu_);
  flights_.emplace(f, std::move(a));
  return !closing_;
}

void Outbound::Leave(const Flight* f) {
  MutexLock l(flightMu_);
  flights_.erase(f);
  if (flights_.empty()) {
    // Under the lock: the destructor may free the Outbound as soon as it has it again.
    flightsDone_.SignalAll();
  }
}

Outbound& SharedOutbound() {
  // Lives for the whole process, like the pool it runs on: requests may still end at exit.
  static Outbound* out = new Outbound(SharedIoPool());
  return *out;
}

RequestHandle DoRequestAsync(asio::io_context& ioc, HTTPRequest req, HTTPCallback done) {
  return SharedOutbound().DoAsync(ioc, std::move(req), std::move(done));
}

HTTPResult DoRequest(bool tls_check, const std::string& method, const std::string& host,
                     const std::string& url, std::chrono::nanoseconds timeout,
                     const HeaderList& headers) {
  return SharedOutbound().Do(tls_check, method, host, url, timeout, headers);
}

}  // namespace helmix::reqrouter
