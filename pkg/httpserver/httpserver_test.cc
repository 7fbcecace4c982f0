#include "pkg/httpserver/httpserver.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "tests/testing/fake_cache_node.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HELMIX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HELMIX_SANITIZER_ALLOCATOR 1
#endif
#endif
#if HELMIX_SANITIZER_ALLOCATOR
// The sanitizer runtime's count of the bytes it has handed out (clang's
// <sanitizer/allocator_interface.h>; g++ ships no such header, but its runtimes have the call).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // NOLINT: the runtime's name
#endif

namespace helmix::httpserver {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A blocking client on loopback.
class Client {
 public:
  explicit Client(uint16_t port, const char* host = "127.0.0.1") : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address(host), port));
  }
  void Send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }
  // Reads one response (a HEAD answer when `head`).
  http::response<http::string_body> Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    p.body_limit(1 << 24);
    http::read(sock_, buf_, p);
    return p.release();
  }
  // Everything until the server closes.
  std::string ReadAll() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    boost::system::error_code ec;
    char tmp[4096];
    for (;;) {
      std::size_t n = sock_.read_some(asio::buffer(tmp), ec);
      if (ec) {
        break;
      }
      out.append(tmp, n);
    }
    return out;
  }
  // True when the server closed the connection (EOF, or a reset).
  bool Closed() {
    char c;
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& Socket() { return sock_; }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// Answers with the request as text: method, target, version, peer, local port, a few headers
// and the body.
void Echo(Exchange& ex) {
  const Request& r = ex.Req();
  std::string& b = ex.Res().Body();
  b.append(r.Method()).append(" ").append(r.Target());
  b.append(" v").append(std::to_string(r.Version()));
  b.append(" peer=").append(r.PeerAddress().to_string());
  b.append(" local=").append(std::to_string(r.LocalPort()));
  b.append(" host=").append(r.Header("HOST").value_or("-"));
  b.append(" x=").append(r.Header("x-test").value_or("-"));
  b.append(" body=").append(r.Body());
  ex.Res().SetHeader("Content-Type", "text/plain");
}

// The server name the fixture's servers carry.
constexpr std::string_view kServerName = "httpserver-test/1.0";

// A server context with a self-signed certificate for "localhost".
std::shared_ptr<asio::ssl::context> ServerTLS() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  testing::TestCert cert = testing::MakeSelfSignedCert();
  ctx->use_certificate_chain(asio::buffer(cert.certPEM));
  ctx->use_private_key(asio::buffer(cert.keyPEM), asio::ssl::context::pem);
  return ctx;
}

struct Fixture : ::testing::Test {
  Loops loops{2};
  std::unique_ptr<Server> server;

  void Start(Options o, bool named = true) {
    if (o.address.empty()) {
      o.address = "127.0.0.1:0";
    }
    if (named) {
      o.server_name = std::string(kServerName);
    }
    if (!o.handler) {
      o.handler = Echo;
    }
    auto s = Server::Listen(std::move(o), loops);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = std::move(s.value());
    server->Serve();
  }
  void TearDown() override {
    if (server) {
      server->Stop();
    }
  }
};

TEST_F(Fixture, AnswersWithTheRequestAsSeen) {
  Start({});
  Client c(server->Port());
  c.Send(
      "POST /a/b?c=1 HTTP/1.1\r\nHost: Example.COM:8090\r\nX-Test: one\r\nx-test: two\r\n"
      "Content-Length: 5\r\n\r\nhello");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "POST /a/b?c=1 v11 peer=127.0.0.1 local=" + std::to_string(server->Port()) +
                            " host=Example.COM:8090 x=one body=hello");
  EXPECT_EQ(res[http::field::server], kServerName);
  EXPECT_EQ(res[http::field::content_type], "text/plain");
  EXPECT_FALSE(res[http::field::date].empty());
  EXPECT_TRUE(res.keep_alive());
}

TEST_F(Fixture, AnswersWithoutAServerNameCarryNoServerHeader) {
  Start({}, false);
  Client c(server->Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.count(http::field::server), 0u);
}

TEST_F(Fixture, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  Start({});
  Client c(server->Port());
  c.Send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.Read().body().substr(0, 6), "GET /1");
  // Three requests in one write, one of them with a chunked body.
  c.Send(
      "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n"
      "POST /3 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /4 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read().body().substr(0, 6), "GET /2");
  auto third = c.Read();
  EXPECT_NE(third.body().find("POST /3"), std::string::npos);
  EXPECT_NE(third.body().find("body=abc"), std::string::npos);
  auto fourth = c.Read();
  EXPECT_EQ(fourth.body().substr(0, 6), "GET /4");
  EXPECT_EQ(fourth[http::field::connection], "close");
  EXPECT_TRUE(c.Closed());
}

