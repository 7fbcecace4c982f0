// Bus client figures against a nats-server on loopback: request round trips, publish and
// receive throughput of small records, heartbeat ingestion over 1,000 subscriptions, and the
// resident set around refused gzip bombs (run on tcmalloc, the router's allocator).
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
#include "pkg/cnats/gzip.h"
#include "pkg/cnats/subject.h"
#include "tests/testing/fake_cache_node.h"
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

// A figure of /proc/self/status in KiB: "VmRSS:" (resident now), "VmHWM:" (its peak).
long StatusKiB(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(key.size()));
    }
  }
  return -1;
}

// Starts a new peak of the resident set.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Gzip bombs of about 1 MB that inflate far past the bound: kind 0, one member of 1 GiB of
// zeros (its trailer tells the size); kind 1, 129 members of 1 MiB each (the last trailer
// tells 1 MiB); kind 2, the first with a trailer forged to state just the bound.
const std::string& Bomb(int kind) {
  static const std::string honest = testing::GzipZeros(size_t{1} << 30);
  static const std::string members = [] {
    const std::string one = gzipData(std::string(size_t{1} << 20, '\0')).value();
    std::string out;
    for (int i = 0; i < 129; ++i) {
      out += one;
    }
    return out;
  }();
  static const std::string forged =
      testing::GzipZeros(size_t{1} << 30, static_cast<uint32_t>(kMaxInflatedBody));
  return kind == 0 ? honest : kind == 1 ? members : forged;
}

// Arg 0: the bomb's kind; arg 1: how many subjects receive one at once. Each body is decoded as
// the typed subscriptions decode theirs and refused; the figures are the resident set before
// the first round, the largest right after a round's bombs were all refused, and the largest
// peak during a round.
void BM_GzipBombRSS(benchmark::State& state) {
  Env& env = Shared();
  const std::string& bomb = Bomb(static_cast<int>(state.range(0)));
  const int subjects = static_cast<int>(state.range(1));
  std::atomic<int> refused{0};
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < subjects; ++i) {
    subs.push_back(env.nc
                       ->Subscribe("bench.bomb." + std::to_string(i),
                                   [&](const Msg& m) {
                                     if (!decodePayload<Beat>(m.Data).ok()) {
                                       refused.fetch_add(1);
                                     }
                                   })
                       .value());
  }
  (void)env.nc->Flush();
  const long base = StatusKiB("VmRSS:");
  long after = 0;
  long peak = 0;
  for (auto _ : state) {
    refused = 0;
    ResetPeak();
    for (int i = 0; i < subjects; ++i) {
      (void)env.nc->PublishBody("bench.bomb." + std::to_string(i), "", bomb);
    }
    (void)env.nc->Flush();
    while (refused.load() < subjects) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    after = std::max(after, StatusKiB("VmRSS:"));
    peak = std::max(peak, StatusKiB("VmHWM:"));
  }
  state.counters["body_KiB"] = static_cast<double>(bomb.size()) / 1024;
  state.counters["rss_before_MiB"] = static_cast<double>(base) / 1024;
  state.counters["rss_after_MiB"] = static_cast<double>(after) / 1024;
  state.counters["rss_peak_MiB"] = static_cast<double>(peak) / 1024;
  for (auto& s : subs) {
    (void)s->Unsubscribe();
  }
}
BENCHMARK(BM_GzipBombRSS)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({2, 8})
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace helmix::cnats

BENCHMARK_MAIN();
