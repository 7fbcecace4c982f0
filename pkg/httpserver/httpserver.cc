#include "pkg/httpserver/httpserver.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <map>
#include <mutex>

#include "pkg/helpers/cpus.h"
#include "pkg/helpers/memory.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::httpserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;
using boost::system::error_code;

namespace {

// "Date: <IMF-fixdate>\r\n", made once a second per thread.
std::string_view DateLine() {
  thread_local std::time_t cached = 0;
  thread_local char line[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm;
    ::gmtime_r(&now, &tm);
    len = std::strftime(line, sizeof line, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    cached = now;
  }
  return std::string_view(line, len);
}

// Writes into a string sized once for all that goes in (the caller's bound), without the room
// check of an append per part; Done cuts the string to what was written.
class HeadWriter {
 public:
  HeadWriter(std::string& out, std::size_t room) : out_(out) {
    out_.resize(room);
    p_ = out_.data();
  }
  void Put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  template <typename I>
  void Decimal(I v) {
    p_ = std::to_chars(p_, p_ + 20, v).ptr;
  }
  void Done() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

 private:
  std::string& out_;
  char* p_;
};

int HandshakeFailureIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

constexpr Clock::time_point kNever = Clock::time_point::max();

}  // namespace

const char* HandshakeFailure(const SSL* ssl) {
  return static_cast<const char*>(SSL_get_ex_data(ssl, HandshakeFailureIndex()));
}

void SetHandshakeFailure(SSL* ssl, const char* reason) {
  SSL_set_ex_data(ssl, HandshakeFailureIndex(), const_cast<char*>(reason));
}

asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

namespace {

// The bytes a host that is no IP literal may hold (RFC 3986 section 3.2.2: unreserved,
// sub-delims and "%"), looked up once per byte of every request's Host.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  for (char c : std::string_view("-._~%!$&'()*+,;=")) {
    t[static_cast<unsigned char>(c)] = true;
  }
  return t;
}();

bool HostChar(char c) { return kHostChars[static_cast<unsigned char>(c)]; }

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

bool ValidAuthority(std::string_view authority) {
  std::string_view port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    std::string_view literal = authority.substr(1, close - 1);
    error_code ec;
    if (literal.find('%') != std::string_view::npos) {
      return false;  // no zones in a URI's host
    }
    asio::ip::make_address_v6(std::string(literal), ec);
    if (ec) {
      return false;
    }
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return false;
      }
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    std::string_view host = authority;
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
    for (char c : host) {  // a loop the table lookup inlines into (all_of calls through a pointer)
      if (!HostChar(c)) {
        return false;
      }
    }
  }
  if (!has_port || port.empty()) {
    return true;
  }
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  return port.size() <= 5 && r.ec == std::errc() && r.ptr == port.data() + port.size() &&
         value <= 65535 && port.front() != '+';
}

// ---- Loops ----

namespace {
thread_local asio::io_context* current_loop = nullptr;
}  // namespace

asio::io_context* CurrentLoop() { return current_loop; }

Loops::Loops(std::size_t threads) {
  if (threads == 0) {
    threads = UsableCPUs();
  }
  contexts_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<LoopContext>(1));
  }
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([ctx = contexts_[i].get()] {
      current_loop = ctx;
      auto guard = asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
}

Loops::~Loops() {
  Stop();
  // What stopped servers left ready (cancelled timers, closed connections) runs to its end here,
  // on this thread; what is still waiting is destroyed with every context's services in place.
  for (auto& c : contexts_) {
    c->restart();
    c->poll();
  }
  for (auto& c : contexts_) {
    c->Shutdown();
  }
}

void Loops::Stop() {
  if (stopped_.exchange(true)) {
    return;
  }
  for (auto& c : contexts_) {
    c->stop();
  }
  for (auto& t : threads_) {
    t.join();
  }
}

// ---- Request / Response ----

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFoldASCII(f.name, name)) {
      return f.value;
    }
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  std::erase_if(slots_, [&](const Slot& s) {
    return EqualFoldASCII(std::string_view(arena_).substr(s.name, s.name_len), name);
  });
  AddHeader(name, value);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  Slot s;
  s.name = static_cast<uint32_t>(arena_.size());
  s.name_len = static_cast<uint32_t>(name.size());
  arena_.append(name);
  s.value = static_cast<uint32_t>(arena_.size());
  s.value_len = static_cast<uint32_t>(value.size());
  arena_.append(value);
  slots_.push_back(s);
}

std::optional<std::string_view> Response::Header(std::string_view name) const {
  for (const Slot& s : slots_) {
    if (EqualFoldASCII(std::string_view(arena_).substr(s.name, s.name_len), name)) {
      return std::string_view(arena_).substr(s.value, s.value_len);
    }
  }
  return std::nullopt;
}

void Response::Reset() {
  status_ = 200;
  close_ = false;
  arena_.clear();
  slots_.clear();
  body_.clear();
}

// ---- connections ----

struct Worker;

// What a Responder and the sweeper need of a connection, whatever its stream.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  explicit ConnectionBase(asio::io_context& ctx) : ctx_(ctx) {}
  virtual ~ConnectionBase() = default;
  // On the connection's thread: the deferred answer is ready.
  virtual void Resume() = 0;
  // On the connection's thread: the deadline passed or the server stops.
  virtual void Expire() = 0;
  // On the connection's thread, a TLS connection whose hello is whole: makes its TLS state and
  // starts the handshake (fails it at once when the connection was closed meanwhile).
  virtual void Handshake() = 0;
  // A connection that waits for its handshake has been closed (the read time-out, a stop).
  virtual bool Closed() = 0;
  virtual const asio::ip::address& Peer() const = 0;

  asio::io_context& ctx_;
  Clock::time_point deadline_ = kNever;
  std::list<ConnectionBase*>::iterator pos_;
  bool listed_ = false;
};

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    Send();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Responder::~Responder() { Send(); }

void Responder::Send() {
  if (!conn_) {
    return;
  }
  std::shared_ptr<ConnectionBase> c = std::move(conn_);
  asio::io_context& ctx = c->ctx_;
  asio::post(ctx, [c = std::move(c)] { c->Resume(); });
}

Responder Exchange::Defer() {
  deferred_ = true;
  return Responder(conn_.shared_from_this());
}

// One loop's part of a server: its acceptor, its connections and the sweeper that closes those
// past their deadline. Touched only on the loop's thread (but for the accepting socket's setup).
struct Worker {
  Worker(asio::io_context& c) : ctx(c), acceptor(c), sweep(c), backoff(c) {}
  asio::io_context& ctx;
  tcp::acceptor acceptor;
  asio::steady_timer sweep;
  asio::steady_timer backoff;
  std::list<ConnectionBase*> conns;
  Clock::time_point now = Clock::now();
  std::chrono::milliseconds delay{0};
  bool stopped = false;
  uint64_t released = 0;   // the last release round of the allocator's memory (see below)
  bool releasing = false;  // this loop's sweeps hand free pages back, a step each
  // Connections whose hello is whole, waiting for their handshake's first step (the key
  // exchange and the signature, the expensive part): a queue for each client address (newest
  // last, with when each was queued, and whether its last step was its oldest's), the addresses
  // in the order they are served; `handshaking` while a step is posted. See
  // ServerState::NextHandshake.
  struct Hellos {
    std::deque<std::pair<std::shared_ptr<ConnectionBase>, Clock::time_point>> queue;
    bool oldest = false;
  };
  std::map<asio::ip::address, Hellos> hellos;
  std::deque<asio::ip::address> turns;
  bool handshaking = false;
};