TEST_F(Fixture, HTTP10ClosesUnlessKeepAliveIsAsked) {
  Start({});
  {
    Client c(server->Port());
    c.Send("GET / HTTP/1.0\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.body().substr(0, 10), "GET / v10 ");
    EXPECT_TRUE(c.Closed());
  }
  Client c(server->Port());
  c.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res[http::field::connection], "keep-alive");
  c.Send("GET /again HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.Read().body().substr(0, 10), "GET /again");
}

TEST_F(Fixture, HeadAnswersWithoutBody) {
  Start({});
  Client c(server->Port());
  c.Send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\nGET /y HTTP/1.1\r\nHost: a\r\n\r\n");
  auto head = c.Read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_NE(head[http::field::content_length], "0");
  EXPECT_TRUE(head.body().empty());
  // The next answer starts right after the head: nothing of a body was sent.
  EXPECT_EQ(c.Read().body().substr(0, 6), "GET /y");
}

TEST_F(Fixture, MalformedRequestsGet400AndClose) {
  Start({});
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "G\x01T / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nBad\x7fName: x\r\n\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    Client c(server->Port());
    c.Send(raw);
    std::string all = c.ReadAll();
    EXPECT_EQ(all.substr(0, 24), "HTTP/1.1 400 Bad Request");
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  }
  // A header block past the limit.
  Client c(server->Port());
  c.Send("GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.ReadAll().substr(0, 12), "HTTP/1.1 400");
}

// What the server made of raw request bytes on a plain or TLS connection: the status code of
// each answer in order, then "closed" when the server closed the connection within 10 s of the
// last byte it sent, else "open".
template <typename Stream>
std::string Outcome(asio::io_context& io, Stream& s, std::string_view raw) {
  asio::write(s, asio::buffer(raw));
  std::string got;
  char buf[4096];
  bool open = false;
  for (bool closed = false; !closed;) {
    bool read = false;
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      read = true;
      got.append(buf, n);
      closed = ec.failed();
    });
    io.restart();
    io.run_for(std::chrono::seconds(10));
    if (!read) {
      open = true;
      s.lowest_layer().cancel();
      io.restart();
      io.run();
      break;
    }
  }
  std::string out;
  for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
    out += got.substr(at + 9, 3) + " ";
  }
  return out + (open ? "open" : "closed");
}

// Request framing (RFC 9112 section 6): a Transfer-Encoding whose final coding is not chunked,
// one next to a Content-Length, and chunked framing with bare LF line ends are refused with 400
// and the connection closes at once, so nothing after them is read as a request; over TLS
// alike.
TEST_F(Fixture, FramingThatCannotBeTrustedGets400AndCloses) {
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\n";
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string last = "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      // Served, and the connection goes on.
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + last, "200 200 closed"},
      {head + "Transfer-Encoding: CHUNKED\r\n\r\n0\r\n\r\n" + last, "200 200 closed"},
      // A final coding other than chunked.
      {head + "Transfer-Encoding: xchunked\r\n\r\n" + next, "400 closed"},
      {head + "Transfer-Encoding: identity\r\n\r\n" + next, "400 closed"},
      {head + "Transfer-Encoding: chunked, identity\r\n\r\n" + next, "400 closed"},
      {head + "Transfer-Encoding: gzip\r\n\r\n" + next, "400 closed"},
      {head + "Transfer-Encoding: \r\n\r\n" + next, "400 closed"},
      // Next to a Content-Length, in either order.
      {head + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello" + next, "400 closed"},
      {head + "Content-Length: 5\r\nTransfer-Encoding: xchunked\r\n\r\nhello" + next, "400 closed"},
      {head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n" + next,
       "400 closed"},
      {head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       "400 closed"},
      // Chunk lines ended by a bare LF.
      {head + "Transfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n", "400 closed"},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\n0\r\n\r\n", "400 closed"},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\n\n", "400 closed"},
      {head + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: t\n\r\n", "400 closed"},
      // A head ended by bare LFs.
      {"GET / HTTP/1.1\nHost: a\n\n", "400 closed"},
  };
  for (bool tls : {false, true}) {
    Options o;
    if (tls) {
      o.tls = ServerTLS();
    }
    Start(std::move(o));
    for (const Case& c : cases) {
      SCOPED_TRACE((tls ? "TLS: " : "plain: ") + c.raw);
      asio::io_context io;
      if (!tls) {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
        EXPECT_EQ(Outcome(io, s, c.raw), c.want);
        continue;
      }
      asio::ssl::context client(asio::ssl::context::tls_client);
      asio::ssl::stream<tcp::socket> s(io, client);
      s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
      s.handshake(asio::ssl::stream_base::client);
      EXPECT_EQ(Outcome(io, s, c.raw), c.want);
    }
    server->Stop();
    server.reset();
  }
}

