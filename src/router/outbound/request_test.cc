/*
 * Exercises the outbound client end to end against local fake cache nodes: the bytes of the
 * request, how answers become HTTPResult fields (gzip, caps, 1xx, redirects), failures before and
 * during the exchange, address families, TLS verification and session resumption, cancellation
 * when an Outbound goes, per-client read time-outs, the idle reaper, the blocking form, HostOnly
 * and Ungzip. Most tests go through Send, which starts the request via SharedOutbound and blocks
 * on a future, so they share one client cache keyed "scheme:" + host:port + ":" + TLS-check flag
 * (0 or 1). Tests that count handshakes or watch destruction build an Outbound of their own, so
 * the shared cache cannot disturb them.
 */
#include "src/router/outbound/request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/helpers/pools.h"
#include "src/router/outbound/clientcache.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_endpoint_owner.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/silent_node.h"

namespace helmix::reqrouter {
namespace {

// The pointer is kept only so the registration runs during static initialisation; gtest takes
// ownership of the environment, and [[maybe_unused]] silences the warning for a variable nothing
// reads.
[[maybe_unused]] ::testing::Environment* const kLoggerEnv =
    ::testing::AddGlobalTestEnvironment(new helmix::testing::LoggerEnvironment);

using helmix::testing::FakeAnswer;
using helmix::testing::FakeCacheNode;

// Held as nanoseconds so that 5 * kSecond or kSecond / 5 stays in the type of HTTPRequest::timeout
// without casts.
constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);

// Blocks the calling thread until the callback has run, so it must never be called on a thread of
// its own pool. The pool is static, built on first use and shared by every test. Capturing p by
// reference holds because f.get() returns only after set_value, and the callback runs exactly once
// on a context that is never stopped.
HTTPResult Send(HTTPRequest req) {
  static IoPool pool(2);
  std::promise<HTTPResult> p;
  auto f = p.get_future();
  DoRequestAsync(pool.Next(), std::move(req), [&p](HTTPResult r) { p.set_value(std::move(r)); });
  return f.get();
}

// Leaves host empty and tlsCheck false, so the Host header follows the URL and the certificate is
// not checked.
HTTPRequest Get(const std::string& url, std::chrono::nanoseconds timeout = 5 * kSecond) {
  HTTPRequest r;
  r.method = "GET";
  r.url = url;
  r.timeout = timeout;
  return r;
}

TEST(DoRequestTest, WireFormOfTheRequest) {
  FakeCacheNode node;
  node.SetAnswer({});
  HTTPRequest req = Get(node.BaseURL() + "/health/check?x=1#frag");
  req.host = "cdn.example.com";
  // Covers the header rules at once: "Accept" and "accept" differ in case, so both are sent; the
  // two "X-Token" entries share a name, so the later one wins; a name with a space and a value
  // with CRLF are dropped whole, not cleaned.
  req.headers = {{"Accept", "application/vnd.router.healthcheck+json"},
                 {"accept", "text/html"},
                 {"X-Token", "secret"},
                 {"X-Token", "secret2"},
                 {"Bad Name", "v"},
                 {"X-Split", "a\r\nInjected: yes"},
                 {"Connection", "keep-alive"}};
  auto r = Send(req);
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_EQ(node.Count(), 1u);
  auto got = node.Requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/health/check?x=1");
  EXPECT_EQ(got.Values("Host"), std::vector<std::string>{"cdn.example.com"});
  EXPECT_EQ(got.Values("User-Agent"), std::vector<std::string>{"Corvane Request Router/7.6.0"});
  EXPECT_EQ(got.Values("Connection"), std::vector<std::string>{"keep-alive"});
  EXPECT_EQ(got.Values("Accept"),
            std::vector<std::string>{"application/vnd.router.healthcheck+json"});
  EXPECT_EQ(got.Values("accept"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(got.Values("X-Token"), std::vector<std::string>{"secret2"});
  EXPECT_TRUE(got.Values("X-Split").empty());
  EXPECT_EQ(got.raw.find("Injected"), std::string::npos);
  EXPECT_EQ(got.raw.find("Bad Name"), std::string::npos);
  // rfind at position 0 is a prefix test: the request line, without the fragment, is followed
  // straight by the overriding Host header.
  EXPECT_EQ(got.raw.rfind("GET /health/check?x=1 HTTP/1.1\r\nHost: cdn.example.com\r\n", 0), 0u);
}

// A Host entry in the headers, in any letter case, beats req.host, and exactly one Host line
// reaches the wire.
TEST(DoRequestTest, HostKeyOfTheHeadersIsTheOverride) {
  FakeCacheNode node;
  for (const char* name : {"Host", "host", "HOST"}) {
    SCOPED_TRACE(name);
    std::size_t before = node.Count();
    HTTPRequest req = Get(node.BaseURL() + "/");
    req.host = "from-argument.example";
    req.headers = {{name, "from-map.example"}};
    auto r = Send(req);
    ASSERT_FALSE(r.error) << r.error->Text();
    // The node keeps every request it got, so index `before` picks the one sent in this round.
    auto got = node.Requests()[before];
    int hosts = 0;
    for (const auto& [n, v] : got.headers) {
      if (n == "Host" || n == "host" || n == "HOST") {
        ++hosts;
        EXPECT_EQ(v, "from-map.example");
      }
    }
    EXPECT_EQ(hosts, 1);
  }
  // Without an override the Host follows the URL.
  auto r = Send(Get(node.BaseURL() + "/"));
  ASSERT_FALSE(r.error);
  // HostPort carries the port, so the URL-derived Host includes it.
  EXPECT_EQ(node.Requests().back().Values("Host"), std::vector<std::string>{node.HostPort()});
}

TEST(DoRequestTest, Answers) {
  // Exactly the cap, so appending one byte gives the smallest body that is over it.
  const std::string big(kMaxBodyBytes, 'a');
  struct Case {
    const char* name;
    FakeAnswer answer;
    int status;
    std::string contentType;
    std::size_t bodySize;
    std::string error;  // empty: none
  };
  FakeAnswer no_type;
  no_type.contentType = "";
  no_type.body = "ok";
  FakeAnswer gz;
  gz.body = helmix::testing::Gzip("inflated");
  gz.headers = {{"Content-Encoding", "gzip"}};
  FakeAnswer gz_upper = gz;
  gz_upper.headers = {{"Content-Encoding", "GZIP"}};
  FakeAnswer gz_cap;
  gz_cap.status = 203;
  gz_cap.body = helmix::testing::Gzip(big);
  gz_cap.headers = {{"Content-Encoding", "gzip"}};
  FakeAnswer gz_over = gz_cap;
  gz_over.body = helmix::testing::Gzip(big + "a");
  FakeAnswer gz_bad;
  gz_bad.body = "not gzip at all";
  gz_bad.headers = {{"Content-Encoding", "gzip"}};
  FakeAnswer raw_over;
  raw_over.body = big + "a";
  FakeAnswer redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "http://192.0.2.1/"}};
  FakeAnswer until;
  until.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody to the end";
  const std::string final200 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  FakeAnswer continued;
  continued.raw = "HTTP/1.1 100 Continue\r\n\r\n" + final200;
  FakeAnswer hints;
  hints.raw =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + final200;
  FakeAnswer interim_only;
  interim_only.raw = "HTTP/1.1 100 Continue\r\n\r\n";
  FakeAnswer too_many;
  // Six interim answers are refused (see the table), while the two in `hints` pass.
  for (int i = 0; i < 6; ++i) {
    too_many.raw += "HTTP/1.1 100 Continue\r\n\r\n";
  }
  too_many.raw += final200;
  FakeAnswer switching;
  switching.raw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n";

  // The expected content types show that FakeAnswer's default is text/html; with the type emptied,
  // the result reports "text/plain; charset=utf-8". An uppercase "GZIP" is not inflated, so the
  // body keeps its compressed size. A gzip body over the cap still reports status 203 with an
  // empty body. A raw body over the cap leaves status and type unset. The read-to-close body "body
  // to the end" is 15 bytes. A 101 counts as final, with no body.
  const std::vector<Case> cases = {
      {"no content type", no_type, 200, "text/plain; charset=utf-8", 2, ""},
      {"gzip inflated", gz, 200, "text/html", 8, ""},
      {"other case of gzip left alone", gz_upper, 200, "text/html", gz.body.size(), ""},
      {"gzip of exactly the cap", gz_cap, 203, "text/html", kMaxBodyBytes, ""},
      {"gzip over the cap", gz_over, 203, "text/html", 0,
       "gzip read: decompressed body over 10485760 bytes"},
      {"broken gzip", gz_bad, 200, "text/html", 0, "gzip reset: gzip: invalid header"},
      {"raw body over the cap", raw_over, 0, "", 0, "read: body over 10485760 bytes"},
      {"redirect not followed", redirect, 302, "text/html", 0, ""},
      {"body to the end of the connection", until, 200, "text/plain", 15, ""},
      {"100 Continue before the answer", continued, 200, "text/plain; charset=utf-8", 2, ""},
      {"103 and 100 before the answer", hints, 200, "text/plain; charset=utf-8", 2, ""},
      {"only an interim answer", interim_only, 0, "", 0,
       "read: connection closed before the answer was complete"},
      {"six interim answers", too_many, 0, "", 0, "read: too many 1xx informational responses"},
      {"101 is final", switching, 101, "text/plain; charset=utf-8", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCacheNode node;
    node.SetAnswer(c.answer);
    auto r = Send(Get(node.BaseURL() + "/"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentType, c.contentType);
    EXPECT_EQ(r.body.size(), c.bodySize);
    EXPECT_EQ(r.error ? r.error->Text() : "", c.error);
    // The duration is filled in even when the exchange fails.
    EXPECT_GE(r.duration.count(), 0);
  }
}

TEST(DoRequestTest, FailuresBeforeAndDuringTheExchange) {
  FakeCacheNode hang;
  FakeAnswer h;
  h.hang = true;
  hang.SetAnswer(h);
  // The node goes at the end of the block, leaving a port that was just in use and now has no
  // listener; the refusal case relies on nothing taking it meanwhile.
  uint16_t closed_port;
  {
    FakeCacheNode gone;
    closed_port = gone.Port();
  }
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    const char* name;
    HTTPRequest req;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"connection refused", Get(closed_url),
       "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused"},
      {"time-out 0 fails at once", Get(hang.BaseURL() + "/", std::chrono::nanoseconds(0)),
       "timeout"},
      {"negative time-out", Get(hang.BaseURL() + "/", std::chrono::nanoseconds(-1)), "timeout"},
      {"no answer within the deadline", Get(hang.BaseURL() + "/", kSecond / 5), "timeout"},
      {"other scheme", Get("ftp://127.0.0.1/"), "unsupported protocol scheme \"ftp\""},
      {"unknown name", Get("http://no-such-host.invalid/"),
       "dial tcp no-such-host.invalid:80: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t conns = hang.Connections();
    auto r = Send(c.req);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), c.error);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
    // A deadline of zero or less fails before dialling: the hanging node sees no new connection.
    if (c.req.timeout <= std::chrono::nanoseconds::zero()) {
      EXPECT_EQ(hang.Connections(), conns);
    }
  }
}

