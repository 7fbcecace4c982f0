// The front ends under load. Without arguments: Google Benchmark figures of the DNS backend's
// per-call work (decoding PowerDNS's JSON call, writing the records). With --serve: a DNS
// backend and an HTTP redirector on loopback ports with a routing table built by hand (one
// rule, www.example.com, three healthy endpoints, least utilized), for bench/dns_bench.sh and
// wrk; it prints "ready <dns port> <http port>" and serves until standard input closes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "pkg/args/args.h"
#include "pkg/args/value.h"
#include "src/router/dnsrouter.h"
#include "src/router/httprouter.h"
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

int Serve(int dnsPort, int httpPort, int threads) {
  using testing::SetRouterOption;
  SetRouterOption("ns", args::Value::String("router.example.net."));
  SetRouterOption("soa-master-ns", args::Value::String("router.example.net."));
  SetRouterOption("soa-contact", args::Value::String("hostmaster.example.net."));
  constexpr int64_t kSec = 1000000000;
  SetRouterOption("soa-ttl", args::Value::Duration(60 * kSec));
  SetRouterOption("soa-refresh", args::Value::Duration(4 * 3600 * kSec));
  SetRouterOption("soa-retry", args::Value::Duration(3600 * kSec));
  SetRouterOption("soa-expire", args::Value::Duration(168 * 3600 * kSec));
  SetRouterOption("soa-minimum", args::Value::Duration(300 * kSec));
  testing::FakeCacheNode node;
  testing::FakeFrontEndHost host;
  EndpointList eps;
  for (int i = 1; i <= 3; i++) {
    ds::AgentConfig cfg;
    cfg.BaseURL = node.BaseURL();
    cfg.IPv4 = "192.0.2." + std::to_string(10 * i + 1) + ",192.0.2." + std::to_string(10 * i + 2);
    eps.push_back(testing::ProbedEndpoint("node-" + std::to_string(i), 100 + i, cfg,
                                          {"www.example.com"}, &host.owner));
  }
  if (!testing::WaitHealthy(eps, "www.example.com")) {
    std::cerr << "endpoints did not become healthy\n";
    return 1;
  }
  auto rule = testing::MakeTestRule("www.example.com", 1, true, true, eps);
  rule->RoutingRules.DNSNoOfReplies = 2;
  rule->RoutingRules.DNSRecordTTL = ds::Duration(60 * kSec);
  rule->NameServers = {"ns1.example.net."};
  auto table = std::make_shared<Routing>();
  table->rules["www.example.com"] = rule;
  host.SetTable(table);
  host.stats.Init("bench", {{"www.example.com", 1}}, {101, 102, 103});

  httpserver::Loops loops(static_cast<std::size_t>(threads));
  DNSRouter dns(host);
  HTTPRouter http(host);
  httpserver::Options d;
  d.address = "127.0.0.1:" + std::to_string(dnsPort);
  d.body_limit = 64 << 10;
  d.handler = [&dns](httpserver::Exchange& ex) { dns.Handle(ex); };
  auto ds = httpserver::Server::Listen(std::move(d), loops);
  httpserver::Options h;
  h.address = "127.0.0.1:" + std::to_string(httpPort);
  h.handler = [&http](httpserver::Exchange& ex) { http.Handle(ex); };
  auto hs = httpserver::Server::Listen(std::move(h), loops);
  if (!ds.ok() || !hs.ok()) {
    std::cerr << (ds.ok() ? hs.error().Text() : ds.error().Text()) << "\n";
    return 1;
  }
  (*ds)->Serve();
  (*hs)->Serve();
  std::cout << "ready " << (*ds)->Port() << " " << (*hs)->Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*ds)->Stop();
  (*hs)->Stop();
  loops.Stop();
  for (auto& ep : eps) {
    ep->Stop();
  }
  return 0;
}

}  // namespace
}  // namespace helmix::reqrouter

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    int dnsPort = argc > 2 ? std::atoi(argv[2]) : 0;
    int httpPort = argc > 3 ? std::atoi(argv[3]) : 0;
    int threads = argc > 4 ? std::atoi(argv[4]) : 0;
    return helmix::reqrouter::Serve(dnsPort, httpPort, threads);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
