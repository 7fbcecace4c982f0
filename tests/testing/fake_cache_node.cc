/*
 * Serves HTTP or HTTPS on loopback for tests, with one or more threads running an io_context. Each
 * connection's request head is read up to the blank line and recorded, then answered once with a
 * fixed FakeAnswer or one from a handler, and the connection is closed. A Conn stays alive while a
 * handler that captured its shared_ptr is pending, or while it sits in hung until Stop. Recorded
 * requests and counters are shared with the test thread under the node's mu_, and cv_ wakes the
 * Wait methods. Helpers also build a self-signed certificate and gzip bodies.
 */
#include "tests/testing/fake_cache_node.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <thread>

namespace helmix::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

// Returns the value of every header whose name matches exactly, case included, in the order
// received; the result is empty if there is none.
std::vector<std::string> RecordedRequest::Values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) {
      out.push_back(v);
    }
  }
  return out;
}

namespace {

// BIO_get_mem_data gives a pointer and a length, not a NUL-terminated string, so both are used.
std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The method is the text before the first space and the target lies between the first and last
// space, so "GET /a b HTTP/1.1" gives target "/a b". Headers run until an empty line, and lines
// without a colon are skipped. Leading spaces are cut from values, so "Host:  x" becomes ("Host",
// "x").
RecordedRequest ParseRequest(const std::string& raw) {
  RecordedRequest r;
  r.raw = raw;
  std::size_t pos = raw.find("\r\n");
  std::string line = raw.substr(0, pos);
  std::size_t s1 = line.find(' ');
  std::size_t s2 = line.rfind(' ');
  if (s1 != std::string::npos && s2 != std::string::npos && s2 > s1) {
    r.method = line.substr(0, s1);
    r.target = line.substr(s1 + 1, s2 - s1 - 1);
  }
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    pos = raw.find("\r\n", start);
    std::string h = raw.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (h.empty()) {
      break;
    }
    std::size_t c = h.find(':');
    if (c == std::string::npos) {
      continue;
    }
    std::string v = h.substr(c + 1);
    while (!v.empty() && v.front() == ' ') {
      v.erase(0, 1);
    }
    r.headers.emplace_back(h.substr(0, c), v);
  }
  return r;
}

// A non-empty raw is sent as it stands. Otherwise the reason phrase is always "Status",
// Content-Length comes from the body, and Connection: close matches the single answer per
// connection.
std::string FormAnswer(const FakeAnswer& a) {
  if (!a.raw.empty()) {
    return a.raw;
  }
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Status\r\n";
  if (!a.contentType.empty()) {
    out += "Content-Type: " + a.contentType + "\r\n";
  }
  for (const auto& [n, v] : a.headers) {
    out.append(n).append(": ").append(v).append("\r\n");
  }
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += a.body;
  return out;
}

}  // namespace

// Generates a P-256 key and an X.509 v3 certificate (version field 2) valid from an hour ago to a
// day ahead. Its issuer is its own subject and its own key signs it. san uses OpenSSL's extension
// config syntax, such as "DNS:localhost".
TestCert MakeSelfSignedCert(std::string_view cn, std::string_view san) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  std::string cn_text(cn);
  std::string san_text(san);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn_text.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san_text.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  TestCert out{BioText(cb), BioText(kb)};
  BIO_free(cb);
  BIO_free(kb);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Window bits 15 + 16 select a gzip wrapper; the buffer is sized from deflateBound plus a margin
// so one Z_FINISH call ends the stream.
std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, data.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The same 1 MiB zero buffer is fed repeatedly and only the last piece is flushed with Z_FINISH.
// For n = 2.5 MiB the pieces are 1, 1 and 0.5 MiB; for n = 0 the one empty piece finishes at once.
std::string GzipZeros(size_t n, std::optional<uint32_t> stated) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  const std::vector<char> zeros(size_t{1} << 20, 0);
  char buf[1 << 16];
  size_t done = 0;
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const size_t piece = std::min(zeros.size(), n - done);
    done += piece;
    flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(piece);
    // A deflate call that leaves room in buf has no more pending output for this input.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // The gzip trailer ends with the uncompressed size in four little-endian bytes; stated
  // 0x01020304 writes 04 03 02 01, so the declared size can differ from n.
  if (stated.has_value()) {
    for (size_t i = 0; i < 4; ++i) {
      out[out.size() - 4 + i] = static_cast<char>(*stated >> (8 * i));
    }
  }
  return out;
}

