// Bus client figures against a nats-server on loopback: request round trips, publish and
// receive throughput of small records, and heartbeat ingestion over 1,000 subscriptions.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/cnats/cnats.h"
#include "pkg/cnats/subject.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/nats_server.h"

namespace helmix::cnats {
namespace {

constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);

// A heartbeat-sized record of the benchmark's own.
struct Beat {
  std::string agent;
  int64_t seq = 0;
  double load = 0;

  std::string ToJSON() const {
    return "{\"agent\":\"" + agent + "\",\"seq\":" + std::to_string(seq) +
           ",\"load\":" + std::to_string(load) + ",\"state\":\"running\"}";
  }
  Status FromJSON(std::string_view text) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (auto err = parser.parse(text.data(), text.size()).get(doc); err) {
      return Error(simdjson::error_message(err));
    }
    std::string_view a;
    if (doc["agent"].get(a) || doc["seq"].get(seq) || doc["load"].get(load)) {
      return Error("bad beat");
    }
    agent = std::string(a);
    return OkStatus();
  }
};

struct Env {
  std::unique_ptr<testing::NatsServer> server;
  std::shared_ptr<NatsWrapper> nc;
  std::shared_ptr<NatsWrapper> asap;
};

Env& Shared() {
  static Env* env = [] {
    testing::LogCapture::Get();  // the logger needs a writer
    log::SetLogLevel(log::kWarning);
    auto* e = new Env;
    e->server = std::move(testing::NatsServer::Start().value());
    auto opts =
        ClientOpts(10 * kSecond, kSecond, 2 * kSecond, "", "", "", "", "router-bench", false, 2);
    e->nc = Connect(e->server->URL(), opts.value()).value();
    // For comparison: a connection that writes every publish at once instead of batching.
    opts->Add([](natsOptions* o) { return natsOptions_SetSendAsap(o, true); });
    e->asap = Connect(e->server->URL(), opts.value()).value();
    return e;
  }();
  return *env;
}

// Waits until `received` reaches `sent` (30 s at most) and reports what never arrived.
void AwaitAll(benchmark::State& state, const std::atomic<int64_t>& received, int64_t sent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received.load() < sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.counters["lost"] = static_cast<double>(sent - received.load());
}

// Publishing waits for the server every so often, so that the figure is a sustained rate and
// the server never cuts the subscriber off as a slow consumer.
constexpr int64_t kFlushEvery = 1000;

int ThreadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::stoi(line.substr(8));
    }
  }
  return -1;
}

// Arg 0: the router's connection; 1: both sides on a send-at-once connection.
void BM_RequestRoundTrip(benchmark::State& state) {
  Env& env = Shared();
  NatsWrapper& nc = state.range(0) == 0 ? *env.nc : *env.asap;
  auto responder =
      nc.Subscribe("bench.echo", [&](const Msg& m) { (void)nc.PublishBody(m.Reply, "", m.Data); });
  (void)nc.Flush();
  const ReplyAddress addr = ReplyTo("router", "");
  const Beat beat{"edge-1", 1, 0.5};
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    Beat got;
    const auto t0 = std::chrono::steady_clock::now();
    Status st = nc.Request("bench.echo", beat, &got, addr.Generate(), 10 * kSecond);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!st.ok()) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  (void)(*responder)->Unsubscribe();
}
BENCHMARK(BM_RequestRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// Publishes small records and waits until a typed subscription has decoded all of them.
void BM_PublishReceive(benchmark::State& state) {
  Env& env = Shared();
  std::atomic<int64_t> received{0};
  auto sub = SubscribePayload<Beat>(
      *env.nc, "bench.beats",
      [&](const std::string&, const std::string&, Beat) { received.fetch_add(1); });
  (void)natsSubscription_SetPendingLimits((*sub)->Raw(), -1, -1);
  const Beat beat{"edge-1", 1, 0.5};
  int64_t sent = 0;
  for (auto _ : state) {
    (void)env.nc->Publish("bench.beats", beat);
    if (++sent % kFlushEvery == 0) {
      (void)env.nc->Flush();
    }
  }
  (void)env.nc->Flush();
  AwaitAll(state, received, sent);
  state.SetItemsProcessed(sent);
  (void)(*sub)->Unsubscribe();
}
BENCHMARK(BM_PublishReceive)->UseRealTime();

// One subscription per agent, as the router holds them; heartbeats arrive round robin.
void BM_HeartbeatIngestion(benchmark::State& state) {
  Env& env = Shared();
  const int agents = static_cast<int>(state.range(0));
  const int threads_before = ThreadCount();
  std::atomic<int64_t> received{0};
  std::vector<SubscriptionPtr> subs;
  std::vector<std::string> subjects;
  for (int i = 0; i < agents; ++i) {
    auto gen = New("agent", "edge-" + std::to_string(i)).value();
    subjects.push_back(gen.AgentHeartbeatUpdate());
    auto sub = SubscribePayload<std::shared_ptr<Beat>>(
        *env.nc, subjects.back(),
        [&](const std::string& subject, const std::string&, std::shared_ptr<Beat> b) {
          if (b && Agent(subject).ok()) {
            received.fetch_add(1);
          }
        });
    subs.push_back(sub.value());
  }
  (void)env.nc->Flush();
  Beat beat{"", 0, 0.25};
  int64_t sent = 0;
  for (auto _ : state) {
    beat.seq = sent;
    (void)env.nc->Publish(subjects[static_cast<size_t>(sent % agents)], beat);
    if (++sent % kFlushEvery == 0) {
      (void)env.nc->Flush();
    }
  }
  (void)env.nc->Flush();
  AwaitAll(state, received, sent);
  state.SetItemsProcessed(sent);
  state.counters["threads_before"] = threads_before;
  state.counters["threads_with_subs"] = ThreadCount();
  for (auto& s : subs) {
    (void)s->Unsubscribe();
  }
}
BENCHMARK(BM_HeartbeatIngestion)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace helmix::cnats

BENCHMARK_MAIN();