// The last URL has no path, and its name must lead to the IPv4 node, the only one listening on
// that port; the counts check that each request reached one node.
TEST(DoRequestTest, AddressFamiliesAndNames) {
  FakeCacheNode v6({.ipv6 = true});
  FakeCacheNode v4;
  for (const std::string& url :
       {v6.BaseURL() + "/", v4.BaseURL() + "/", "http://localhost:" + std::to_string(v4.Port())}) {
    SCOPED_TRACE(url);
    auto r = Send(Get(url));
    EXPECT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(v6.Count(), 1u);
  EXPECT_EQ(v4.Count(), 2u);
}

// Verification is off by default, so an untrusted certificate passes, while the same URL with
// tlsCheck set fails in the handshake; the two flags make two separate cache entries.
TEST(DoRequestTest, TLSVerificationPerKey) {
  FakeCacheNode untrusted({.tls = true});
  auto r = Send(Get(untrusted.BaseURL() + "/"));
  EXPECT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.status, 200);
  HTTPRequest verified = Get(untrusted.BaseURL() + "/");
  verified.tlsCheck = true;
  r = Send(verified);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text().rfind("tls handshake: ", 0), 0u) << r.error->Text();
  // Two clients, one per flag.
  EXPECT_TRUE(SharedOutbound().Clients().Lookup("https:" + untrusted.HostPort() + ":0"));
  EXPECT_TRUE(SharedOutbound().Clients().Lookup("https:" + untrusted.HostPort() + ":1"));

  // A node whose certificate the trust store holds passes verification, by address and name.
  FakeCacheNode trusted({.tls = true});
  std::string file = ::testing::TempDir() + "/fake-node-ca.pem";
  std::ofstream(file) << trusted.Cert().certPEM;
  // Makes the fake node's own certificate the trust store for clients created from here on. It
  // changes the whole process's environment, so it is unset at the end.
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  for (const std::string& url :
       {trusted.BaseURL() + "/", "https://localhost:" + std::to_string(trusted.Port()) + "/"}) {
    HTTPRequest req = Get(url);
    req.tlsCheck = true;
    r = Send(req);
    EXPECT_FALSE(r.error) << url << ": " << r.error->Text();
  }
  unsetenv("SSL_CERT_FILE");
}