namespace {

// What closed connections freed stays with the allocator, resident: tcmalloc keeps it in the
// loop threads' caches and its page heap, and hands free pages back only slowly; glibc's malloc
// only from the top of an arena. 10,000 closed connections kept some 50 MB (and, with their TLS
// state, 400 MB to a gigabyte). After closes, when the connections of the process have fallen
// below their peak by kReleaseAfterCloses, a release round begins: each loop's next sweep gives
// its thread's cache up, and then hands a step of the page heap's free pages back every
// kReleaseEvery until little is left. In steps, because tcmalloc holds its page-heap lock (every
// thread's allocations wait) while it releases: 650 MB at once held a probe's answer 0.86 s, a
// step holds it some 5 ms. A steady churn at a steady count never begins a round; fewer closes
// than kReleaseAfterCloses leave at most what that many connections held (64 TLS connections
// that waited after their hello: some 2.5 MB).
constexpr int64_t kReleaseAfterCloses = 64;
constexpr std::size_t kReleaseStep = 4 << 20;  // bytes a step of one loop hands back
constexpr std::chrono::milliseconds kReleaseEvery{100};

std::atomic<int64_t>& LiveConnections() {
  static std::atomic<int64_t> live{0};
  return live;
}

// The most connections since the last release round began.
std::atomic<int64_t>& PeakConnections() {
  static std::atomic<int64_t> peak{0};
  return peak;
}

std::atomic<uint64_t>& ReleaseRound() {
  static std::atomic<uint64_t> round{0};
  return round;
}

void CountOpened() {
  int64_t now = LiveConnections().fetch_add(1, std::memory_order_relaxed) + 1;
  std::atomic<int64_t>& peak = PeakConnections();
  int64_t p = peak.load(std::memory_order_relaxed);
  while (now > p && !peak.compare_exchange_weak(p, now, std::memory_order_relaxed)) {
  }
}

void CountClosed() { LiveConnections().fetch_sub(1, std::memory_order_relaxed); }

// From a sweep of the loop `w`.
void ReleaseAfterCloses(Worker& w) {
  int64_t now = LiveConnections().load(std::memory_order_relaxed);
  std::atomic<int64_t>& peak = PeakConnections();
  int64_t p = peak.load(std::memory_order_relaxed);
  // The sweep that moves the peak down begins the round.
  bool began = p - now >= kReleaseAfterCloses &&
               peak.compare_exchange_strong(p, now, std::memory_order_relaxed);
  if (began) {
    ReleaseRound().fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t round = ReleaseRound().load(std::memory_order_relaxed);
  if (round != w.released) {
    w.released = round;
    if (!AllocatorReleasesInSteps()) {
      if (began) {
        ReleaseFreeMemory();  // glibc: every arena's free pages, for the whole process
      }
      return;
    }
    ReleaseThreadCache();
    w.releasing = true;
  }
  if (w.releasing) {
    w.releasing = ReleaseFreeMemoryStep(kReleaseStep);
    if (!w.releasing) {
      // The round's end: what the connections that closed during it left in this thread's
      // cache, and the page heap's last free pages (less than a step).
      ReleaseThreadCache();
      ReleaseFreeMemory();
    }
  }
}

}  // namespace

struct ServerState : std::enable_shared_from_this<ServerState> {
  Options opt;
  ServerStats stats;
  uint16_t port = 0;
  std::vector<std::unique_ptr<Worker>> workers;
  std::once_flag stop_once;
  std::atomic<bool> stopping{false};

  void Accept(Worker& w);
  // On w's thread: serves an accepted connection.
  void Take(Worker& w, tcp::socket s);
  void Sweep(Worker& w);
  // On w's thread: `c`'s hello is whole; its handshake starts in its turn.
  void QueueHandshake(Worker& w, std::shared_ptr<ConnectionBase> c);
  void NextHandshake(Worker& w);
  // Fails the waiting handshakes of closed connections (all of them when the loop stops).
  void DropClosedHellos(Worker& w);
};

namespace {

// What a client sends first on a TLS connection, followed record by record up to the end of its
// ClientHello (a handshake message may span records, RFC 8446 section 5.1), so that the TLS
// state is made only for a whole hello: every record it spans whole, the hello's handshake
// header and body whole, the record it ends in whole. Until then, and whatever the bytes say
// (a record header announcing more than follows, a hello length of 0 inside a longer record, an
// empty record), the connection holds only what it read. The bytes are left to OpenSSL as soon
// as it can answer them from what is there, without waiting for more: a whole hello; whole
// records that hold no hello (another record type, another handshake message, a hello that
// leaves bytes of its last record over); a record header OpenSSL refuses by itself (no TLS
// version 3.x: an HTTP request, a version it does not know); a whole SSLv2-format hello; more
// bytes than a hello can have.
class HelloScan {
 public:
  enum Verdict { kMore, kWhole, kOther };
  // The largest ClientHello OpenSSL takes (its CLIENT_HELLO_MAX_LENGTH), and the most bytes
  // read ahead for one, record headers included.
  static constexpr std::size_t kMaxHello = 131396;
  static constexpr std::size_t kMaxBytes = 2 * kMaxHello;

  // `in`: every byte received so far (the same bytes as at the last call, and more).
  Verdict Scan(std::string_view in) {
    if (in.size() >= kMaxBytes) {
      return kOther;
    }
    auto byte = [&in](std::size_t i) { return static_cast<uint8_t>(in[i]); };
    for (;;) {
      std::size_t have = in.size() - at_;
      if (have < 5) {
        return kMore;  // OpenSSL reads a record's 5-byte header before it looks at any of it
      }
      if (at_ == 0 && (byte(0) & 0x80) != 0 && byte(2) == 1) {
        // An SSLv2-format hello: a 2-byte header with the length of what follows.
        std::size_t len = static_cast<std::size_t>(byte(0) & 0x7f) << 8 | byte(1);
        return have < 2 + len ? kMore : kOther;
      }
      if (byte(at_ + 1) != 3) {
        return kOther;  // not TLS's record layer: refused on the header
      }
      std::size_t len = static_cast<std::size_t>(byte(at_ + 3)) << 8 | byte(at_ + 4);
      if (have < 5 + len) {
        return kMore;  // the record is not whole
      }
      if (byte(at_) != 0x16) {
        return kOther;  // a whole record of another type
      }
      for (std::size_t i = 0; i < len; ++i, ++total_) {
        if (total_ == 0 && byte(at_ + 5 + i) != 1) {
          return kOther;  // a handshake message other than a ClientHello
        }
        if (total_ > 0 && total_ < 4) {
          length_ = length_ << 8 | byte(at_ + 5 + i);
        }
        if (total_ == 3 && length_ > kMaxHello) {
          return kOther;
        }
        if (total_ >= 3 && total_ + 1 == 4 + length_) {
          // The hello's last byte: whole, and whole records with it when nothing follows it in
          // its record.
          return i + 1 == len ? kWhole : kOther;
        }
      }
      at_ += 5 + len;
    }
  }

