// The router's own front ends for in-process tests: fake cache nodes standing in for agents, a
// configuration served by them, and the HTTP redirector and DNS backend of a Router on loopback
// ports of their own (with PowerDNS and its remote backend in front on demand). Used by the
// control-plane and deployment tests, which link the router's modules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ds/config.h"
#include "pkg/httpserver/httpserver.h"
#include "src/router/control/router.h"
#include "src/router/frontend/dnsrouter.h"
#include "src/router/frontend/httprouter.h"
#include "src/router/routerfrontend.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/pdns.h"
#include "tests/testing/raw_http.h"

namespace helmix::testing {

// Cache nodes that answer every request with 200, standing in for agents 1..n.
struct Nodes {
  explicit Nodes(int n) {
    for (int i = 0; i < n; ++i) {
      nodes.push_back(std::make_unique<FakeCacheNode>());
      FakeAnswer ok;
      ok.body = "ok";
      nodes.back()->SetAnswer(ok);
    }
  }
  std::string BaseURL(int64_t agent) const { return nodes.at(agent - 1)->BaseURL(); }
  // Agent `agent`'s node answers 503 to requests for `path` (whatever their query), and 200 to
  // the others: a node that fails one health check and passes another.
  void FailPath(int64_t agent, std::string path) {
    nodes.at(agent - 1)->SetHandler([path = std::move(path)](const RecordedRequest& req) {
      FakeAnswer a;
      a.body = "ok";
      if (std::string_view(req.target).substr(0, req.target.find('?')) == path) {
        a.status = 503;
      }
      return a;
    });
  }
  std::vector<std::unique_ptr<FakeCacheNode>> nodes;
};

// `c` with its agents on `nodes` and every set probing them: healthy from the start, so a
// new endpoint is routed at once.
inline ds::RoutingConfig Served(ds::RoutingConfig c, const Nodes& nodes) {
  for (auto& a : c.Agents) {
    a.Config.BaseURL = nodes.BaseURL(a.ID);
  }
  for (auto& rs : c.RoutingSets) {
    rs.Rule.HealthCheck.HealthCheckPath = "/health";
    rs.Rule.HealthCheck.HealthCheckStartHealthy = true;
    rs.Rule.HealthCheck.HealthCheckInterval = ds::Duration{200'000'000};
  }
  return c;
}

// The router's HTTP redirector and DNS backend on loopback ports of their own, and on demand
// PowerDNS with the remote backend in front of the DNS backend.
struct FrontEnds {
  explicit FrontEnds(reqrouter::Router& r)
      : fe(r),
        dns(fe, reqrouter::DNSOptions::FromArgs()),
        http(fe, reqrouter::HTTPOptions::FromArgs()) {}
  ~FrontEnds() {
    if (pdns) {
      pdns->Stop();
    }
    for (auto* s : {httpServer.get(), dnsServer.get()}) {
      if (s != nullptr) {
        s->Stop();
      }
    }
    loops.Stop();
  }
  Status Start(bool with_power_dns) {
    auto listen = [this](httpserver::Handler h) -> Result<std::unique_ptr<httpserver::Server>> {
      httpserver::Options o;
      o.address = "127.0.0.1:0";
      o.handler = std::move(h);
      auto s = httpserver::Server::Listen(std::move(o), loops);
      if (s.ok()) {
        (*s)->Serve();
      }
      return s;
    };
    auto h = listen([this](httpserver::Exchange& ex) { http.Handle(ex); });
    auto d = listen([this](httpserver::Exchange& ex) { dns.Handle(ex); });
    if (!h.ok() || !d.ok()) {
      return h.ok() ? d.error() : h.error();
    }
    httpServer = std::move(h.value());
    dnsServer = std::move(d.value());
    if (with_power_dns) {
      PowerDNS::Options po;
      po.remoteURL = "http://127.0.0.1:" + std::to_string(dnsServer->Port()) + "/dns";
      auto p = PowerDNS::Start(po);
      if (!p.ok()) {
        return p.error();
      }
      pdns = std::move(p.value());
    }
    return Status();
  }
  // The answer of the redirector to GET http://<host>/x.
  Result<RawReply> Get(const std::string& host) {
    return RawHTTP(httpServer->Port(), GetRequest("/x", {"Host: " + host}));
  }
  // The A records PowerDNS gives for `name`, one per line.
  std::string DigA(const std::string& name) {
    auto out = Dig(pdns->Port(), {"+short", name, "A"});
    return out.ok() ? out.value() : "dig failed: " + out.error().Text();
  }

  httpserver::Loops loops{2};
  reqrouter::RouterFrontEnd fe;
  reqrouter::DNSRouter dns;
  reqrouter::HTTPRouter http;
  std::unique_ptr<httpserver::Server> httpServer;
  std::unique_ptr<httpserver::Server> dnsServer;
  std::unique_ptr<PowerDNS> pdns;
};

}  // namespace helmix::testing
