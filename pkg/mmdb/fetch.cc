/*
 * Implements a blocking HTTP/1.1 client on Boost.Beast: a URL parser, a Conn that runs each
 * resolve, connect, TLS handshake, write and read step on its own io_context, and a Fetch loop
 * that follows redirects. Fetch computes one deadline and gives it to the fresh Conn it builds for
 * each hop, so every redirect draws on the same time budget. Get hands the final Conn out as a
 * Download whose Read streams the body through a buffer_body parser; HeadRequest keeps only its
 * ResponseHead. ParseHTTPDate turns a Last-Modified value into Unix seconds.
 */
#include "pkg/mmdb/fetch.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::mmdb {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

// Counted in responses: when the tenth redirect response in a row arrives (hop 9), Fetch fails, so
// at most nine Location hops are taken.
constexpr int kMaxRedirects = 10;

// Filled by ParseURL; port is always set, defaulted from the scheme when absent.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, "/" at least
};

bool ParseScheme(std::string_view s, std::string* scheme, std::string_view* rest) {
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return false;
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) {
      return false;
    }
  }
  *scheme = ToLowerASCII(s.substr(0, colon));
  *rest = s.substr(colon + 3);
  return true;
}

bool ParseURL(std::string_view s, URL* u) {
  std::string_view rest;
  if (!ParseScheme(s, &u->scheme, &rest)) {
    return false;
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        return false;
      }
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return false;
  }
  u->host.assign(host);
  // Any scheme but https defaults to 80; Open refuses schemes other than http and https.
  u->port = port.empty() ? (u->scheme == "https" ? "443" : "80") : std::string(port);
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) {
    tail = tail.substr(0, hash);
  }
  // "?q" becomes "/?q", and an empty tail becomes "/".
  u->target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return true;
}

// A step's failure; one that ran out of the deadline carries kDeadlineExceeded.
Error StepError(std::string text, error_code ec) {
  return ec == asio::error::timed_out ? Error(ErrorCode::kDeadlineExceeded, std::move(text))
                                      : Error(std::move(text));
}

// One request on one connection, every step run on the caller's thread under the deadline.
class Conn : public Download {
 public:
  // The deadline is absolute and shared by every Run of this connection, so Open and all later
  // Reads spend one budget.
  Conn(URL u, Steady::time_point deadline, uint64_t max_bytes)
      : url_(std::move(u)), deadline_(deadline), maxBytes_(max_bytes) {}