 private:
  std::size_t at_ = 0;      // where the next record begins
  std::size_t total_ = 0;   // handshake bytes taken, over all records
  std::size_t length_ = 0;  // the hello's length from its handshake header
};

// What a connection's SSL object reads from and writes to: reads give out the bytes read ahead
// (the client's hello) before anything the socket still holds, and drop them once taken; writes
// go to the socket. Non-blocking: a socket with nothing to give (or no room) sets the retry
// flags, and the SSL call says what it waits for. The socket is asked for its descriptor at
// every call, so that nothing reaches a descriptor once the socket is closed.
struct SocketBIO {
  tcp::socket* sock = nullptr;
  std::string prefix;
  std::size_t pos = 0;
  int error = 0;  // the last failed call's errno

  // The BIO for `s` (the SSL object takes it over; `s` stays the caller's).
  static BIO* New(SocketBIO& s) {
    BIO* b = BIO_new(Method());
    BIO_set_data(b, &s);
    BIO_set_init(b, 1);
    return b;
  }

 private:
  static const BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "listener socket");
      BIO_meth_set_read_ex(m, Read);
      BIO_meth_set_write_ex(m, Write);
      BIO_meth_set_ctrl(
          m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
      return m;
    }();
    return method;
  }
  static int Read(BIO* b, char* out, std::size_t len, std::size_t* got) {
    auto& s = *static_cast<SocketBIO*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (s.pos < s.prefix.size()) {
      std::size_t n = std::min(len, s.prefix.size() - s.pos);
      s.prefix.copy(out, n, s.pos);
      s.pos += n;
      if (s.pos == s.prefix.size()) {
        std::string().swap(s.prefix);
        s.pos = 0;
      }
      *got = n;
      return 1;
    }
    for (;;) {
      ssize_t n = ::recv(s.sock->native_handle(), out, len, MSG_DONTWAIT);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return 1;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        BIO_set_retry_read(b);
      } else if (n < 0) {
        s.error = errno;
      }
      return 0;  // n == 0: the client closed its side
    }
  }
  static int Write(BIO* b, const char* in, std::size_t len, std::size_t* put) {
    auto& s = *static_cast<SocketBIO*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    for (;;) {
      ssize_t n = ::send(s.sock->native_handle(), in, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        *put = static_cast<std::size_t>(n);
        return 1;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        BIO_set_retry_write(b);
      } else {
        s.error = errno;
      }
      return 0;
    }
  }
};

// The stream of a TLS connection. Until the client's hello is whole, the connection holds only
// the bytes it sent, read ahead into a buffer that grows with them; its TLS state (the SSL
// object) is made then and handed those bytes first. The SSL object reads and writes the socket
// itself (no BIO pair, no record buffers of the stream's own: those were 68 KiB a connection)
// and gives its own buffers back whenever they are empty (SSL_MODE_RELEASE_BUFFERS), so that a
// connection that waits for its client, in the handshake or between requests, holds the SSL
// object and the handshake's state but no buffer. So a connection that sends nothing, or only
// part of a hello, costs about what a plain one does, and one that waits after its hello a
// fraction of what it did.
class TLSStream {
 public:
  using executor_type = tcp::socket::executor_type;
  TLSStream(tcp::socket s, asio::ssl::context& ctx) : sock_(std::move(s)), ctx_(ctx) {
    bio_.sock = &sock_;
  }
  ~TLSStream() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
  }
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& Socket() { return sock_; }
  bool Made() const { return ssl_ != nullptr; }
  // Before Make: the bytes read ahead.
  std::string& Hello() { return bio_.prefix; }
  HelloScan& Scan() { return scan_; }
  void Make() {
    ssl_ = SSL_new(ctx_.native_handle());
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                           SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_);
    SSL_set_read_ahead(ssl_, 1);  // a record's header and body in one read, and what follows
    BIO* b = SocketBIO::New(bio_);
    SSL_set_bio(ssl_, b, b);
  }
  // After Make.
  SSL* Native() { return ssl_; }

  template <typename Handler>
  void async_handshake(Handler&& h) {
    Perform([this](std::size_t&) { return SSL_do_handshake(ssl_); },
            [h = std::forward<Handler>(h)](error_code ec, std::size_t) mutable { h(ec); }, true);
  }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          asio::mutable_buffer buf = *asio::buffer_sequence_begin(b);
          Perform(
              [this, buf](std::size_t& n) { return SSL_read_ex(ssl_, buf.data(), buf.size(), &n); },
              std::move(handler), true, buf.size() == 0);
        },
        token, b);
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          asio::const_buffer buf;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            buf = *it;
            if (buf.size() > 0) {
              break;
            }
          }
          Perform([this,
                   buf](std::size_t& n) { return SSL_write_ex(ssl_, buf.data(), buf.size(), &n); },
                  std::move(handler), true, buf.size() == 0);
        },
        token, b);
  }

 private:
  // Runs `call` (an SSL call: 1 when done, with the bytes it moved in `n`) until it is done or
  // fails, waiting on the socket for what it wants in between. `first`: called from the
  // initiating function, whose handler must not run before it returns.
  template <typename Call, typename Handler>
  void Perform(Call call, Handler&& handler, bool first, bool nothing = false) {
    std::size_t n = 0;
    error_code ec;
    if (!nothing) {
      ERR_clear_error();
      bio_.error = 0;
      int r = call(n);
      if (r != 1) {
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          sock_.async_wait(
              e == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
              [this, call = std::move(call),
               handler = std::forward<Handler>(handler)](error_code ec) mutable {
                if (ec) {
                  std::move(handler)(ec, std::size_t(0));
                  return;
                }
                Perform(std::move(call), std::move(handler), false);
              });
          return;
        }
        ec = Failure(e);
        n = 0;
      }
    }
    if (first) {
      asio::post(sock_.get_executor(), asio::append(std::forward<Handler>(handler), ec, n));
    } else {
      std::forward<Handler>(handler)(ec, n);
    }
  }

  // The failed call's error as Asio's TLS stream gives it.
  error_code Failure(int e) {
    unsigned long err = ERR_get_error();
    if (e == SSL_ERROR_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return asio::ssl::error::stream_truncated;  // the client closed without close_notify
    }
    if (e == SSL_ERROR_SSL || (e == SSL_ERROR_SYSCALL && err != 0)) {
      return error_code(static_cast<int>(err), asio::error::get_ssl_category());
    }
    if (e == SSL_ERROR_SYSCALL) {
      return bio_.error != 0 ? error_code(bio_.error, boost::system::system_category())
                             : error_code(asio::ssl::error::stream_truncated);
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
      return asio::error::eof;
    }
    return asio::ssl::error::unexpected_result;
  }

  tcp::socket sock_;
  asio::ssl::context& ctx_;
  SocketBIO bio_;
  HelloScan scan_;
  SSL* ssl_ = nullptr;
};

tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(TLSStream& s) { return s.Socket(); }

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// The parser callbacks: the request line and fields are copied into the connection's head
// arena (so the input buffer may move), the body is appended to the connection's body.
class RequestParser : public http::basic_parser<true> {
 public:
  using bsv = boost::beast::string_view;
  RequestParser(std::string& head, std::vector<std::array<uint32_t, 4>>& fields, std::string& body)
      : head_(head), fields_(fields), body_(body) {}

  bool expect_continue = false;
  uint32_t method_len = 0;
  uint32_t target_len = 0;
  int version = 11;

 private:
  void on_request_impl(http::verb, bsv method, bsv target, int version, error_code&) override {
    head_.append(method.data(), method.size());
    head_.append(target.data(), target.size());
    method_len = static_cast<uint32_t>(method.size());
    target_len = static_cast<uint32_t>(target.size());
    this->version = version;
  }
  void on_response_impl(int, bsv, int, error_code&) override {}
  void on_field_impl(http::field f, bsv name, bsv value, error_code&) override {
    std::array<uint32_t, 4> slot{static_cast<uint32_t>(head_.size()),
                                 static_cast<uint32_t>(name.size()), 0,
                                 static_cast<uint32_t>(value.size())};
    head_.append(name.data(), name.size());
    slot[2] = static_cast<uint32_t>(head_.size());
    head_.append(value.data(), value.size());
    fields_.push_back(slot);
    // An HTTP/1.0 client knows no interim answers: its expectation is ignored (RFC 9110
    // sections 10.1.1 and 15.2).
    if (f == http::field::expect && version >= 11 &&
        EqualFoldASCII(std::string_view(value.data(), value.size()), "100-continue")) {
      expect_continue = true;
    }
    if (f == http::field::transfer_encoding) {
      transfer_encoding_ = true;
    }
  }
  // A Transfer-Encoding decides the framing (a Content-Length next to it included), and only a
  // final chunked coding frames a request (RFC 9112 section 6.3): with any other the body's end
  // is unknown. Beast refuses chunked next to a Content-Length and takes any other coding for
  // no body at all, which would read the body as the next request.
  void on_header_impl(error_code& ec) override {
    if (transfer_encoding_ && !chunked()) {
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(bsv b, error_code&) override {
    body_.append(b.data(), b.size());
    return b.size();
  }
  void on_chunk_header_impl(std::uint64_t, bsv, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, bsv b, error_code&) override {
    body_.append(b.data(), b.size());
    return b.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string& head_;
  std::vector<std::array<uint32_t, 4>>& fields_;
  std::string& body_;
  bool transfer_encoding_ = false;
};

template <typename Stream>
class Connection final : public ConnectionBase {
 public:
  template <typename... A>
  Connection(std::shared_ptr<ServerState> server, Worker& w, tcp::socket sock, A&&... a)
      : ConnectionBase(w.ctx),
        server_(std::move(server)),
        worker_(w),
        stream_(std::move(sock), std::forward<A>(a)...),
        ex_(*this) {}

  ~Connection() override {
    server_->stats.active.fetch_sub(1, std::memory_order_relaxed);
    CountClosed();
  }

  void Start(bool refuse) {
    refuse_ = refuse;
    worker_.conns.push_front(this);
    pos_ = worker_.conns.begin();
    listed_ = true;
    error_code ec;
    tcp::endpoint peer = Lowest(stream_).remote_endpoint(ec);
    if (!ec) {
      ex_.req_.peer_ = Unmapped(peer.address());
      ex_.req_.peerPort_ = peer.port();
    } else {
      ex_.req_.peer_ = asio::ip::address_v4::any();
    }
    ex_.req_.localPort_ = server_->port;
    Lowest(stream_).set_option(tcp::no_delay(true), ec);
    if constexpr (kTLS) {
      ex_.req_.tls_ = true;
      Deadline(server_->opt.read_timeout);
      AwaitHello();
    } else {
      in_.resize(4096);
      Begin();
    }
  }

  void Resume() override {
    awaiting_ = false;
    ex_.gone_ = nullptr;
    WriteAnswer();
  }

  void Expire() override {
    error_code ec;
    Lowest(stream_).close(ec);
  }

  void Handshake() override {
    if constexpr (kTLS) {
      if (Closed()) {
        OnHandshake(asio::error::operation_aborted);
        return;
      }
      stream_.Make();
      stream_.async_handshake([self = Self()](error_code ec) { self->OnHandshake(ec); });
    }
  }

  bool Closed() override { return !Lowest(stream_).is_open(); }
  const asio::ip::address& Peer() const override { return ex_.req_.peer_; }

 private:
  std::shared_ptr<Connection> Self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }

  void Deadline(std::chrono::seconds d) { deadline_ = worker_.now + d; }

  void Finish() {
    if (listed_) {
      worker_.conns.erase(pos_);
      listed_ = false;
    }
    error_code ec;
    Lowest(stream_).close(ec);
  }

  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

  // Reads the client's first bytes as they come, without a buffer while there are none, until
  // its hello is whole (or is no hello to wait for), and only then makes the TLS state and
  // starts the handshake on those bytes. A client that closes (or is closed by the read
  // time-out) first ends the connection as a failed handshake; one that sent no byte at all
  // as a handshake without a byte.
  void AwaitHello() {
    Lowest(stream_).async_wait(tcp::socket::wait_read, [self = Self()](error_code ec) {
      if (ec) {
        self->OnHandshake(ec);
        return;
      }
      self->ReadHello();
    });
  }

  void ReadHello() {
    if constexpr (kTLS) {
      std::string& got = stream_.Hello();
      for (;;) {
        // Read until the socket has no more (a wait only wakes for bytes that arrive after it),
        // at most what a hello may still take.
        thread_local std::array<char, 16384> chunk;
        std::size_t room = std::min(chunk.size(), HelloScan::kMaxBytes - got.size());
        ssize_t n = ::recv(Lowest(stream_).native_handle(), chunk.data(), room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        }
        if (n <= 0 && got.empty()) {
          OnHandshake(asio::error::eof);  // closed (or reset) before a byte: a TCP check
          return;
        }
        if (n < 0) {
          OnHandshake(error_code(errno, boost::system::system_category()));
          return;
        }
        if (n == 0) {
          OnHandshake(asio::ssl::error::stream_truncated);
          return;
        }
        got.append(chunk.data(), static_cast<std::size_t>(n));
        if (stream_.Scan().Scan(got) != HelloScan::kMore) {
          server_->QueueHandshake(worker_, Self());
          return;
        }
      }
      AwaitHello();
    }
  }

  void OnHandshake(error_code ec) {
    if (ec) {
      if (server_->opt.error_log) {
        std::string reason = ec.message();
        ErrorCode code = ErrorCode::kUnknown;
        if constexpr (kTLS) {
          SSL* ssl = stream_.Made() ? stream_.Native() : nullptr;
          if (const char* r = ssl ? HandshakeFailure(ssl) : nullptr) {
            reason = r;
          } else if (!ssl && stream_.Hello().empty()) {
            // Not a handshake at all: a TCP check that connects and closes.
            reason = kClosedBeforeHandshake;
            code = ErrorCode::kCancelled;
          }
        }
        server_->opt.error_log(Error(code, "TLS handshake error: " + reason), PeerText());
      }
      Finish();
      return;
    }
    if constexpr (kTLS) {
      if (const char* sn = SSL_get_servername(stream_.Native(), TLSEXT_NAMETYPE_host_name)) {
        sni_ = sn;
      }
      ex_.req_.serverName_ = sni_;
      in_.resize(4096);
    }
    Begin();
  }

  std::string PeerText() const {
    const auto& a = ex_.req_.peer_;
    return a.is_v6() ? Sprintf("[%s]:%d", a.to_string(), ex_.req_.peerPort_)
                     : Sprintf("%s:%d", a.to_string(), ex_.req_.peerPort_);
  }

  void Begin() {
    if (refuse_) {
      Fail(503, "too many connections");
      return;
    }
    NextRequest();
  }

  void NextRequest() {
    ex_.res_.Reset();
    ex_.deferred_ = false;
    head_.clear();
    fieldSlots_.clear();
    body_.clear();
    sentContinue_ = false;
    emptyLineBytes_ = 0;
    parser_.emplace(head_, fieldSlots_, body_);
    parser_->eager(true);
    parser_->header_limit(static_cast<std::uint32_t>(server_->opt.header_limit));
    parser_->body_limit(server_->opt.body_limit);
    started_ = false;
    waiting_ = false;
    Parse();
  }

  // The request's first byte (an empty line ahead of it included) is here: the whole request
  // must arrive within the read time-out from now, however the client spreads its bytes.
  void MarkStarted() {
    if (!started_) {
      started_ = true;
      requestDeadline_ = worker_.now + server_->opt.read_timeout;
    }
  }

  void Parse() {
    if (rpos_ < wpos_ && !parser_->got_some()) {
      MarkStarted();
      if (!SkipEmptyLines() || rpos_ == wpos_) {
        if (emptyLineBytes_ > server_->opt.header_limit) {
          Fail(400);
          return;
        }
        ReadMore();
        return;
      }
    }
    if (rpos_ < wpos_) {
      MarkStarted();
      error_code ec;
      std::size_t n = parser_->put(asio::buffer(in_.data() + rpos_, wpos_ - rpos_), ec);
      rpos_ += n;
      if (ec == http::error::need_more) {
        ec = {};
      }
      if (ec) {
        Fail(ec == http::error::body_limit ? 413 : 400);
        return;
      }
      if (parser_->is_done()) {
        Dispatch();
        return;
      }
      if (BareLineFeed()) {
        Fail(400);
        return;
      }
      if (parser_->is_header_done() && parser_->expect_continue && !sentContinue_) {
        sentContinue_ = true;
        Deadline(server_->opt.write_timeout);
        asio::async_write(stream_, asio::buffer(kContinue),
                          [self = Self()](error_code ec, std::size_t) {
                            if (ec) {
                              self->Finish();
                              return;
                            }
                            self->ReadMore();
                          });
        return;
      }
    }
    ReadMore();
  }

  void ReadMore() {
    // Not re-armed per read: a request has its deadline from its first byte, and a kept-alive
    // connection waits for the next one for the idle time-out from the end of the last answer.
    if (started_) {
      deadline_ = requestDeadline_;
    } else if (!waiting_) {
      waiting_ = true;
      Deadline(server_->opt.idle_timeout);
    }
    if (watching_) {
      after_ = After::kParse;  // the watch's read goes on as this one
      return;
    }
    if (rpos_ == wpos_) {
      rpos_ = wpos_ = 0;
    } else if (in_.size() - wpos_ < 1024) {
      if (rpos_ > 0) {
        std::memmove(in_.data(), in_.data() + rpos_, wpos_ - rpos_);
        wpos_ -= rpos_;
        rpos_ = 0;
      }
      if (in_.size() - wpos_ < 1024) {
        if (in_.size() >= server_->opt.header_limit + 8192) {
          Fail(400);
          return;
        }
        in_.resize(in_.size() * 2);
      }
    }
    stream_.async_read_some(asio::buffer(in_.data() + wpos_, in_.size() - wpos_),
                            [self = Self()](error_code ec, std::size_t n) {
                              if (ec) {
                                self->Finish();
                                return;
                              }
                              self->wpos_ += n;
                              self->Parse();
                            });
  }

  void Dispatch() {
    Request& r = ex_.req_;
    std::string_view head = head_;
    r.method_ = head.substr(0, parser_->method_len);
    r.rawTarget_ = head.substr(parser_->method_len, parser_->target_len);
    r.version_ = parser_->version;
    r.fields_.clear();
    for (const auto& s : fieldSlots_) {
      r.fields_.push_back(Field{head.substr(s[0], s[1]), head.substr(s[2], s[3])});
    }
    r.body_ = body_;
    if (!ResolveHostAndTarget(r)) {
      Fail(400);
      return;
    }
    deadline_ = kNever;
    ex_.answerDeadline_ = Clock::now() + server_->opt.write_timeout;
    try {
      server_->opt.handler(ex_);
    } catch (const std::exception&) {
      ex_.res_.Reset();
      ex_.res_.SetStatus(500);
    } catch (...) {
      ex_.res_.Reset();
      ex_.res_.SetStatus(500);
    }
    if (!ex_.deferred_) {
      WriteAnswer();
      return;
    }
    awaiting_ = true;
    if (ex_.gone_) {
      Watch();
    }
  }

  // While a deferred answer is made, a read stays pending so that a client that closes the
  // connection is seen at once (and the handler's OnClientGone runs). Bytes that arrive are kept
  // for the next request (pipelining); the reading of requests takes the pending read over.
  void Watch() {
    if (in_.size() - wpos_ < 1024) {
      if (rpos_ > 0) {
        std::memmove(in_.data(), in_.data() + rpos_, wpos_ - rpos_);
        wpos_ -= rpos_;
        rpos_ = 0;
      }
      if (in_.size() - wpos_ < 1024) {
        return;  // a full buffer of pipelined requests: the client is there
      }
    }
    watching_ = true;
    stream_.async_read_some(
        asio::buffer(in_.data() + wpos_, in_.size() - wpos_),
        [self = Self()](error_code ec, std::size_t n) { self->OnWatch(ec, n); });
  }

  void OnWatch(error_code ec, std::size_t n) {
    watching_ = false;
    After after = std::exchange(after_, After::kNone);
    if (ec) {
      if (after != After::kNone) {
        Finish();  // the reading of the next request, or the linger, ends here
        return;
      }
      // The client closed (or half-closed) its side: the work for the answer may stop; the
      // answer still goes out, and the connection closes after it.
      peerDone_ = true;
      if (awaiting_ && ex_.gone_) {
        std::function<void()> gone = std::move(ex_.gone_);
        ex_.gone_ = nullptr;
        gone();
      }
      return;
    }
    wpos_ += n;
    if (after == After::kParse) {
      Parse();
    } else if (after == After::kDrain) {
      Drain();
    } else if (awaiting_) {
      Watch();
    }
  }

  // One Host field (none only on HTTP/1.0) naming a host with an optional port (RFC 9112
  // section 3.2), whatever the target's form. Two fields are refused because a proxy in front
  // may have read the other one. Then the target (ResolveTarget), with that field as the host
  // of an origin-form target. One pass over the fields for both.
  static bool ResolveHostAndTarget(Request& r) {
    int n = 0;
    std::string_view value;
    for (const Field& f : r.fields_) {
      if (f.name.size() == 4 && EqualFoldASCII(f.name, "host")) {
        if (++n > 1) {
          return false;
        }
        value = f.value;
      }
    }
    if (n == 0 ? r.version_ >= 11 : !ValidAuthority(value)) {
      return false;
    }
    return ResolveTarget(r, value);
  }

  // The origin form and the host of the request's target (`host_field`, the Host field's value,
  // for the origin form). False for the forms no handler serves: the asterisk form (OPTIONS *),
  // the authority form (CONNECT host:port), a relative target, and an absolute form without a
  // valid authority or with user information.
  static bool ResolveTarget(Request& r, std::string_view host_field) {
    std::string_view t = r.rawTarget_;
    if (!t.empty() && t.front() == '/') {
      r.target_ = t;
      r.host_ = host_field;
      return true;
    }
    std::size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0 ||
        !std::isalpha(static_cast<unsigned char>(t[0])) ||
        !std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(sep), SchemeChar)) {
      return false;
    }
    std::string_view rest = t.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || !ValidAuthority(authority)) {
      return false;
    }
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (tail.empty()) {
      r.target_ = "/";
    } else if (tail.front() == '/') {
      r.target_ = tail;
    } else {
      r.ownTarget_.assign("/").append(tail);
      r.target_ = r.ownTarget_;
    }
    r.host_ = authority;
    return true;
  }

  // True when the bytes the parser left for later hold a line ended by LF alone. Beast reads
  // the head and the chunked framing only in whole lines ended by CR LF (a chunk's data and a
  // Content-Length body it takes as they come), so what it leaves is framing, where a bare LF
  // is an error (RFC 9112 section 2.2) that it would otherwise wait on until the read
  // time-out.
  bool BareLineFeed() const {
    const char* p = in_.data() + rpos_;
    const char* end = in_.data() + wpos_;
    while ((p = static_cast<const char*>(
                std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
      if (p == in_.data() + rpos_ || p[-1] != '\r') {
        return true;
      }
      ++p;
    }
    return false;
  }

  // Passes over empty lines ahead of a request line (RFC 7230 section 3.5), as many as the
  // header limit takes. False when the bytes at hand end in a CR that may begin one.
  bool SkipEmptyLines() {
    while (rpos_ < wpos_) {
      char c = in_[rpos_];
      std::size_t n = 0;
      if (c == '\n') {
        n = 1;
      } else if (c == '\r' && rpos_ + 1 < wpos_ && in_[rpos_ + 1] == '\n') {
        n = 2;
      } else if (c == '\r' && rpos_ + 1 == wpos_) {
        return false;
      } else {
        return true;
      }
      rpos_ += n;
      emptyLineBytes_ += n;
    }
    return true;
  }

  // 400 or 413 for a request that cannot be served, 503 over the connection limit; the
  // connection closes after it.
  void Fail(int status, std::string_view body = {}) {
    keepAlive_ = false;
    ex_.res_.Reset();
    ex_.res_.SetStatus(status);
    if (!body.empty()) {
      ex_.res_.SetHeader("Content-Type", "text/plain; charset=utf-8");
      ex_.res_.SetBody(body);
    }
    headOnly_ = false;
    Write(false);
  }

  void WriteAnswer() {
    keepAlive_ = parser_->keep_alive() && !ex_.res_.Closing() && !peerDone_ &&
                 !server_->stopping.load(std::memory_order_relaxed);
    headOnly_ = ex_.req_.method_ == "HEAD";
    Write(parser_->version == 10 && keepAlive_);
  }

  void Write(bool say_keep_alive) {
    const Response& res = ex_.res_;
    int status = res.Status();
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    if (!reason.empty() && reason.front() == '<') {
      reason = {};
    }
    std::string_view server_name = server_->opt.server_name;
    std::string_view date = DateLine();
    bool bodiless = (status >= 100 && status < 200) || status == 204 || status == 304;
    // The head is written into room sized for it once: the status line and the fixed fields
    // with their numbers (under 96 bytes), "Server: " with its line end, the date, and each
    // field's name and value with ": " and a line end (the arena holds them all).
    HeadWriter h(out_, 96 + reason.size() + server_name.size() + 10 + date.size() +
                           res.arena_.size() + 4 * res.slots_.size());
    h.Put("HTTP/1.1 "sv);
    h.Decimal(status);
    h.Put(" "sv);
    h.Put(reason);
    h.Put("\r\n"sv);
    if (!server_name.empty()) {
      h.Put("Server: "sv);
      h.Put(server_name);
      h.Put("\r\n"sv);
    }
    h.Put(date);
    res.ForEachHeader([&h](std::string_view n, std::string_view v) {
      h.Put(n);
      h.Put(": "sv);
      h.Put(v);
      h.Put("\r\n"sv);
    });
    if (!bodiless) {
      h.Put("Content-Length: "sv);
      h.Decimal(res.BodyView().size());
      h.Put("\r\n"sv);
    }
    if (!keepAlive_) {
      h.Put("Connection: close\r\n"sv);
    } else if (say_keep_alive) {
      h.Put("Connection: keep-alive\r\n"sv);
    }
    h.Put("\r\n"sv);
    h.Done();
    std::string_view body = (bodiless || headOnly_) ? std::string_view() : res.BodyView();
    Deadline(server_->opt.write_timeout);
    auto done = [self = Self()](error_code ec, std::size_t) { self->OnWritten(ec); };
    if constexpr (kTLS) {
      // One TLS record for small answers rather than one per buffer.
      if (body.size() <= 16384) {
        out_.append(body);
        asio::async_write(stream_, asio::buffer(out_), std::move(done));
        return;
      }
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out_), asio::buffer(body)};
    asio::async_write(stream_, bufs, std::move(done));
  }

  void OnWritten(error_code ec) {
    if (ec) {
      Finish();
      return;
    }
    if (peerDone_) {
      Finish();
      return;
    }
    if (!keepAlive_) {
      Linger();
      return;
    }
    NextRequest();
  }

  // Half-closes and reads what the client still sends for a moment, so that unread request
  // bytes do not turn the close into a reset that destroys the answer in flight.
  void Linger() {
    error_code ec;
    Lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Finish();
      return;
    }
    deadline_ = worker_.now + std::chrono::seconds(2);
    if (watching_) {
      after_ = After::kDrain;
      return;
    }
    Drain();
  }

  void Drain() {
    Lowest(stream_).async_read_some(asio::buffer(in_.data(), in_.size()),
                                    [self = Self()](error_code ec, std::size_t) {
                                      if (ec) {
                                        self->Finish();
                                        return;
                                      }
                                      self->Drain();
                                    });
  }

  std::shared_ptr<ServerState> server_;
  Worker& worker_;
  Stream stream_;
  Exchange ex_;
  std::string sni_;
  std::vector<char> in_;
  std::size_t rpos_ = 0;
  std::size_t wpos_ = 0;
  std::string head_;
  std::vector<std::array<uint32_t, 4>> fieldSlots_;
  std::string body_;
  std::string out_;
  std::optional<RequestParser> parser_;
  std::size_t emptyLineBytes_ = 0;             // empty lines passed over ahead of this request
  enum class After { kNone, kParse, kDrain };  // what the watch's read goes on with
  After after_ = After::kNone;
  bool watching_ = false;  // the watch's read is pending
  bool awaiting_ = false;  // a deferred answer is being made
  bool peerDone_ = false;  // the watch saw the client close its side
  bool started_ = false;
  bool waiting_ = false;  // the idle deadline of the wait for the next request is set
  Clock::time_point requestDeadline_ = kNever;
  bool sentContinue_ = false;
  bool keepAlive_ = true;
  bool headOnly_ = false;
  bool refuse_ = false;
};