// The SSL objects alive in the process, counted by the new and free callbacks of an ex_data
// index from its first call on.
std::atomic<int>& LiveSSL() {
  static std::atomic<int> live{0};
  [[maybe_unused]] static const int index = SSL_get_ex_new_index(
      0, nullptr, [](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { live++; }, nullptr,
      [](void*, void*, CRYPTO_EX_DATA*, int, long, void*) { live--; });
  return live;
}

// A TLS connection whose client has sent nothing holds no TLS state (no SSL object, so none of
// its buffers); its hello, after any silence, is answered as on any other connection. A silent
// one is still closed by the read time-out, reported as closed before any byte.
TEST_F(Fixture, SilentTLSConnectionsHoldNoTLSState) {
  std::atomic<int>& live = LiveSSL();
  // The reports outlive the test: Stop closes the connections, and the handlers of the closed
  // ones may still run (and report) after it returns.
  struct Reports {
    std::mutex mu;
    std::vector<std::pair<ErrorCode, std::string>> list;
  };
  auto reports = std::make_shared<Reports>();
  auto tls = [&](std::chrono::seconds read_timeout) {
    Options o;
    o.tls = ServerTLS();
    o.read_timeout = read_timeout;
    o.error_log = [reports](const Error& err, std::string_view) {
      std::lock_guard l(reports->mu);
      reports->list.emplace_back(err.code(), err.Text());
    };
    return o;
  };
  Start(tls(std::chrono::seconds(30)));
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 20; i++) {
    silent.emplace_back(io).connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->Port()));
  }
  for (int i = 0; i < 1000 && server->Stats().active.load() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server->Stats().active.load(), 20);
  EXPECT_EQ(live.load(), 0);
  asio::ssl::context client(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> late(std::move(silent.back()), client);
  late.handshake(asio::ssl::stream_base::client);
  asio::write(late, asio::buffer(std::string_view("GET /late HTTP/1.1\r\nHost: a\r\n\r\n")));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(late, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body().substr(0, 9), "GET /late");
  server->Stop();
  server.reset();

  Start(tls(std::chrono::seconds(1)));
  Client quiet(server->Port());
  EXPECT_TRUE(quiet.Closed());
  server->Stop();
  server.reset();
  // Every report is of a connection that sent no byte: the silent ones and the quiet one.
  std::lock_guard l(reports->mu);
  ASSERT_FALSE(reports->list.empty());
  for (const auto& [code, text] : reports->list) {
    EXPECT_EQ(code, ErrorCode::kCancelled);
    EXPECT_EQ(text, "TLS handshake error: " + std::string(kClosedBeforeHandshake));
  }
}

// A TLS client over memory BIOs: its hello is made up front, so that a test can send it in
// pieces of its own choosing (or framed in records of its own) before the handshake goes on
// over the socket.
class PiecewiseTLSClient {
 public:
  // `from`: the loopback address to connect from.
  PiecewiseTLSClient(uint16_t port, const char* server_name, const char* from = "127.0.0.1")
      : sock_(io_) {
    sock_.open(tcp::v4());
    sock_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    SSL_set_tlsext_host_name(ssl_, server_name);
    SSL_do_handshake(ssl_);
    hello_ = Pending();
  }
  ~PiecewiseTLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  PiecewiseTLSClient(const PiecewiseTLSClient&) = delete;
  PiecewiseTLSClient& operator=(const PiecewiseTLSClient&) = delete;

  // The hello as the client's TLS library wrote it: one record.
  const std::string& Hello() const { return hello_; }
  void SendRaw(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }
  // After all of the hello was sent: the handshake, then `request`; what the server answered
  // up to its close, or the TLS error.
  std::string Finish(std::string_view request) {
    char buf[16384];
    for (int r; (r = SSL_do_handshake(ssl_)) != 1;) {
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
        return "handshake failed";
      }
      SendRaw(Pending());
      if (!Receive(buf, sizeof buf)) {
        return "closed in the handshake";
      }
    }
    SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
    SendRaw(Pending());
    std::string got;
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !Receive(buf, sizeof buf)) {
        return got;
      }
    }
  }

 private:
  std::string Pending() {
    std::string out;
    char buf[4096];
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool Receive(char* buf, std::size_t size) {
    boost::system::error_code ec;
    std::size_t n = sock_.read_some(asio::buffer(buf, size), ec);
    if (ec) {
      return false;
    }
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  asio::io_context io_;
  tcp::socket sock_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  std::string hello_;
};

// A TLS record of type handshake (22) holding `payload`.
std::string HandshakeRecord(std::string_view payload) {
  std::string r = {'\x16', '\x03', '\x01', static_cast<char>(payload.size() >> 8),
                   static_cast<char>(payload.size() & 0xff)};
  return r.append(payload);
}

// Until its hello is whole, a TLS connection holds no TLS state (no SSL object, so none of its
// buffers), whatever part of the hello it has: one byte, a record header and the hello's first
// byte, a whole first record of a hello that spans two, or a record header announcing 16 KiB
// with 100 bytes of it. Once the rest arrives, the bytes held are the handshake's first: the
// server name reaches the request and the answer comes as on any other connection.
TEST_F(Fixture, PartialHellosHoldNoTLSStateUntilWhole) {
  std::atomic<int>& live = LiveSSL();
  Loops one(1);  // one loop: what reached it before the sentinel's answer has been read
  Options o;
  o.address = "127.0.0.1:0";
  o.tls = ServerTLS();
  o.handler = [](Exchange& ex) { ex.Res().SetBody("sni=" + std::string(ex.Req().ServerName())); };
  auto s = Server::Listen(std::move(o), one);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  (*s)->Serve();
  const uint16_t port = (*s)->Port();

  struct Piece {
    std::string name;
    std::function<std::string(const std::string&hello)> first, rest;
  };
  // The hello's own record, and its payload framed as two records split after 10 bytes.
  auto head = [](std::size_t n) { return [n](const std::string& h) { return h.substr(0, n); }; };
  auto tail = [](std::size_t n) { return [n](const std::string& h) { return h.substr(n); }; };
  auto split_first = [](const std::string& h) { return HandshakeRecord(h.substr(5, 10)); };
  auto split_rest = [](const std::string& h) { return HandshakeRecord(h.substr(15)); };
  const Piece pieces[] = {
      {"one byte", head(1), tail(1)},
      {"record header and hello type", head(6), tail(6)},
      {"first of two records", split_first, split_rest},
  };
  std::vector<std::unique_ptr<PiecewiseTLSClient>> clients;
  for (std::size_t i = 0; i < std::size(pieces); i++) {
    std::string name = "piece" + std::to_string(i) + ".example";
    clients.push_back(std::make_unique<PiecewiseTLSClient>(port, name.c_str()));
  }
  PiecewiseTLSClient sentinel(port, "sentinel.example");
  const int clients_ssl = live.load();  // the clients' own
  for (std::size_t i = 0; i < std::size(pieces); i++) {
    clients[i]->SendRaw(pieces[i].first(clients[i]->Hello()));
  }
  asio::io_context io;
  tcp::socket announced(io);
  announced.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string big = {'\x16', '\x03', '\x01', '\x40', '\x00', '\x01', '\x00', '\x3f', '\xfc'};
  big.append(96, '\0');
  asio::write(announced, asio::buffer(big));
  // The sentinel's answer comes after the loop has read what the others sent; its connection
  // closes after it, and its TLS state with it.
  sentinel.SendRaw(sentinel.Hello());
  EXPECT_NE(sentinel.Finish("GET / HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n")
                .find("sni=sentinel.example"),
            std::string::npos);
  for (int i = 0; i < 1000 && live.load() > clients_ssl; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live.load(), clients_ssl);
  EXPECT_EQ((*s)->Stats().active.load(), static_cast<int64_t>(std::size(pieces)) + 1);

  for (std::size_t i = 0; i < std::size(pieces); i++) {
    SCOPED_TRACE(pieces[i].name);
    clients[i]->SendRaw(pieces[i].rest(clients[i]->Hello()));
    std::string got = clients[i]->Finish("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_NE(got.find("sni=piece" + std::to_string(i) + ".example"), std::string::npos) << got;
  }
  (*s)->Stop();
}

// A TLS server on `loops` that answers "ok", serving; null (and a failure) when it cannot listen.
std::unique_ptr<Server> ServeTLS(Loops& loops) {
  Options o;
  o.address = "127.0.0.1:0";
  o.tls = ServerTLS();
  o.handler = [](Exchange& ex) { ex.Res().SetBody("ok"); };
  auto s = Server::Listen(std::move(o), loops);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  (*s)->Serve();
  return std::move(s.value());
}

// The bytes the process's allocator hands out at the moment, for a ceiling on what connections
// cost: the sanitizer's own count in the sanitizer builds, glibc's otherwise.
std::size_t AllocatedBytes() {
#if HELMIX_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A connected loopback socket without Asio (whose per-socket state would count in the ceiling).
int RawConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  return fd;
}

// True when the server closes `fd` (EOF or a reset, after what it answered) within 10 s.
bool ClosedByServer(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      return false;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return true;
    }
  }
}