  // Steps run in order and each failure returns at once, leaving this Conn unusable. The TLS
  // stream is built only after the TCP connect succeeds.
  Status Open(http::verb method) {
    if (url_.scheme != "http" && url_.scheme != "https") {
      return Error(Sprintf("unsupported protocol scheme %q", url_.scheme));
    }
    tcp::resolver::results_type endpoints;
    error_code ec = Run([&](auto done) {
      resolver_.async_resolve(url_.host, url_.port,
                              [&, done](error_code e, tcp::resolver::results_type r) {
                                endpoints = std::move(r);
                                done(e);
                              });
    });
    if (ec) {
      return StepError(Sprintf("dial tcp %s:%s: %s", url_.host, url_.port, ec.message()), ec);
    }
    ec = Run([&](auto done) {
      asio::async_connect(tcp_.socket(), endpoints,
                          [done](error_code e, const tcp::endpoint&) { done(e); });
    });
    if (ec) {
      return StepError(Sprintf("dial tcp %s:%s: %s", url_.host, url_.port, ec.message()), ec);
    }
    if (url_.scheme == "https") {
      // TLS 1.2 or later only; the peer must chain to the default trust paths and match url_.host,
      // and SNI is sent with the same name.
      tlsContext_.emplace(ssl::context::tls_client);
      tlsContext_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1);
      tlsContext_->set_default_verify_paths(ec);
      tlsContext_->set_verify_mode(ssl::verify_peer);
      // The TLS stream holds tcp_'s socket by reference; tcp_ is declared earlier, so it is
      // destroyed after tls_.
      tls_.emplace(tcp_.socket(), *tlsContext_);
      tls_->set_verify_callback(ssl::host_name_verification(url_.host));
      SSL_set_tlsext_host_name(tls_->native_handle(), url_.host.c_str());
      ec = Run([&](auto done) { tls_->async_handshake(ssl::stream_base::client, done); });
      if (ec) {
        return StepError(Sprintf("tls: %s", ec.message()), ec);
      }
    }
    // 11 is HTTP/1.1.
    http::request<http::empty_body> req(method, url_.target, 11);
    // IPv6 hosts are bracketed again, and the port is added only when it is not the scheme's
    // default: https on 8443 gives "host:8443".
    std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    if (!((url_.scheme == "http" && url_.port == "80") ||
          (url_.scheme == "https" && url_.port == "443"))) {
      host += ":" + url_.port;
    }
    req.set(http::field::host, host);
    req.set(http::field::user_agent, "helmix-mmdb");
    // One request per connection; redirects open a new Conn.
    req.set(http::field::connection, "close");
    // A body over maxBytes_ fails the body read in the parser.
    parser_.body_limit(maxBytes_);
    if (method == http::verb::head) {
      // A HEAD response carries no body, so the parser must not wait for one after the header.
      parser_.skip(true);
    }
    ec = Run([&](auto done) {
      WithStream(
          [&](auto& s) { http::async_write(s, req, [done](error_code e, size_t) { done(e); }); });
    });
    if (ec) {
      return StepError(Sprintf("write: %s", ec.message()), ec);
    }
    ec = Run([&](auto done) {
      WithStream([&](auto& s) {
        http::async_read_header(s, buffer_, parser_, [done](error_code e, size_t) { done(e); });
      });
    });
    if (ec) {
      return StepError(Sprintf("read response: %s", ec.message()), ec);
    }
    const auto& msg = parser_.get();
    head_.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) {
      if (beast::iequals(f.name_string(), "last-modified")) {
        head_.lastModified.emplace_back(f.value());
      }
    }
    return OkStatus();
  }

  // Empty string when the header is absent, which Fetch relies on for Location.
  std::string Header(http::field f) const { return std::string(parser_.get()[f]); }
  bool Done() const { return parser_.is_done(); }
  const ResponseHead& Head() const override { return head_; }

  // Points the parser's buffer_body at the caller's buffer; async_read fills it until it is full
  // (need_buffer) or the message ends, and the bytes read are len minus what stays unfilled. A
  // pass that only consumed framing yields 0 without ending, so the loop reads again rather than
  // signalling end of body.
  Result<size_t> Read(char* buf, size_t len) override {
    if (parser_.is_done() || len == 0) {
      return size_t{0};
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = buf;
      body.size = len;
      error_code ec = Run([&](auto done) {
        WithStream([&](auto& s) {
          http::async_read(s, buffer_, parser_, [done](error_code e, size_t) { done(e); });
        });
      });
      // The caller's buffer is full; that is a normal stop, not a failure.
      if (ec == http::error::need_buffer) {
        ec = {};
      }
      if (ec) {
        return StepError(Sprintf("read body: %s", ec.message()), ec);
      }
      size_t n = len - parser_.get().body().size;
      if (n > 0 || parser_.is_done()) {
        return n;
      }
    }
  }

 private:
  // The generic lambda is instantiated for both stream types, so each call site serves TLS and
  // plain TCP alike.
  template <typename F>
  void WithStream(F&& f) {
    if (tls_) {
      f(*tls_);
    } else {
      f(tcp_);
    }
  }

  // Starts one operation through `start(done)` and runs the context until it completes or
  // the deadline passes; a missed deadline closes the connection and gives a time-out.
  template <typename Start>
  error_code Run(Start&& start) {
    // The handler only runs inside run_for, so a deadline already past counts as a time-out.
    // restart is needed because run_for leaves the context stopped. After a time-out the resolver
    // is cancelled and the socket closed, and the context is run dry so no handler touches this
    // frame's locals after return.
    std::optional<error_code> result;
    auto done = [&result](error_code ec) { result = ec; };
    start(done);
    ioc_.restart();
    auto now = Steady::now();
    if (now < deadline_) {
      ioc_.run_for(deadline_ - now);
    }
    if (!result) {
      resolver_.cancel();
      error_code ignored;
      tcp_.socket().close(ignored);
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    return *result;
  }

  URL url_;
  Steady::time_point deadline_;
  uint64_t maxBytes_;
  asio::io_context ioc_;
  tcp::resolver resolver_{ioc_};
  beast::tcp_stream tcp_{ioc_};
  std::optional<ssl::context> tlsContext_;
  std::optional<ssl::stream<tcp::socket&>> tls_;
  // Holds bytes read past the header, which later Reads consume before the socket.
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  ResponseHead head_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `location` against the URL it came from: absolute, scheme-relative or path-absolute.
std::string ResolveLocation(const URL& base, const std::string& location) {
  std::string scheme;
  std::string_view rest;
  if (ParseScheme(location, &scheme, &rest)) {
    return location;
  }
  std::string authority =
      base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  authority += ":" + base.port;
  if (location.rfind("//", 0) == 0) {
    return base.scheme + ":" + location;
  }
  if (!location.empty() && location[0] == '/') {
    return base.scheme + "://" + authority + location;
  }
  std::string dir = base.target.substr(0, base.target.rfind('/') + 1);
  return base.scheme + "://" + authority + dir + location;
}

// The same method is used on every hop, 303 included. Each hop's Conn is destroyed at the end of
// its loop pass, closing its connection.
Result<std::unique_ptr<Conn>> Fetch(const std::string& url, http::verb method,
                                    std::chrono::nanoseconds timeout, uint64_t max_bytes) {
  auto deadline = Steady::now() + timeout;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    URL u;
    if (!ParseURL(current, &u)) {
      return Error(Sprintf("invalid URL %q", current));
    }
    auto conn = std::make_unique<Conn>(u, deadline, max_bytes);
    if (Status st = conn->Open(method); !st.ok()) {
      return st.error();
    }
    int status = conn->Head().status;
    if (IsRedirect(status)) {
      std::string location = conn->Header(http::field::location);
      if (location.empty()) {
        return Error(Sprintf("unexpected status %d without a Location", status));
      }
      if (hop + 1 >= kMaxRedirects) {
        return Error("stopped after 10 redirects");
      }
      current = ResolveLocation(u, location);
      continue;
    }
    if (status < 200 || status > 299) {
      return Error(Sprintf("unexpected status %d", status));
    }
    return conn;
  }
}

}  // namespace