// ---- server ----

namespace {
constexpr int kAcceptBatch = 256;  // connections a loop accepts in one turn, past the first
constexpr std::chrono::milliseconds kHandshakeWait{100};
}  // namespace

void ServerState::Accept(Worker& w) {
  w.acceptor.async_accept(w.ctx, [self = shared_from_this(), &w](error_code ec, tcp::socket s) {
    if (w.stopped) {
      return;
    }
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        return;
      }
      int e = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
        // Out of descriptors or memory: wait a little for connections to end.
        self->stats.accept_retries.fetch_add(1, std::memory_order_relaxed);
        w.delay = w.delay.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(w.delay * 2, std::chrono::milliseconds(1000));
        w.backoff.expires_after(w.delay);
        w.backoff.async_wait([self, &w](error_code ec) {
          if (!ec && !w.stopped) {
            self->Accept(w);
          }
        });
        return;
      }
      if (ec.category() == boost::system::system_category() &&
          (e == ECONNABORTED || e == EPROTO || e == EPERM || e == EINTR || e == EAGAIN)) {
        self->stats.accept_retries.fetch_add(1, std::memory_order_relaxed);
        self->Accept(w);
        return;
      }
      if (self->opt.on_fatal) {
        self->opt.on_fatal(Error(Sprintf("accept tcp %s: %s", self->opt.address, ec.message())));
      }
      return;
    }
    w.delay = std::chrono::milliseconds(0);
    self->Take(w, std::move(s));
    // The rest of the accept queue at once (up to a bound), rather than one connection each
    // turn of the loop: under a flood of connections a new client would otherwise wait in the
    // kernel's queue behind every one of them, a turn of the loop each.
    for (int i = 0; i < kAcceptBatch && !w.stopped; ++i) {
      tcp::socket more(w.ctx);
      error_code aec;
      w.acceptor.accept(more, aec);
      if (aec) {
        break;  // nothing more queued, or an error the next accept handles
      }
      self->Take(w, std::move(more));
    }
    self->Accept(w);
  });
}

