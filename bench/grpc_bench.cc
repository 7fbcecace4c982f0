// Routing-plugin calls: building a SelectEndpoint request with 100 candidates, and the whole
// round trip to an in-process plugin on loopback from 1 and 8 callers sharing one channel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "src/router/plugin/grpc.h"
#include "tests/testing/fake_plugin.h"

namespace {

using helmix::reqrouter::GRPC;
using helmix::reqrouter::PluginReply;
using helmix::reqrouter::PluginRequest;
using helmix::testing::FakePlugin;

constexpr int kCandidates = 100;

// Builds a complete request of kCandidates endpoints and three headers, then hands its finished
// buffer to the returned message. Strings, tags and tag vectors are each created before the table
// that refers to them, because a FlatBuffers builder cannot nest one object inside another one
// still being built.
PluginRequest BuildRequest() {
  // The 16 KiB is only the starting capacity; the builder grows if the request needs more.
  flatbuffers::grpc::MessageBuilder mb(16 * 1024);
  std::vector<flatbuffers::Offset<::router::Endpoint>> eps;
  eps.reserve(kCandidates);
  char buf[64];
  for (int i = 0; i < kCandidates; ++i) {
    // Each candidate gets its own two tag tables and tag vector; CreateString writes a fresh copy
    // every time, so equal tag strings are not shared.
    flatbuffers::Offset<::router::Tag> tags[2] = {
        ::router::CreateTag(mb, 10, mb.CreateString("eu-west")),
        ::router::CreateTag(mb, 3, mb.CreateString("tier-1"))};
    auto tag_vec = mb.CreateVector(tags, 2);
    // buf is reused by every snprintf; this is fine because CreateString copies the bytes into the
    // builder straight away.
    std::snprintf(buf, sizeof(buf), "%d-cache-node-%d", 1000 + i, i);
    auto name = mb.CreateString(buf);
    // i % 250 keeps the last octet between 0 and 249 for all 100 candidates.
    std::snprintf(buf, sizeof(buf), "192.0.2.%d", i % 250);
    auto v4 = mb.CreateString(buf);
    std::snprintf(buf, sizeof(buf), "2001:db8::%x", i);
    auto v6 = mb.CreateString(buf);
    auto cname = mb.CreateString("node.cdn.example.net");
    eps.push_back(::router::CreateEndpoint(mb, 1000 + i, name, 120.5 + i, 1000, v4, v6, tag_vec,
                                           cname, 0.75, 52.37, 4.89));
  }
  // The endpoint vector is created only after every endpoint table exists, so it can hold their
  // offsets.
  auto endpoints = mb.CreateVector(eps);
  flatbuffers::Offset<::router::Header> hdrs[3] = {
      ::router::CreateHeader(mb, mb.CreateString("Host"), mb.CreateString("www.example.com")),
      ::router::CreateHeader(mb, mb.CreateString("X-Client-Id"), mb.CreateString("abc123")),
      ::router::CreateHeader(mb, mb.CreateString("Accept-Language"), mb.CreateString("en-GB"))};
  auto headers = mb.CreateVector(hdrs, 3);
  auto req = ::router::CreateEndpointRequest(
      mb, mb.CreateString("HTTP"), mb.CreateString("www.example.com"),
      mb.CreateString("198.51.100.23"), headers, mb.CreateString("GET"),
      mb.CreateString("/videos/segment-0001.ts?token=abcdef"), endpoints, false);
  mb.Finish(req);
  // After ReleaseMessage the builder no longer owns the buffer, so each call needs its own
  // builder.
  return mb.ReleaseMessage<::router::EndpointRequest>();
}

void BM_BuildRequest(benchmark::State& state) {
  for (auto _ : state) {
    PluginRequest r = BuildRequest();
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations());
  // One more BuildRequest outside the timed loop reports the serialized size as the label.
  state.SetLabel(std::to_string(BuildRequest().size()) + " bytes");
}
BENCHMARK(BM_BuildRequest);

// One plugin and one connected client for every round-trip benchmark.
struct Peer {
  std::unique_ptr<FakePlugin> plugin;
  std::unique_ptr<GRPC> client;
};

Peer& SharedPeer() {
  // Built once, even when 8 benchmark threads arrive together, because a function-local static is
  // initialized only once; it is never deleted, so the plugin and client live until the process
  // exits.
  static Peer* peer = [] {
    auto* p = new Peer();
    p->plugin = FakePlugin::Start();
    p->plugin->SetHandler([](const ::router::EndpointRequest& req) {
      // The fake plugin answers with the Id of the middle candidate, or 0 when the request has no
      // candidates.
      int64_t id = req.Endpoints() && req.Endpoints()->size() > 0
                       ? req.Endpoints()->Get(req.Endpoints()->size() / 2)->Id()
                       : 0;
      return helmix::testing::FakePluginReply{FakePlugin::EndpointReply(id)};
    });
    p->client = std::make_unique<GRPC>();
    helmix::ds::RoutingPlugin rp;
    rp.Plugin.text = "{\"id\":1,\"uri\":\"" + p->plugin->Address() + "\"}";
    (void)p->client->Start(std::nullopt, rp);
    while (!p->client->GetConnected()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return p;
  }();
  return *peer;
}

// Threads(1) and Threads(8) share one client and channel. UseRealTime reports wall time, since the
// callers mostly wait on loopback.
void BM_SelectEndpointRoundTrip(benchmark::State& state) {
  GRPC& c = *SharedPeer().client;
  for (auto _ : state) {
    PluginRequest req = BuildRequest();
    helmix::Result<PluginReply> r = c.SelectEndpoint(req);
    if (!r.ok()) {
      // After SkipWithError, Google Benchmark needs the loop to be left at once, hence the break.
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->GetRoot()->EndpointId());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectEndpointRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

// The fixed cost of a call: a request without candidates.
void BM_SelectEndpointRoundTripEmpty(benchmark::State& state) {
  // Only the protocol and FQDN are set, on a default-sized builder, so the time is the per-call
  // cost without candidate payload.
  GRPC& c = *SharedPeer().client;
  for (auto _ : state) {
    flatbuffers::grpc::MessageBuilder mb;
    mb.Finish(::router::CreateEndpointRequest(mb, mb.CreateString("DNS"),
                                              mb.CreateString("www.example.com")));
    PluginRequest req = mb.ReleaseMessage<::router::EndpointRequest>();
    helmix::Result<PluginReply> r = c.SelectEndpoint(req);
    if (!r.ok()) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectEndpointRoundTripEmpty)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