// True for any URL with a scheme and a host, even one Open would refuse, such as ftp.
bool IsRemoteURL(std::string_view source) {
  URL u;
  return ParseURL(source, &u);
}

Result<std::unique_ptr<Download>> Get(const std::string& url, std::chrono::nanoseconds timeout,
                                      uint64_t max_bytes) {
  auto conn = Fetch(url, http::verb::get, timeout, max_bytes);
  if (!conn.ok()) {
    return conn.error();
  }
  return std::unique_ptr<Download>(std::move(conn).value());
}

Result<ResponseHead> HeadRequest(const std::string& url, std::chrono::nanoseconds timeout) {
  // A cap of 0 is harmless here: HEAD makes the parser skip the body.
  auto conn = Fetch(url, http::verb::head, timeout, 0);
  if (!conn.ok()) {
    return conn.error();
  }
  return (*conn)->Head();
}

// Each layout must consume the whole text; timegm reads the fields as UTC. For the two-digit year,
// strptime's %y puts 69–99 in the 1900s and 00–68 in the 2000s.
Result<int64_t> ParseHTTPDate(std::string_view text) {
  // The three layouts in strptime's terms; each must consume the whole text.
  static constexpr std::array<const char*, 3> kLayouts = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  // strptime needs a NUL-terminated string, which a string_view does not guarantee.
  std::string s(text);
  for (const char* layout : kLayouts) {
    // Zeroed again for each layout, so fields from a failed attempt do not carry into the next
    // one.
    struct tm tm {};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end != nullptr && *end == '\0') {
      return static_cast<int64_t>(timegm(&tm));
    }
  }
  return Error(Sprintf("parsing time %q: not an HTTP date", text));
}

}  // namespace helmix::mmdb