void ServerState::Take(Worker& w, tcp::socket s) {
  stats.accepted.fetch_add(1, std::memory_order_relaxed);
  int64_t active = stats.active.fetch_add(1, std::memory_order_relaxed);
  CountOpened();
  // Over the limit: the connection only gets 503 (after its handshake, over TLS) and closes.
  bool refuse = active >= opt.concurrency;
  if (refuse) {
    stats.refused.fetch_add(1, std::memory_order_relaxed);
  }
  if (opt.tls) {
    auto c = std::make_shared<Connection<TLSStream>>(shared_from_this(), w, std::move(s), *opt.tls);
    c->Start(refuse);
  } else {
    auto c = std::make_shared<Connection<tcp::socket>>(shared_from_this(), w, std::move(s));
    c->Start(refuse);
  }
}

// The handshakes of a loop start one a turn of the loop, the client addresses in turn, each
// address's newest hello first. A TLS handshake's first step (the key exchange and the
// signature) is the most CPU a connection takes; started as their hellos came, a flood of 10,000
// whole hellos put every new client's handshake behind all of them (2.2 to 2.5 s). One a turn
// lets the loop's other work (accepts, reads, answers) run between two; addresses in turn serve
// a client from elsewhere after at most one handshake of each address that waits, however many
// hellos a flooding address has queued; newest first serves an address's new client next, while
// its older hellos (a flood's, whose clients have often gone) wait, holding their bytes but no
// TLS state, until the flood has passed or their read time-out closes them. Once an address's
// oldest hello has waited kHandshakeWait, every other step of that address is its oldest's, so
// that a client whose hello came just before a flood's is not buried under it.
void ServerState::QueueHandshake(Worker& w, std::shared_ptr<ConnectionBase> c) {
  Worker::Hellos& h = w.hellos[c->Peer()];
  if (h.queue.empty()) {
    w.turns.push_back(c->Peer());
  }
  h.queue.emplace_back(std::move(c), Clock::now());
  if (!w.handshaking) {
    w.handshaking = true;
    asio::post(w.ctx, [self = shared_from_this(), &w] { self->NextHandshake(w); });
  }
}