// What each TLS connection costs for every prefix of a ClientHello, and for what is no hello:
// until the bytes are a whole hello (every record whole, the hello whole within them), or are
// bytes that OpenSSL answers from what is there, the connection holds no TLS state and no more
// than a silent connection does (6 KiB a connection, its read-ahead bytes included), however long
// a record or a hello its headers announce. Bytes that OpenSSL can answer at once are answered:
// the server closes the connection and keeps no TLS state.
TEST_F(Fixture, TLSBytePrefixesCostAtMostASilentConnection) {
  std::atomic<int>& live = LiveSSL();
  Loops one(1);  // one loop: what reached it before the sentinel's answer has been read
  std::unique_ptr<Server> tls = ServeTLS(one);
  ASSERT_NE(tls, nullptr);
  const uint16_t port = tls->Port();
  // A full handshake and request: what the loop had read before is in; and once before the
  // measures, so that the loop thread's first-use state (OpenSSL's per-thread generators) is
  // made.
  auto sentinel = [&] {
    const int before = live.load();
    {
      PiecewiseTLSClient c(port, "sentinel.example");
      c.SendRaw(c.Hello());
      EXPECT_EQ(c.Finish("GET / HTTP/1.1\r\nHost: s\r\nConnection: close\r\n\r\n").substr(0, 12),
                "HTTP/1.1 200");
    }
    for (int i = 0; i < 1000 && live.load() > before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  sentinel();
  const std::string hello = PiecewiseTLSClient(port, "prefix.example").Hello();
  sentinel();  // the hello's connection, closed
  auto hex = [](std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
  };
  auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
  struct Case {
    std::string name;
    std::string bytes;
    bool answered;  // OpenSSL answers at once (and the server closes); else the bytes are held
  };
  const Case cases[] = {
      // Prefixes of a hello, held.
      {"one byte", hex("16"), false},
      {"record header and hello type", hex("16030100f401"), false},
      {"record header announcing 512 bytes, a hello of length 0", hex("160301020001000000"), false},
      {"record header announcing 16 KiB and 100 bytes of it", hex("160301400001003ffc") + zeros(96),
       false},
      {"record header announcing more than a record may hold", hex("16030148000100"), false},
      {"a whole record of a hello's first 4 bytes, the hello 256 bytes", hex("160301000401000100"),
       false},
      {"an empty handshake record", hex("1603010000"), false},
      {"an empty record, then a hello's first bytes", hex("1603010000160301020001"), false},
      {"a hello's record but its last byte", hello.substr(0, hello.size() - 1), false},
      {"a hello's first record, its second's header",
       HandshakeRecord(hello.substr(5, 10)) + hex("1603010100"), false},
      {"an SSLv2 hello's first bytes", hex("802e0103010015"), false},
      {"an alert record but its last byte", hex("150301000201"), false},
      {"an application-data record's first bytes", hex("1703030010000102"), false},
      {"four bytes of an HTTP request", "GET ", false},
      // Bytes that OpenSSL answers at once.
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"a record header of another version", hex("1602010010"), true},
      {"a whole hello of length 0", hex("160301000401000000"), true},
      {"a hello of length 0 in a whole 512-byte record", hex("160301020001000000") + zeros(508),
       true},
      {"a whole record holding another handshake message", hex("16030100040b000000"), true},
      {"a whole record of another type", hex("1703030003010203"), true},
      {"a whole warning alert", hex("15030100020128"), true},
      {"a whole change-cipher-spec record", hex("140303000101"), true},
      {"a hello with a byte over in its record", HandshakeRecord(hello.substr(5) + '\0'), true},
  };
  constexpr int kConns = 32;
  constexpr std::size_t kCeiling = 6 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int live_before = live.load();
    const int64_t active_before = tls->Stats().active.load();
    std::array<int, kConns> fds;
    const std::size_t allocated_before = AllocatedBytes();
    for (int& fd : fds) {
      fd = RawConnect(port);
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.bytes.size()));
    }
    sentinel();
    const std::size_t allocated = AllocatedBytes();
    if (!c.answered) {
      EXPECT_EQ(live.load(), live_before) << "TLS state made";
      EXPECT_EQ(tls->Stats().active.load(), active_before + kConns);
      std::size_t each = allocated > allocated_before ? (allocated - allocated_before) / kConns : 0;
      EXPECT_LE(each, kCeiling) << "bytes a connection";
    } else {
      for (int fd : fds) {
        EXPECT_TRUE(ClosedByServer(fd)) << "not answered";
      }
      for (int i = 0; i < 1000 && live.load() > live_before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_EQ(live.load(), live_before) << "TLS state kept";
    }
    for (int fd : fds) {
      ::close(fd);
    }
    for (int i = 0; i < 1000 && tls->Stats().active.load() > active_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  tls->Stop();
}

// Whole hellos wait for their handshake's turn (newest first, one a turn of the loop): a burst
// of them on one loop is each answered in the end, and a stop with hellos still waiting closes
// their connections without making their TLS state.
TEST_F(Fixture, QueuedHellosAreAnsweredOrClosedAtStop) {
  std::atomic<int>& live = LiveSSL();
  for (bool stop_at_once : {false, true}) {
    SCOPED_TRACE(stop_at_once ? "stopped with hellos waiting" : "answered");
    Loops one(1);
    std::unique_ptr<Server> tls = ServeTLS(one);
    ASSERT_NE(tls, nullptr);
    std::vector<std::unique_ptr<PiecewiseTLSClient>> clients;
    clients.reserve(24);
    for (int i = 0; i < 24; i++) {
      clients.push_back(std::make_unique<PiecewiseTLSClient>(tls->Port(), "burst.example"));
    }
    const int clients_ssl = live.load();
    for (auto& c : clients) {
      c->SendRaw(c->Hello());
    }
    if (stop_at_once) {
      tls->Stop();
      // Closed in the handshake, or (for a handshake begun before the stop) after it: never
      // answered.
      for (auto& c : clients) {
        EXPECT_EQ(c->Finish("GET / HTTP/1.1\r\nHost: a\r\n\r\n").find("HTTP/1.1"),
                  std::string::npos);
      }
      for (int i = 0; i < 1000 && live.load() > clients_ssl; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_LE(live.load(), clients_ssl);
      continue;
    }
    for (auto& c : clients) {
      std::string got = c->Finish("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    }
    tls->Stop();
  }
}

// A client from another address is served next, whatever the hellos one address has queued on
// the loop: the handshakes of the addresses that wait go in turn. It is answered while most of
// a flood of whole hellos (each of which, once served, keeps its TLS state while its client
// says nothing more) has not been served yet.
TEST_F(Fixture, AClientIsNotQueuedBehindAnotherAddressesHellos) {
  std::atomic<int>& live = LiveSSL();
  Loops one(1);
  std::unique_ptr<Server> tls = ServeTLS(one);
  ASSERT_NE(tls, nullptr);
  constexpr int kFlood = 60;
  std::vector<std::unique_ptr<PiecewiseTLSClient>> flood;
  flood.reserve(kFlood);
  for (int i = 0; i < kFlood; i++) {
    flood.push_back(std::make_unique<PiecewiseTLSClient>(tls->Port(), "flood.example"));
  }
  PiecewiseTLSClient other(tls->Port(), "other.example", "127.0.0.2");
  const int clients_ssl = live.load();
  for (auto& c : flood) {
    c->SendRaw(c->Hello());
  }
  other.SendRaw(other.Hello());
  std::string got = other.Finish("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
  // The server's TLS state: the other client's and the flood's handshakes begun so far.
  EXPECT_LT(live.load() - clients_ssl, kFlood / 2);
  tls->Stop();
}

TEST_F(Fixture, TargetFormsAndTheRequestHost) {
  Options o;
  o.handler = [](Exchange& ex) {
    const Request& r = ex.Req();
    ex.Res()
        .Body()
        .append(r.Target())
        .append(" ")
        .append(r.RawTarget())
        .append(" ")
        .append(r.Host());
  };
  Start(std::move(o));
  struct Case {
    std::string request;
    int status;
    std::string body;  // target, raw target, host
  } cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: www.example.com:81\r\n\r\n", 200,
       "/a?b /a?b www.example.com:81"},
      // Absolute form: host and port from the target, the Host field notwithstanding.
      {"GET http://evil.example/x?y HTTP/1.1\r\nHost: www.example.com\r\n\r\n", 200,
       "/x?y http://evil.example/x?y evil.example"},
      {"GET HTTPS://[2001:db8::1]:8443?q HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "/?q HTTPS://[2001:db8::1]:8443?q [2001:db8::1]:8443"},
      {"GET http://h.example HTTP/1.1\r\nHost: h.example\r\n\r\n", 200,
       "/ http://h.example h.example"},
      // Leading empty lines are passed over.
      {"\r\nGET /one HTTP/1.1\r\nHost: a\r\n\r\n", 200, "/one /one a"},
      {"\r\n\n\r\nGET /three HTTP/1.1\r\nHost: a\r\n\r\n", 200, "/three /three a"},
      // Forms no handler serves.
      {"CONNECT host.example:443 HTTP/1.1\r\nHost: host.example:443\r\n\r\n", 400, ""},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"GET foo HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"GET urn:x:y HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"GET http://user@h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\n", 400, ""},
      {"GET http://h.example:99999/ HTTP/1.1\r\nHost: h.example\r\n\r\n", 400, ""},
      {"GET http:///x HTTP/1.1\r\nHost: h.example\r\n\r\n", 400, ""},
      {"\rGET / HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      // One host a request (RFC 9112 section 3.2), whatever the handler: HTTP/1.1 without a
      // Host field, two Host fields and a Host that is no host with an optional port are
      // refused before any handler; HTTP/1.0 may leave the field out.
      {"GET / HTTP/1.0\r\n\r\n", 200, "/ / "},
      {"GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"GET http://a.example/ HTTP/1.1\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a.example\r\nhost: a.example\r\n\r\n", 400, ""},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: a.example:80x\r\n\r\n", 400, ""},
      {"GET / HTTP/1.1\r\nHost: evil.example/x\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl(server->Port());
    cl.Send(c.request);
    auto res = cl.Read();
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body(), c.body);
    } else {
      EXPECT_TRUE(cl.Closed());
    }
  }
  // Empty lines between pipelined requests, and a CR LF split over two writes.
  Client cl(server->Port());
  cl.Send("GET /1 HTTP/1.1\r\nHost: a\r\n\r\n\r");
  EXPECT_EQ(cl.Read().body(), "/1 /1 a");
  cl.Send("\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(cl.Read().body(), "/2 /2 a");
  // Empty lines past the header limit are a bad request.
  Client flood(server->Port());
  flood.Send(std::string(20000, '\n'));
  EXPECT_EQ(flood.ReadAll().substr(0, 12), "HTTP/1.1 400");
}

TEST(ValidAuthority, HostsAndPorts) {
  for (std::string_view ok : {"", "www.example.com", "www.example.com:80", "h:", "h:65535",
                              "192.0.2.1:8080", "[2001:db8::1]", "[::1]:443", "a_b-c.~x%41"}) {
    EXPECT_TRUE(ValidAuthority(ok)) << ok;
  }
  for (std::string_view bad :
       {"www.example.com:abc", "h:999999999", "h:65536", "h:80 x", "h:+80", "h:-1", "::1", "[::1",
        "[::1]x", "[fe80::1%eth0]", "[192.0.2.1]", "a b", "u@h", "h/x", "h:1:2"}) {
    EXPECT_FALSE(ValidAuthority(bad)) << bad;
  }
}

TEST_F(Fixture, BodiesOverTheLimitGet413) {
  Options o;
  o.body_limit = 100;
  Start(std::move(o));
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'), 200},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'x'), 413},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" +
           std::string(100, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n",
       413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw.substr(0, 60));
    Client c(server->Port());
    c.Send(tc.raw);
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), tc.status);
    if (tc.status == 413) {
      EXPECT_FALSE(res.keep_alive());
      EXPECT_TRUE(c.Closed());
    }
  }
}

// "Expect: 100-continue" gets the interim answer before the body is read, on HTTP/1.1 only: an
// HTTP/1.0 client knows no 1xx answers, its expectation is ignored and its first answer is the
// final one.
TEST_F(Fixture, ExpectContinueIsAnsweredBeforeTheBodyOnHTTP11) {
  Start({});
  for (int version : {11, 10}) {
    SCOPED_TRACE(version);
    Client c(server->Port());
    c.Send(std::string("PUT /up HTTP/1.") + (version == 11 ? "1" : "0") +
           "\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    if (version == 11) {
      std::string interim(25, '\0');
      asio::read(c.Socket(), asio::buffer(interim));
      EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    } else {
      // Nothing comes while the body is awaited (an interim answer would be there at once).
      pollfd p{c.Socket().native_handle(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 500), 0);
    }
    c.Send("data");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_NE(res.body().find("body=data"), std::string::npos);
  }
}

TEST_F(Fixture, HeadersReplaceIgnoringCaseAndHandlerExceptionsGive500) {
  Options o;
  o.handler = [](Exchange& ex) {
    Response& r = ex.Res();
    if (ex.Req().Target() == "/throw") {
      throw std::runtime_error("boom");
    }
    r.SetStatus(302);
    r.SetHeader("Location", "http://a/");
    r.AddHeader("X-Multi", "1");
    r.AddHeader("X-Multi", "2");
    r.SetHeader("location", "http://b/");
    EXPECT_EQ(r.Header("LOCATION"), "http://b/");
  };
  Start(std::move(o));
  Client c(server->Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 302);
  EXPECT_EQ(res.count(http::field::location), 1u);
  EXPECT_EQ(res[http::field::location], "http://b/");
  EXPECT_EQ(res.count("X-Multi"), 2u);
  EXPECT_EQ(res.body(), "");
  c.Send("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 500);
}

// A deferred answer completes from another thread while other connections on the same loop go
// on being served.
TEST(Server, DeferredAnswersDoNotHoldUpTheLoop) {
  Loops loops(1);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Responder> parked;
  Options o;
  o.address = "127.0.0.1:0";
  o.handler = [&](Exchange& ex) {
    if (ex.Req().Target() == "/slow") {
      ex.Res().SetBody("late");
      std::lock_guard l(mu);
      parked.push_back(ex.Defer());
      cv.notify_all();
      return;
    }
    ex.Res().SetBody("quick");
  };
  auto s = Server::Listen(std::move(o), loops);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  (*s)->Serve();
  Client slow((*s)->Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !parked.empty(); });
  }
  Client quick((*s)->Port());
  quick.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(quick.Read().body(), "quick");
  std::thread worker([&] {
    std::lock_guard l(mu);
    parked.front().Send();
  });
  worker.join();
  EXPECT_EQ(slow.Read().body(), "late");
  // The connection goes on after a deferred answer.
  slow.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(slow.Read().body(), "quick");
  (*s)->Stop();
}

// A deferred answer learns that its client left: OnClientGone runs when the client closes its
// connection (a full close, or a half-close whose answer still goes out); a client that stays
// and pipelines its next request gets both answers in order.
TEST(Server, DeferredAnswersLearnThatTheClientLeft) {
  Loops loops(1);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Responder> parked;
  int gone = 0;
  Options o;
  o.address = "127.0.0.1:0";
  o.handler = [&](Exchange& ex) {
    if (ex.Req().Target() != "/slow") {
      ex.Res().SetBody("quick");
      return;
    }
    ex.Res().SetBody("late");
    EXPECT_GT(ex.AnswerDeadline(), std::chrono::steady_clock::now());
    ex.OnClientGone([&] {
      std::lock_guard l(mu);
      gone++;
      cv.notify_all();
    });
    std::lock_guard l(mu);
    parked.push_back(ex.Defer());
    cv.notify_all();
  };
  auto s = Server::Listen(std::move(o), loops);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  (*s)->Serve();
  auto await = [&](auto pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(30), pred);
  };
  auto send_parked = [&] {
    std::lock_guard l(mu);
    for (auto& r : parked) {
      r.Send();
    }
    parked.clear();
  };
  {
    Client c((*s)->Port());
    c.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(await([&] { return parked.size() == 1; }));
  }  // closed
  EXPECT_TRUE(await([&] { return gone == 1; }));
  send_parked();
  // Half-closed: the work is told, the answer still arrives.
  Client half((*s)->Port());
  half.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(await([&] { return parked.size() == 1; }));
  half.Socket().shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(await([&] { return gone == 2; }));
  send_parked();
  EXPECT_EQ(half.Read().body(), "late");
  // Pipelined behind a deferred answer: nothing is gone, both are answered.
  Client piped((*s)->Port());
  piped.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(await([&] { return parked.size() == 1; }));
  send_parked();
  EXPECT_EQ(piped.Read().body(), "late");
  EXPECT_EQ(piped.Read().body(), "quick");
  piped.Send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(await([&] { return parked.size() == 1; }));
  send_parked();
  EXPECT_EQ(piped.Read().body(), "late");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(gone, 2);
  }
  (*s)->Stop();
}