// Each Outbound has clients of its own; later TLS connections through one client resume the
// session of the first, with and without the certificate check.
TEST(DoRequestTest, OwnOutboundResumesTLSSessions) {
  // One Outbound per flag, so its handshake counters start at zero; of the four requests, the
  // first handshakes in full and the other three resume its session. Each Outbound goes at the end
  // of its round, and its destructor waits for its requests.
  IoPool io(1);
  FakeCacheNode node({.tls = true});
  std::string file = ::testing::TempDir() + "/fake-node-resume-ca.pem";
  std::ofstream(file) << node.Cert().certPEM;
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  for (bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    Outbound out(io);
    for (int i = 0; i < 4; ++i) {
      auto r = out.Do(verify, "GET", "", node.BaseURL() + "/", 5 * kSecond, {});
      ASSERT_FALSE(r.error) << r.error->Text();
      EXPECT_EQ(r.status, 200);
    }
    EXPECT_EQ(out.tlsFullHandshakes.load(), 1u);
    EXPECT_EQ(out.tlsResumed.load(), 3u);
    std::string key = "https:" + node.HostPort() + (verify ? ":1" : ":0");
    EXPECT_TRUE(out.Clients().Lookup(key));
  }
  unsetenv("SSL_CERT_FILE");
  // Another Outbound knows none of those clients.
  Outbound other(io);
  // A fresh Outbound starts with an empty cache of its own.
  EXPECT_FALSE(other.Clients().Lookup("https:" + node.HostPort() + ":0"));
}