void ServerState::NextHandshake(Worker& w) {
  if (w.turns.empty() || w.stopped) {
    w.handshaking = false;
    DropClosedHellos(w);
    return;
  }
  asio::ip::address peer = w.turns.front();
  w.turns.pop_front();
  auto it = w.hellos.find(peer);
  if (it == w.hellos.end()) {  // cannot be: an address has a turn while it has hellos queued
    asio::post(w.ctx, [self = shared_from_this(), &w] { self->NextHandshake(w); });
    return;
  }
  Worker::Hellos& h = it->second;
  std::shared_ptr<ConnectionBase> c;
  h.oldest = !h.oldest && Clock::now() - h.queue.front().second >= kHandshakeWait;
  if (h.oldest) {
    c = std::move(h.queue.front().first);
    h.queue.pop_front();
  } else {
    c = std::move(h.queue.back().first);
    h.queue.pop_back();
  }
  if (h.queue.empty()) {
    w.hellos.erase(it);
  } else {
    w.turns.push_back(peer);
  }
  c->Handshake();
  asio::post(w.ctx, [self = shared_from_this(), &w] { self->NextHandshake(w); });
}

void ServerState::DropClosedHellos(Worker& w) {
  std::vector<std::shared_ptr<ConnectionBase>> closed;
  for (auto it = w.hellos.begin(); it != w.hellos.end();) {
    std::erase_if(it->second.queue, [&](auto& h) {
      if (w.stopped || h.first->Closed()) {
        closed.push_back(std::move(h.first));
        return true;
      }
      return false;
    });
    if (it->second.queue.empty()) {
      it = w.hellos.erase(it);
    } else {
      ++it;
    }
  }
  if (!closed.empty()) {
    std::erase_if(w.turns, [&](const asio::ip::address& a) { return !w.hellos.contains(a); });
  }
  for (auto& c : closed) {
    c->Handshake();  // fails at once: closed
  }
}

