// The front ends under load. Without arguments: Google Benchmark figures of the DNS backend's
// per-call work (decoding PowerDNS's JSON call, writing the records). With --serve: a DNS
// backend and an HTTP redirector on loopback ports with a routing table built by hand (one
// rule, www.example.com, three healthy endpoints, least utilized), for bench/dns_bench.sh and
// wrk; it prints "ready <dns port> <http port>" and serves until standard input closes. With
// --redirect: the HTTP and HTTPS redirector for bench/redirect/run.sh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "src/router/frontend/dnsrouter.h"
#include "src/router/frontend/httprouter.h"
#include "src/router/listen/tlscontainer.h"
#include "tests/testing/dns_options.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_frontend_host.h"

namespace helmix::reqrouter {
namespace {

constexpr std::string_view kCallANY =
    R"({"method": "lookup", "parameters": {"local": "127.0.0.1", "qname": "www.example.com.", )"
    R"("qtype": "ANY", "real-remote": "127.0.0.1/32", "remote": "127.0.0.1", "zone-id": -1}})";

void BM_DecodeDNSCall(benchmark::State& state) {
  for (auto _ : state) {
    DNSReq req;
    benchmark::DoNotOptimize(FromJSON(kCallANY, req));
    benchmark::DoNotOptimize(req.Parameters.Qname.data());
  }
}
BENCHMARK(BM_DecodeDNSCall);

void BM_EncodeDNSRecords(benchmark::State& state) {
  std::vector<DNSRecord> recs = {{"A", "www.example.com.", "192.0.2.11", 60, 24},
                                 {"A", "www.example.com.", "192.0.2.21", 60, 24},
                                 {"NS", "www.example.com.", "ns1.example.net.", 3600, 0}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendDNSRecords(out, recs);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeDNSRecords);

// What the servers share: options, a fake cache node for the probes, the host and its table.
struct Fixture {
  testing::FakeCacheNode node;
  testing::FakeFrontEndHost host;
  EndpointList eps;
  ~Fixture() {
    for (auto& ep : eps) {
      ep->Stop();
    }
  }
};

Result<std::unique_ptr<httpserver::Server>> Listen(httpserver::Loops& loops, int port,
                                                   httpserver::Handler h, std::size_t body_limit,
                                                   std::shared_ptr<boost::asio::ssl::context> tls) {
  httpserver::Options o;
  o.address = "127.0.0.1:" + std::to_string(port);
  o.body_limit = body_limit;
  o.handler = std::move(h);
  o.tls = std::move(tls);
  auto s = httpserver::Server::Listen(std::move(o), loops);
  if (s.ok()) {
    (*s)->Serve();
  }
  return s;
}

bool Build(Fixture& f) {
  constexpr int64_t kSec = 1000000000;
  testing::FakeCacheNode& node = f.node;
  testing::FakeFrontEndHost& host = f.host;
  EndpointList& eps = f.eps;
  for (int i = 1; i <= 3; i++) {
    ds::AgentConfig cfg;
    cfg.BaseURL = node.BaseURL();
    cfg.IPv4 = "192.0.2." + std::to_string(10 * i + 1) + ",192.0.2." + std::to_string(10 * i + 2);
    eps.push_back(testing::ProbedEndpoint("node-" + std::to_string(i), 100 + i, cfg,
                                          {"www.example.com"}, &host.owner));
  }
  if (!testing::WaitHealthy(eps, "www.example.com")) {
    std::cerr << "endpoints did not become healthy\n";
    return false;
  }
  auto rule = testing::MakeTestRule("www.example.com", 1, true, true, eps);
  rule->RoutingRules.DNSNoOfReplies = 2;
  rule->RoutingRules.DNSRecordTTL = ds::Duration(60 * kSec);
  rule->NameServers = {"ns1.example.net."};
  auto table = std::make_shared<Routing>();
  table->rules["www.example.com"] = rule;
  host.SetTable(table);
  host.stats.Init("bench", {{"www.example.com", 1}}, {101, 102, 103});
  return true;
}

int Serve(int dns_port, int http_port, int threads) {
  Fixture f;
  if (!Build(f)) {
    return 1;
  }
  httpserver::Loops loops(static_cast<std::size_t>(threads));
  DNSOptions dns_opts = testing::DefaultDNSOptions();
  dns_opts.soaContact = "hostmaster.example.net.";  // the SOA that dns_bench.sh's nginx serves
  DNSRouter dns(f.host, std::move(dns_opts));
  HTTPRouter http(f.host, HTTPOptions{});
  auto ds = Listen(
      loops, dns_port, [&dns](httpserver::Exchange& ex) { dns.Handle(ex); }, 64 << 10, nullptr);
  auto hs = Listen(
      loops, http_port, [&http](httpserver::Exchange& ex) { http.Handle(ex); }, 1 << 20, nullptr);
  if (!ds.ok() || !hs.ok()) {
    std::cerr << (ds.ok() ? hs.error().Text() : ds.error().Text()) << "\n";
    return 1;
  }
  std::cout << "ready " << (*ds)->Port() << " " << (*hs)->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*ds)->Stop();
  (*hs)->Stop();
  loops.Stop();
  return 0;
}

// The interface of bench/redirect/run.sh (SERVER=): threads http-port https-port cert key; the
// redirector with its request log when REQUEST_LOG is set (standard output is the run's log
// file).
int Redirect(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: frontends_bench --redirect threads http-port https-port cert key\n";
    return 1;
  }
  Fixture f;
  if (!Build(f)) {
    return 1;
  }
  httpserver::Loops loops(std::strtoul(argv[2], nullptr, 10));
  HTTPOptions opts;
  opts.requestLog = std::getenv("REQUEST_LOG") != nullptr;
  HTTPRouter http(f.host, opts);
  auto handler = [&http](httpserver::Exchange& ex) { http.Handle(ex); };
  TLSContainer tls;
  auto cert = ds::ReadCertificateFile(argv[5]);
  auto key = ds::ReadCertificateFile(argv[6]);
  if (!cert.ok() || !key.ok() || !tls.SetLegacyCertificate(*cert, *key).ok()) {
    std::cerr << "cannot load the certificate\n";
    return 1;
  }
  tls.EnableTLS();
  auto hs = Listen(loops, std::atoi(argv[3]), handler, 1 << 20, nullptr);
  auto ts = Listen(loops, std::atoi(argv[4]), handler, 1 << 20, tls.TLSConfig());
  if (!hs.ok() || !ts.ok()) {
    std::cerr << (hs.ok() ? ts.error().Text() : hs.error().Text()) << "\n";
    return 1;
  }
  std::cerr << "ready" << std::endl;
  pause();
  return 0;
}

}  // namespace
}  // namespace helmix::reqrouter

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--redirect") == 0) {
    return helmix::reqrouter::Redirect(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    int dns_port = argc > 2 ? std::atoi(argv[2]) : 0;
    int http_port = argc > 3 ? std::atoi(argv[3]) : 0;
    int threads = argc > 4 ? std::atoi(argv[4]) : 0;
    return helmix::reqrouter::Serve(dns_port, http_port, threads);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