// An Outbound that goes cancels the requests still in flight and returns once each of their
// callbacks has returned, also that of a request a callback started meanwhile (as a validation
// starts its next node's): none outlives it. The node never answers, so nothing but the
// cancel ends them before their deadline.
TEST(DoRequestTest, GoingOutboundEndsItsRequestsInFlight) {
  std::mutex mu;
  std::vector<std::string> ended;  // the error of each callback, guarded by mu
  IoPool io(1);
  helmix::testing::SilentNode node;
  ASSERT_TRUE(node.ok());
  auto out = std::make_unique<Outbound>(io);
  // A raw pointer for the callback: the destructor waits for every callback to return, so the
  // Outbound outlives each use of o.
  Outbound* o = out.get();
  const HTTPRequest req = Get(node.BaseURL() + "/hc", 600 * kSecond);
  HTTPCallback record = [&](HTTPResult r) {
    std::lock_guard l(mu);
    ended.push_back(r.error ? r.error->Text() : "answered " + std::to_string(r.status));
  };
  // This callback runs while the Outbound is being destroyed and starts another request then; that
  // request is cancelled at once, so three "canceled" are expected, two initial plus this one.
  o->DoAsync(io.Next(), req, [&, o](HTTPResult r) {
    record(std::move(r));
    o->DoAsync(io.Next(), req, record);
  });
  o->DoAsync(io.Next(), req, record);
  // Returns only after every callback has returned, so `ended` is complete when read below.
  out.reset();
  std::lock_guard l(mu);
  EXPECT_EQ(ended, (std::vector<std::string>{"canceled", "canceled", "canceled"}));
}