TEST_F(Fixture, ConnectionsOverTheLimitGet503) {
  Options o;
  o.concurrency = 1;
  Start(std::move(o));
  Client first(server->Port());
  first.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(first.Read().result_int(), 200);
  Client second(server->Port());
  std::string all = second.ReadAll();
  EXPECT_EQ(all.substr(0, 32), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(all.find("\r\n\r\ntoo many connections"), std::string::npos) << all;
  EXPECT_EQ(server->Stats().refused.load(), 1u);
  // The first connection is still served.
  first.Send("GET /still HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(first.Read().result_int(), 200);
}

TEST_F(Fixture, IdleAndSlowClientsAreClosed) {
  Options o;
  o.idle_timeout = std::chrono::seconds(1);
  o.read_timeout = std::chrono::seconds(1);
  Start(std::move(o));
  Client idle(server->Port());
  idle.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(idle.Read().result_int(), 200);
  EXPECT_TRUE(idle.Closed());
  // Half a request line, then nothing.
  Client slow(server->Port());
  slow.Send("GET /slo");
  EXPECT_TRUE(slow.Closed());
  Client fresh(server->Port());
  EXPECT_TRUE(fresh.Closed());
}

// True once the server closed the connection (EOF or a reset), without waiting.
bool ClosedNow(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) {
    return false;
  }
  char c;
  ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// A request must arrive whole within the read time-out from its first byte: a client that
// drips its bytes faster than the time-out (but never finishes) is closed, on a new connection
// and on a kept-alive one after an answer.
TEST_F(Fixture, RequestsThatDripAreClosedByTheReadDeadline) {
  Options o;
  o.read_timeout = std::chrono::seconds(2);
  o.idle_timeout = std::chrono::seconds(30);
  Start(std::move(o));
  const std::string head =
      "GET /drip HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(60, 'p') + "\r\n\r\n";
  for (bool kept_alive : {false, true}) {
    Client c(server->Port());
    if (kept_alive) {
      c.Send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_EQ(c.Read().result_int(), 200);
    }
    // One byte every 200 ms: the whole head would take 18 s, every gap is far below 2 s.
    std::size_t sent = 0;
    bool closed = false;
    for (; sent < head.size() && !closed; sent++) {
      boost::system::error_code ec;
      asio::write(c.Socket(), asio::buffer(head.data() + sent, 1), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      closed = ec || ClosedNow(c.Socket());
    }
    EXPECT_TRUE(closed) << "kept alive: " << kept_alive;
    EXPECT_LT(sent, head.size()) << "kept alive: " << kept_alive;
  }
  // Others are served meanwhile.
  Client other(server->Port());
  other.Send("GET /other HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(other.Read().result_int(), 200);
}

TEST_F(Fixture, ClientsThatDoNotReadAreClosedAfterTheWriteTimeout) {
  Options o;
  o.write_timeout = std::chrono::seconds(1);
  std::promise<void> answering;
  o.handler = [&answering](Exchange& ex) {
    ex.Res().Body().assign(64 << 20, 'x');
    answering.set_value();
  };
  Start(std::move(o));
  Client c(server->Port());
  c.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  // Once the connection is served (counted as active), the answer does not fit the socket
  // buffers and the server gives up on the write within the time-out and a sweep.
  answering.get_future().wait();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server->Stats().active.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(server->Stats().active.load(), 0);
  std::string got = c.ReadAll();
  EXPECT_LT(got.size(), std::size_t{64 << 20});
}

TEST_F(Fixture, DualStackListenerUnmapsIPv4Peers) {
  Options o;
  o.address = ":0";
  Start(std::move(o));
  Client c(server->Port());
  c.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(c.Read().body().find("peer=127.0.0.1 "), std::string::npos);
  Client v6(server->Port(), "::1");
  v6.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(v6.Read().body().find("peer=::1 "), std::string::npos);
}

TEST(Server, AddressInUseIsAListenError) {
  Loops loops(2);
  Options a;
  a.address = "127.0.0.1:0";
  a.handler = Echo;
  auto first = Server::Listen(a, loops);
  ASSERT_TRUE(first.ok());
  // Another server of ours on the same port is refused as well as a foreign socket.
  Options b = a;
  b.address = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Listen(b, loops);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "listen tcp " + b.address + ": bind: Address already in use");
  (*first)->Stop();
}

// Out of descriptors, accepting backs off and resumes once descriptors are free again.
TEST(Server, KeepsAcceptingAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens descriptors of its own for its checks (a pipe to probe memory):
  // with none left it reports false errors.
  GTEST_SKIP() << "needs a process without a sanitizer runtime";
#endif
  Loops loops(1);
  Options o;
  o.address = "127.0.0.1:0";
  o.handler = Echo;
  auto s = Server::Listen(std::move(o), loops);
  ASSERT_TRUE(s.ok());
  (*s)->Serve();
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++open_now;
  }
  rlimit tight = saved;
  tight.rlim_cur = open_now + 6;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Clients until the process has no descriptor left; the server's accepts then fail.
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      break;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((*s)->Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    clients.push_back(fd);
  }
  for (int i = 0; i < 200 && (*s)->Stats().accept_retries.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_GT((*s)->Stats().accept_retries.load(), 0u);
  for (int fd : clients) {
    close(fd);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  Client c((*s)->Port());
  c.Send("GET /after HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(c.Read().body().substr(0, 10), "GET /after");
  (*s)->Stop();
}

// Loops made by a thread that may use one CPU (as under `taskset -c N`) are one loop.
TEST(Loops, OneLoopPerCPUTheProcessMayUse) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &set)) {
    cpu++;
  }
  std::size_t size = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    Loops loops;
    size = loops.Size();
  });
  t.join();
  EXPECT_EQ(size, 1u);
}

TEST(ResolveListenAddress, Forms) {
  struct Case {
    const char* in;
    const char* want;  // address and port, or the error text
  } cases[] = {
      {"localhost:80", "127.0.0.1:80"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {":8080", "[::]:8080"},
      {"[::1]:53", "[::1]:53"},
      {"[::ffff:10.0.0.1]:53", "10.0.0.1:53"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:x", "listen tcp 127.0.0.1:x: invalid port \"x\""},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
  };
  for (const auto& tc : cases) {
    auto r = ResolveListenAddress(tc.in);
    std::string got;
    if (r.ok()) {
      auto a = r->address();
      got =
          (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(r->port());
    } else {
      got = r.error().Text();
    }
    EXPECT_EQ(got, tc.want) << tc.in;
  }
}

}  // namespace
}  // namespace helmix::httpserver