struct FakeCacheNode::Impl {
  explicit Impl(FakeCacheNode& n) : node(n), acceptor(ioc) {}

  // Exactly one of plain and tlsStream is set, chosen from impl.tls.
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Impl& i, tcp::socket s) : impl(i), timer(i.ioc) {
      if (impl.tls) {
        tlsStream.emplace(std::move(s), *impl.tlsCtx);
      } else {
        plain.emplace(std::move(s));
      }
    }
    tcp::socket& Sock() { return tlsStream ? tlsStream->next_layer() : *plain; }
    void Start() {
      if (tlsStream) {
        tlsStream->async_handshake(ssl::stream_base::server,
                                   [self = shared_from_this()](boost::system::error_code ec) {
                                     if (!ec) {
                                       self->ReadRequest();
                                     }
                                   });
      } else {
        ReadRequest();
      }
    }
    // async_read_until may read past the blank line; n counts bytes through it and only those are
    // parsed. No body is read, and on error nothing is recorded.
    void ReadRequest() {
      auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        if (ec) {
          return;
        }
        std::string raw(asio::buffers_begin(self->buf.data()),
                        asio::buffers_begin(self->buf.data()) + static_cast<std::ptrdiff_t>(n));
        self->Answer(ParseRequest(raw));
      };
      if (tlsStream) {
        asio::async_read_until(*tlsStream, buf, "\r\n\r\n", std::move(done));
      } else {
        asio::async_read_until(*plain, buf, "\r\n\r\n", std::move(done));
      }
    }
    void Answer(RecordedRequest req) {
      FakeAnswer a;
      {
        std::lock_guard<std::mutex> l(impl.node.mu_);
        // The handler runs while mu_ is held, so it must not call node methods that lock mu_.
        a = impl.node.handler_ ? impl.node.handler_(req) : impl.node.answer_;
        impl.node.requests_.push_back(std::move(req));
        // inFlight_ counts answers chosen but not yet being written, delayed ones included;
        // maxInFlight_ keeps the peak.
        impl.node.maxInFlight_ = std::max(impl.node.maxInFlight_, ++impl.node.inFlight_);
      }
      impl.node.cv_.notify_all();
      // A hanging answer is never sent and its inFlight_ increment is never taken back.
      if (a.hang) {
        std::lock_guard<std::mutex> l(impl.hungMu);
        impl.hung.push_back(shared_from_this());
        return;
      }
      out = FormAnswer(a);
      if (a.delay.count() > 0) {
        timer.expires_after(a.delay);
        timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->Write(); });
      } else {
        Write();
      }
    }
    void Write() {
      {
        std::lock_guard<std::mutex> l(impl.node.mu_);
        // The count drops when writing starts, so a delayed answer stays in flight for its whole
        // delay.
        --impl.node.inFlight_;
      }
      auto done = [self = shared_from_this()](boost::system::error_code, std::size_t) {
        self->Finish();
      };
      if (tlsStream) {
        asio::async_write(*tlsStream, asio::buffer(out), std::move(done));
      } else {
        asio::async_write(*plain, asio::buffer(out), std::move(done));
      }
    }
    // Socket errors are ignored; the TLS path closes the socket after its shutdown, whatever the
    // result.
    void Finish() {
      boost::system::error_code ec;
      if (tlsStream) {
        tlsStream->async_shutdown([self = shared_from_this()](boost::system::error_code) {
          boost::system::error_code e;
          self->Sock().close(e);
        });
        return;
      }
      Sock().shutdown(tcp::socket::shutdown_both, ec);
      Sock().close(ec);
    }

    Impl& impl;
    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> tlsStream;
    asio::streambuf buf;
    asio::steady_timer timer;
    std::string out;
  };

  // On success it counts the connection, wakes waiters, starts the Conn and re-arms; any error,
  // such as a closed acceptor, ends the chain.
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) {
        return;
      }
      {
        std::lock_guard<std::mutex> l(node.mu_);
        ++node.connections_;
      }
      node.cv_.notify_all();
      std::make_shared<Conn>(*this, std::move(s))->Start();
      Accept();
    });
  }

  FakeCacheNode& node;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  bool tls = false;
  std::unique_ptr<ssl::context> tlsCtx;
  std::vector<std::thread> threads;
  std::mutex hungMu;
  std::vector<std::shared_ptr<Conn>> hung;
  std::once_flag stopped;
};

