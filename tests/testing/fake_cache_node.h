// A fake cache node for tests and benchmarks: an HTTP/1.1 server on 127.0.0.1 or [::1], plain
// or TLS (a self-signed certificate made at start with OpenSSL), that records every raw
// request and answers from a script: a fixed answer, a handler, delays, hangs and raw bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helmix::testing {

struct FakeAnswer {
  int status = 200;
  // No Content-Type header when empty.
  std::string contentType = "text/html";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answers; the connection stays open until the node stops.
  bool hang = false;
  // Written as is instead of a formed answer when not empty.
  std::string raw;
};

struct RecordedRequest {
  std::string raw;  // request line and header lines, as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  // Values of every header named exactly `name`.
  std::vector<std::string> Values(const std::string& name) const;
};

// A self-signed certificate and its key, in PEM, for "localhost", 127.0.0.1 and ::1.
struct TestCert {
  std::string certPEM;
  std::string keyPEM;
};
// `cn` and `san` (OpenSSL's subjectAltName text) name other hosts, e.g. for certificate choices.
TestCert MakeSelfSignedCert(std::string_view cn = "localhost",
                            std::string_view san = "DNS:localhost,IP:127.0.0.1,IP:::1");

// gzip of `data` (for scripted answers).
std::string Gzip(const std::string& data);
// gzip of `n` zero bytes at the best compression (about a thousandth of `n`), made in pieces so
// that the zeros never sit in memory whole: a decompression bomb. With `stated`, its trailer's
// size field says that instead of the true size (mod 2^32).
std::string GzipZeros(size_t n, std::optional<uint32_t> stated = std::nullopt);

class FakeCacheNode {
 public:
  struct Options {
    bool ipv6 = false;
    bool tls = false;
    int threads = 1;
    // The port to listen on; 0: one the kernel picks.
    uint16_t port = 0;
  };
  FakeCacheNode();
  explicit FakeCacheNode(Options opts);
  ~FakeCacheNode();
  FakeCacheNode(const FakeCacheNode&) = delete;
  FakeCacheNode& operator=(const FakeCacheNode&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https, or [::1]).
  std::string BaseURL() const;
  // The host part "127.0.0.1:<port>" or "[::1]:<port>".
  std::string HostPort() const;
  const TestCert& Cert() const { return cert_; }

  void SetAnswer(FakeAnswer a);
  void SetHandler(std::function<FakeAnswer(const RecordedRequest&)> h);

  std::size_t Count() const;
  std::vector<RecordedRequest> Requests() const;
  // Waits until at least n requests arrived; false after `timeout`.
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least n connections were accepted.
  bool WaitForConnections(std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::size_t Connections() const;
  // The most requests that were ever waiting for their answer at the same time.
  std::size_t MaxInFlight() const;

  void Stop();

 private:
  struct Impl;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  Options opts_;
  TestCert cert_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;                      // guarded by mu_
  std::size_t connections_ = 0;                                // guarded by mu_
  std::size_t inFlight_ = 0;                                   // guarded by mu_
  std::size_t maxInFlight_ = 0;                                // guarded by mu_
  FakeAnswer answer_;                                          // guarded by mu_
  std::function<FakeAnswer(const RecordedRequest&)> handler_;  // guarded by mu_
};

}  // namespace helmix::testing