TEST(DoRequestTest, ClientKeepsTheReadTimeoutOfTheRequestThatMadeIt) {
  FakeCacheNode node;
  // A second is short against the deadline below and long enough for a loaded machine's first
  // request.
  auto r = Send(Get(node.BaseURL() + "/", kSecond));
  ASSERT_FALSE(r.error);
  auto info = SharedOutbound().Clients().Lookup("http:" + node.HostPort() + ":0");
  ASSERT_TRUE(info);
  // The client was created by a one-second request and keeps that read time-out; later requests on
  // the same key inherit it.
  EXPECT_EQ(info->readTimeout, kSecond);
  FakeAnswer slow;
  slow.hang = true;
  node.SetAnswer(slow);
  auto started = std::chrono::steady_clock::now();
  // A 60 s deadline on the same key, against a node that now hangs.
  r = Send(Get(node.BaseURL() + "/", 60 * kSecond));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "timeout");
  // The one-second read time-out ended it, not the 60 s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(DoRequestTest, ReaperDropsClientsIdleForADay) {
  FakeCacheNode a, b;
  ASSERT_FALSE(Send(Get(a.BaseURL() + "/")).error);
  ASSERT_FALSE(Send(Get(b.BaseURL() + "/")).error);
  std::string ka = "http:" + a.HostPort() + ":0", kb = "http:" + b.HostPort() + ":0";
  int64_t now = SharedOutbound().Clients().Lookup(ka)->lastUsed;
  // Calls Reap directly instead of waiting for the hourly timer; lastUsed is in seconds. 86401 s
  // is just over a day and 86000 s just under, so only a's client is dropped.
  SharedOutbound().Clients().SetLastUsed(ka, now - 86401);
  SharedOutbound().Clients().SetLastUsed(kb, now - 86000);
  SharedOutbound().Clients().Reap(now);
  EXPECT_FALSE(SharedOutbound().Clients().Lookup(ka));
  EXPECT_TRUE(SharedOutbound().Clients().Lookup(kb));
  // The next request makes a new client.
  ASSERT_FALSE(Send(Get(a.BaseURL() + "/")).error);
  EXPECT_TRUE(SharedOutbound().Clients().Lookup(ka));
}

TEST(DoRequestTest, BlockingFormAndHostOnly) {
  FakeCacheNode node;
  // A fresh node, so Requests()[0] is this HEAD request.
  auto r = DoRequest(false, "HEAD", "", node.BaseURL() + "/", 5 * kSecond, {});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(node.Requests()[0].method, "HEAD");

  // HostOnly drops a trailing port but keeps IPv6 brackets; ":80", with no host before the colon,
  // comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"example.com:443", "example.com"},
      {"example.com", "example.com"},
      {"[2001:db8::1]:8443", "[2001:db8::1]"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {":80", ":80"}};
  for (const auto& [in, want] : hosts) {
    EXPECT_EQ(HostOnly(in), want) << in;
  }
}

TEST(UngzipTest, Errors) {
  // Empty input fails when the reader starts; two concatenated gzip members inflate to both texts
  // joined; a stream cut short fails while reading.
  EXPECT_EQ(Ungzip("").error().Text(), "gzip reset: EOF");
  std::string gz = helmix::testing::Gzip("hello world");
  EXPECT_EQ(*Ungzip(gz), "hello world");
  EXPECT_EQ(*Ungzip(gz + gz), "hello worldhello world");
  EXPECT_EQ(Ungzip(gz.substr(0, gz.size() - 6)).error().Text(), "gzip read: unexpected EOF");
  std::string corrupt = gz;
  corrupt[gz.size() - 5] ^= 0x55;  // the length trailer
  // Only the message is compared here, not the full text.
  EXPECT_EQ(Ungzip(corrupt).error().Message(), "gzip read");
}

}  // namespace
}  // namespace helmix::reqrouter