FakeCacheNode::FakeCacheNode() : FakeCacheNode(Options{}) {}

// Port 0 lets the system pick, and port_ reads back the bound port. Accept is armed before run
// starts, so run has work to do, and at least one thread runs it.
FakeCacheNode::FakeCacheNode(Options opts) : impl_(std::make_unique<Impl>(*this)), opts_(opts) {
  impl_->tls = opts.tls;
  if (opts.tls) {
    cert_ = MakeSelfSignedCert();
    impl_->tlsCtx = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tlsCtx->use_certificate_chain(asio::buffer(cert_.certPEM));
    impl_->tlsCtx->use_private_key(asio::buffer(cert_.keyPEM), ssl::context::pem);
  }
  tcp::endpoint ep(opts.ipv6 ? asio::ip::make_address("::1") : asio::ip::make_address("127.0.0.1"),
                   opts.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(4096);
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->Accept();
  for (int i = 0; i < std::max(1, opts.threads); ++i) {
    impl_->threads.emplace_back([this] { impl_->ioc.run(); });
  }
}

FakeCacheNode::~FakeCacheNode() { Stop(); }

void FakeCacheNode::Stop() {
  // call_once lets an explicit Stop and the destructor share one shutdown; hung connections are
  // released only after every thread has joined.
  std::call_once(impl_->stopped, [this] {
    asio::post(impl_->ioc, [this] {
      boost::system::error_code ec;
      impl_->acceptor.close(ec);
    });
    impl_->ioc.stop();
    for (auto& t : impl_->threads) {
      t.join();
    }
    std::lock_guard<std::mutex> l(impl_->hungMu);
    impl_->hung.clear();
  });
}

// The IPv6 address is bracketed, giving for example "[::1]:8080".
std::string FakeCacheNode::HostPort() const {
  return (opts_.ipv6 ? std::string("[::1]") : std::string("127.0.0.1")) + ":" +
         std::to_string(port_);
}

std::string FakeCacheNode::BaseURL() const {
  return std::string(opts_.tls ? "https://" : "http://") + HostPort();
}

void FakeCacheNode::SetAnswer(FakeAnswer a) {
  std::lock_guard<std::mutex> l(mu_);
  answer_ = std::move(a);
  handler_ = nullptr;
}

void FakeCacheNode::SetHandler(std::function<FakeAnswer(const RecordedRequest&)> h) {
  std::lock_guard<std::mutex> l(mu_);
  handler_ = std::move(h);
}

std::size_t FakeCacheNode::Count() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

std::size_t FakeCacheNode::Connections() const {
  std::lock_guard<std::mutex> l(mu_);
  return connections_;
}

std::size_t FakeCacheNode::MaxInFlight() const {
  std::lock_guard<std::mutex> l(mu_);
  return maxInFlight_;
}

std::vector<RecordedRequest> FakeCacheNode::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

// True once at least n requests are recorded, false if the timeout passes first.
bool FakeCacheNode::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
}

// Counts accepted connections, including ones that never send a request.
bool FakeCacheNode::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, timeout, [&] { return connections_ >= n; });
}

}  // namespace helmix::testing