void ServerState::Sweep(Worker& w) {
  // While a release round lasts, a sweep (with its step) every kReleaseEvery.
  w.sweep.expires_after(w.releasing
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(kReleaseEvery)
                            : std::chrono::milliseconds(1000));
  w.sweep.async_wait([self = shared_from_this(), &w](error_code ec) {
    if (ec || w.stopped) {
      return;
    }
    w.now = Clock::now();
    for (auto it = w.conns.begin(); it != w.conns.end();) {
      ConnectionBase* c = *it++;
      if (c->deadline_ <= w.now) {
        c->deadline_ = kNever;
        c->Expire();
      }
    }
    self->DropClosedHellos(w);
    ReleaseAfterCloses(w);
    self->Sweep(w);
  });
}

Result<tcp::endpoint> ResolveListenAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(Sprintf("listen tcp %s: address %s: missing port in address", address, address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  unsigned port = 0;
  auto pr = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || pr.ec != std::errc() || pr.ptr != port_text.data() + port_text.size() ||
      port > 65535) {
    return Error(Sprintf("listen tcp %s: invalid port %q", address, port_text));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    return tcp::endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
  }
  if (host == "localhost") {
    return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  }
  error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    return tcp::endpoint(Unmapped(a), static_cast<uint16_t>(port));
  }
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), "", ec);
  if (ec || results.empty()) {
    return Error(Sprintf("listen tcp %s: lookup %s: %s", address, host,
                         ec ? ec.message() : std::string("no such host")));
  }
  return tcp::endpoint(results.begin()->endpoint().address(), static_cast<uint16_t>(port));
}

namespace {

Status OpenAcceptor(tcp::acceptor& a, const tcp::endpoint& ep, std::string_view address,
                    bool reuse_port) {
  error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) {
    return Error(Sprintf("listen tcp %s: socket: %s", address, ec.message()));
  }
  if (ep.protocol() == tcp::v6()) {
    a.set_option(asio::ip::v6_only(false), ec);
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  int one = 1;
  if (reuse_port &&
      ::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return Error(Sprintf("listen tcp %s: setsockopt: %s", address, std::strerror(errno)));
  }
  a.bind(ep, ec);
  if (ec) {
    return Error(Sprintf("listen tcp %s: bind: %s", address, ec.message()));
  }
  if (!reuse_port) {
    return OkStatus();
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error(Sprintf("listen tcp %s: listen: %s", address, ec.message()));
  }
  a.non_blocking(true, ec);  // the accepts after the first of a turn (ServerState::Accept)
  if (ec) {
    return Error(Sprintf("listen tcp %s: %s", address, ec.message()));
  }
  return OkStatus();
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(Options options, Loops& loops) {
  auto ep = ResolveListenAddress(options.address);
  if (!ep.ok()) {
    return ep.error();
  }
  auto state = std::make_shared<ServerState>();
  state->opt = std::move(options);
  tcp::endpoint where = *ep;
  // SO_REUSEPORT would let a second listener of the same user share the port silently: an
  // exclusive bind first proves the port free (and picks it when 0 was asked for).
  {
    asio::io_context io;
    tcp::acceptor probe(io);
    Status s = OpenAcceptor(probe, where, state->opt.address, false);
    if (!s.ok() && !probe.is_open() && where.address() == asio::ip::address_v6::any()) {
      // No IPv6 on this host: every IPv4 address instead.
      error_code ec;
      probe.close(ec);
      where = tcp::endpoint(asio::ip::address_v4::any(), where.port());
      s = OpenAcceptor(probe, where, state->opt.address, false);
    }
    if (!s.ok()) {
      return s.error();
    }
    error_code ec;
    where.port(probe.local_endpoint(ec).port());
    state->port = where.port();
  }
  for (std::size_t i = 0; i < loops.Size(); ++i) {
    auto w = std::make_unique<Worker>(loops.Context(i));
    if (Status s = OpenAcceptor(w->acceptor, where, state->opt.address, true); !s.ok()) {
      return s.error();
    }
    state->workers.push_back(std::move(w));
  }
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

void Server::Serve() {
  for (auto& w : state_->workers) {
    asio::post(w->ctx, [s = state_, w = w.get()] {
      s->Sweep(*w);
      s->Accept(*w);
    });
  }
}

void Server::Stop() {
  std::call_once(state_->stop_once, [this] {
    state_->stopping = true;
    std::vector<std::shared_ptr<std::promise<void>>> done;
    std::vector<std::future<void>> waits;
    for (auto& w : state_->workers) {
      if (w->ctx.stopped()) {
        continue;
      }
      auto p = std::make_shared<std::promise<void>>();
      waits.push_back(p->get_future());
      asio::post(w->ctx, [s = state_, w = w.get(), p] {
        w->stopped = true;
        error_code ec;
        w->acceptor.close(ec);
        w->sweep.cancel();
        w->backoff.cancel();
        for (auto it = w->conns.begin(); it != w->conns.end();) {
          ConnectionBase* c = *it++;
          c->Expire();
        }
        s->DropClosedHellos(*w);
        p->set_value();
      });
    }
    for (auto& f : waits) {
      f.wait();
    }
  });
}

void Server::Adopt(int fd) {
  Worker& w = *state_->workers.front();
  asio::post(w.ctx, [s = state_, &w, fd] {
    tcp::socket sock(w.ctx);
    error_code ec;
    sock.assign(tcp::v6(), fd, ec);
    if (ec || w.stopped) {
      ::close(fd);
      return;
    }
    s->Take(w, std::move(sock));
  });
}

Server::~Server() { Stop(); }

uint16_t Server::Port() const { return state_->port; }

const ServerStats& Server::Stats() const { return state_->stats; }

}  // namespace helmix::httpserver
