// One slow party against everyone else's answers, each case measured in one run against its own
// baseline (bench/README.md, "Isolation"). Modes:
//   --plugins  a domain with a fast plugin: latency while another domain's plugin is idle, then
//              while it hangs (3 s, time-out 1 s) under 64 clients;
//   --trace    route traces: latency alone, then with 16 validations pending against a node
//              that never answers;
//   --history  a domain without history on one listener loop: latency while nothing expires,
//              then while 1,000,000 history entries of another rule (on the same loop) expire;
//   --stdout   redirects and DNS calls with the request log on: while standard output is read,
//              then while its reader is stopped;
//   --drip     1,000 clients dripping a byte every 5 s on the HTTP port, against the read
//              deadline, while other clients are served.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helpers/pools.h"
#include "pkg/helpers/rlimit.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/log/log.h"
#include "src/router/control/router.h"
#include "src/router/engine/history.h"
#include "src/router/frontend/dnsrouter.h"
#include "src/router/frontend/httprouter.h"
#include "src/router/frontend/requestlog.h"
#include "src/router/mgmt/mgmt.h"
#include "src/router/plugin/grpc.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_frontend_host.h"
#include "tests/testing/fake_plugin.h"
#include "tests/testing/silent_node.h"

namespace helmix::reqrouter {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Converts a steady_clock duration to fractional milliseconds.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Latency samples in milliseconds. Callers store 1e9 for a failed request, so failures sort to the
// top and push up p99 and the maximum.
struct Stats {
  std::vector<double> ms;
  double Pct(double p) {
    if (ms.empty()) {
      return 0;
    }
    std::sort(ms.begin(), ms.end());
    // Nearest-rank index with rounding. For 1000 samples and p = 0.99 it is 0.99 × 999 + 0.5 =
    // 989.51, which gives index 989. The min keeps p above 1 inside the vector. The sort reorders
    // ms in place.
    std::size_t i = std::min(ms.size() - 1, static_cast<std::size_t>(p * (ms.size() - 1) + 0.5));
    return ms[i];
  }
  double Max() { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// A blocking keep-alive client: one request, the status of its answer (0 on failure).
class Conn {
 public:
  // The socket is opened lazily on the first request and reused for later ones. It is reopened
  // after any failure or after an answer carrying Connection: close.
  explicit Conn(int port) : port_(port) {}
  ~Conn() { Close(); }
  int Get(const std::string& host, const std::string& path) {
    if (fd_ < 0 && !Open()) {
      return 0;
    }
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    // A short write counts as failure: the connection is dropped and 0 returned, with no retry.
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      Close();
      return 0;
    }
    return ReadAnswer();
  }
  int Post(const std::string& path, const std::string& body) {
    if (fd_ < 0 && !Open()) {
      return 0;
    }
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: dns\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    if (::write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      Close();
      return 0;
    }
    return ReadAnswer();
  }
  // Clearing buf_ keeps a reconnected socket from parsing bytes left over from the old one.
  void Close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    buf_.clear();
  }

 private:
  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    return true;
  }
  // Reads until the header block ends and the body is complete, then returns the status and
  // removes only that answer from buf_. The body length comes from Content-Length only if that
  // header appears before the blank line; otherwise the body is taken as empty. EOF or a read
  // error closes the connection and returns 0.
  int ReadAnswer() {
    char tmp[8192];
    for (;;) {
      std::size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t cl = buf_.find("Content-Length: ");
        // "Content-Length: " is 16 characters long, so +16 points at the digits.
        std::size_t len = cl < end ? std::strtoul(buf_.c_str() + cl + 16, nullptr, 10) : 0;
        if (buf_.size() >= end + 4 + len) {
          // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 302 Found" yields 302.
          int status = std::atoi(buf_.c_str() + 9);
          bool close = buf_.find("Connection: close") < end;
          buf_.erase(0, end + 4 + len);
          if (close) {
            Close();
          }
          return status;
        }
      }
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n <= 0) {
        Close();
        return 0;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  int port_;
  int fd_ = -1;
  std::string buf_;
};

// `clients` threads, each sending requests to `host` for `duration` or `count` requests.
Stats Measure(int port, const std::string& host, int clients, int count) {
  // Each thread collects its samples locally and takes the lock only once, to append them when it
  // is done.
  std::mutex mu;
  Stats all;
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; c++) {
    ts.emplace_back([&] {
      Conn conn(port);
      std::vector<double> mine;
      for (int i = 0; i < count; i++) {
        auto t0 = Clock::now();
        int st = conn.Get(host, "/p");
        // Only a 302 redirect counts as success; anything else is stored as 1e9 ms.
        mine.push_back(st == 302 ? Ms(Clock::now() - t0) : 1e9);
      }
      std::lock_guard l(mu);
      all.ms.insert(all.ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : ts) {
    t.join();
  }
  return all;
}

// A test front end: two probed endpoints on one fake cache node, plus HTTP and DNS servers on
// loopback sharing one set of listener loops.
struct Front {
  testing::FakeCacheNode node;
  testing::FakeFrontEndHost host;
  EndpointList eps;
  std::unique_ptr<httpserver::Loops> loops;
  std::unique_ptr<HTTPRouter> http;
  std::unique_ptr<DNSRouter> dns;
  std::unique_ptr<httpserver::Server> hs;
  std::unique_ptr<httpserver::Server> ds;

  // The options the front ends are made with.
  HTTPOptions httpOpts = HTTPOptions::FromArgs();
  // Callers may change these options (as Stdout does) before Build, which is where the routers are
  // constructed from them.
  DNSOptions dnsOpts = DNSOptions::FromArgs();

  bool Build(const std::vector<std::string>& fqdns, std::size_t loop_count) {
    for (int i = 1; i <= 2; i++) {
      ds::AgentConfig cfg;
      cfg.BaseURL = node.BaseURL();
      cfg.IPv4 = "192.0.2." + std::to_string(i);
      eps.push_back(
          testing::ProbedEndpoint("node-" + std::to_string(i), i, cfg, fqdns, &host.owner));
    }
    for (const auto& f : fqdns) {
      if (!testing::WaitHealthy(eps, f)) {
        std::cerr << "endpoints did not become healthy\n";
        return false;
      }
    }
    loops = std::make_unique<httpserver::Loops>(loop_count);
    http = std::make_unique<HTTPRouter>(host, httpOpts);
    dns = std::make_unique<DNSRouter>(host, dnsOpts);
    httpserver::Options o;
    // Port 0 lets the kernel pick a free port; tests read it back with Port().
    o.address = "127.0.0.1:0";
    o.handler = [this](httpserver::Exchange& ex) { http->Handle(ex); };
    auto s = httpserver::Server::Listen(std::move(o), *loops);
    httpserver::Options d;
    d.address = "127.0.0.1:0";
    d.body_limit = 64 << 10;
    d.handler = [this](httpserver::Exchange& ex) { dns->Handle(ex); };
    auto t = httpserver::Server::Listen(std::move(d), *loops);
    // hs and ds are set only when both listens succeed, so the destructor's check of hs also
    // covers ds.
    if (!s.ok() || !t.ok()) {
      return false;
    }
    hs = std::move(*s);
    ds = std::move(*t);
    hs->Serve();
    ds->Serve();
    return true;
  }
  // Servers stop first, then their loops, then the endpoints' probing.
  ~Front() {
    if (hs) {
      hs->Stop();
      ds->Stop();
    }
    if (loops) {
      loops->Stop();
    }
    for (auto& e : eps) {
      e->Stop();
    }
  }
  // A rule whose only lookup step is one gRPC plugin. The plugin config JSON sets a 5 s connect
  // time-out and the given request time-out.
  std::shared_ptr<Rule> PluginRule(const std::string& fqdn, int64_t id, int64_t plugin_id,
                                   const std::string& address, const std::string& timeout) {
    auto rule = testing::MakeTestRule(fqdn, id, true, true, eps);
    ds::RoutingPlugin p;
    p.ID = plugin_id;
    p.Name = "p" + std::to_string(plugin_id);
    p.PluginType = "grpc";
    p.Plugin.text =
        Sprintf("{\"id\":%d,\"uri\":\"%s\",\"connectTimeout\":\"5s\",\"requestTimeout\":\"%s\"}",
                plugin_id, address, timeout);
    rule->Plugins = {p};
    rule->RoutingRules.LookupOrder = {"Plugin:" + std::to_string(plugin_id)};
    rule->Start({}, host);
    return rule;
  }
};

// Polls every 5 ms, for up to 20 s, until every gRPC client of the rule reports connected. A rule
// with no clients returns true at once.
bool WaitConnected(Rule& rule) {
  auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    bool all = true;
    for (auto& [id, c] : rule.GRPC) {
      all = all && c->GetConnected();
    }
    if (all) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Two domains, each with its own plugin. The fast one answers endpoint 1 at once; the slow one
// answers endpoint 2 only after its time-out. The fast domain is measured with 4 clients × 1000
// requests, first alone and then while 64 clients keep calling the slow domain.
int Plugins() {
  Front f;
  if (!f.Build({"fast.example.com", "slow.example.com"}, 0)) {
    return 1;
  }
  auto fast = testing::FakePlugin::Start();
  auto slow = testing::FakePlugin::Start();
  fast->SetHandler([](const ::router::EndpointRequest&) {
    return testing::FakePluginReply{testing::FakePlugin::EndpointReply(1)};
  });
  slow->SetHandler([](const ::router::EndpointRequest&) {
    testing::FakePluginReply r{testing::FakePlugin::EndpointReply(2)};
    r.delay = 3s;  // past the 1 s time-out
    return r;
  });
  auto fr = f.PluginRule("fast.example.com", 1, 5, fast->Address(), "1s");
  auto sr = f.PluginRule("slow.example.com", 2, 6, slow->Address(), "1s");
  if (!WaitConnected(*fr) || !WaitConnected(*sr)) {
    std::cerr << "plugins did not connect\n";
    return 1;
  }
  auto table = std::make_shared<Routing>();
  table->rules["fast.example.com"] = fr;
  table->rules["slow.example.com"] = sr;
  f.host.SetTable(table);
  int port = f.hs->Port();
  // The warm-up samples are thrown away.
  Measure(port, "fast.example.com", 4, 200);  // warm
  Stats idle = Measure(port, "fast.example.com", 4, 1000);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> slow_answers{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 64; i++) {
    load.emplace_back([&] {
      Conn c(port);
      while (!stop.load()) {
        if (c.Get("slow.example.com", "/s") == 302) {
          slow_answers++;
        }
      }
    });
  }
  // The wait is longer than the 1 s request time-out, so slow calls have already started timing
  // out before the measurement.
  std::this_thread::sleep_for(1500ms);  // every slow client has a call waiting
  Stats busy = Measure(port, "fast.example.com", 4, 1000);
  // Read before the load threads stop, so the count reflects the load during the measurement. 6 is
  // the slow rule's plugin ID.
  int64_t in_flight = sr->GRPC.at(6)->CallsInFlight();
  stop = true;
  for (auto& t : load) {
    t.join();
  }
  std::printf("| fast plugin, p50 ms | %.3f | %.3f |\n", idle.Pct(0.5), busy.Pct(0.5));
  std::printf("| fast plugin, p99 ms | %.3f | %.3f |\n", idle.Pct(0.99), busy.Pct(0.99));
  std::printf("| fast plugin, max ms | %.3f | %.3f |\n", idle.Max(), busy.Max());
  std::printf(
      "p99 ratio (hanging / idle): %.2f; slow-domain answers (fallback after 1 s): %lld; "
      "slow calls in flight at the end of the measurement: %lld; worker pool %zu threads\n",
      busy.Pct(0.99) / idle.Pct(0.99), static_cast<long long>(slow_answers.load()),
      static_cast<long long>(in_flight), SharedWorkerPool().Size());
  fast->Stop();
  slow->Stop();
  fr->Stop(true);
  sr->Stop(true);
  return 0;
}

// The time from HandleTraceRequest to its answer: without a bus, the refused publication's
// warning line, seen by the log writer.
std::mutex trace_mu;
// trace_answers counts log writes containing "RouterTrace"; it is guarded by trace_mu and
// signalled through trace_cv.
std::condition_variable trace_cv;
int trace_answers = 0;

// Records the count before sending, so only a later log write ends the wait. The wait lasts at
// most 60 s, and the elapsed time is returned even if it runs out.
double TraceOnce(Router& r) {
  int before;
  {
    std::lock_guard l(trace_mu);
    before = trace_answers;
  }
  ds::RouterTrace t;
  t.ClientIP = "192.0.2.1";
  t.DomainName = "nothing.example.com";
  auto t0 = Clock::now();
  HandleTraceRequest(r, "_INBOX.trace", t);
  std::unique_lock l(trace_mu);
  trace_cv.wait_for(l, 60s, [&] { return trace_answers > before; });
  return Ms(Clock::now() - t0);
}

// Installs a warning-level log writer that counts trace lines. It measures 50 traces on an idle
// Router, then 50 more while 16 validation requests against a node that never answers are pending.
int Trace() {
  log::InitNewLogger(
      [](std::string_view lines) {
        if (lines.find("RouterTrace") != std::string_view::npos) {
          std::lock_guard l(trace_mu);
          trace_answers++;
          trace_cv.notify_all();
        }
      },
      log::kWarning);
  Router r(nullptr);
  Stats alone;
  for (int i = 0; i < 50; i++) {
    alone.ms.push_back(TraceOnce(r));
  }
  testing::SilentNode silent;
  if (!silent.ok()) {
    return 1;
  }
  const ds::RoutingSet set = testing::ValidationSetFor(silent.BaseURL(), std::chrono::seconds(60));
  for (int i = 0; i < 16; i++) {
    HandleValidateRequest(r, "_INBOX.validate." + std::to_string(i), set);
  }
  // Gives the validations time to start before the second measurement.
  std::this_thread::sleep_for(200ms);
  Stats pending;
  for (int i = 0; i < 50; i++) {
    pending.ms.push_back(TraceOnce(r));
  }
  silent.Close();  // the validations end
  // Lets the validations end after the close before the results are printed.
  std::this_thread::sleep_for(500ms);
  std::printf("| trace, median ms | %.3f | %.3f |\n", alone.Pct(0.5), pending.Pct(0.5));
  std::printf("| trace, max ms | %.3f | %.3f |\n", alone.Max(), pending.Max());
  std::printf("worker pool %zu threads\n", SharedWorkerPool().Size());
  return 0;
}

// Fills rule hist with 1,000,000 history entries, then measures the plain domain on the same
// single loop. The first 2 s window has no expiry; the second forces every entry to expire while
// hist is under load.
int HistoryCase() {
  Front f;
  // One listener loop: a stall of the loop is a stall of every connection on it.
  if (!f.Build({"hist.example.com", "plain.example.com"}, 1)) {
    return 1;
  }
  auto hist = testing::MakeTestRule("hist.example.com", 1, true, true, f.eps);
  hist->RoutingRules.LookupOrder = {"History", "LeastUtilized"};
  // 3,600,000,000,000 ns is one hour, so no entry expires on its own during the quiet window.
  hist->RoutingRules.HistoryTTL = ds::Duration(3600'000'000'000);
  hist->Start({}, f.host);
  auto plain = testing::MakeTestRule("plain.example.com", 2, true, true, f.eps);
  plain->Start({}, f.host);
  auto table = std::make_shared<Routing>();
  table->rules["hist.example.com"] = hist;
  table->rules["plain.example.com"] = plain;
  f.host.SetTable(table);
  // The history object is expected to exist after Start with a History lookup step; without it the
  // case cannot run.
  if (!hist->History) {
    std::cerr << "no history\n";
    return 1;
  }
  constexpr int kEntries = 1000000;
  for (int i = 0; i < kEntries; i++) {
    // i is split into three bytes; for example, i = 65793 gives 10.1.1.1. Entries alternate
    // between the two endpoints by i & 1.
    hist->History->Add(Sprintf("10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255), "HTTP",
                       {f.eps[static_cast<std::size_t>(i) & 1]});
  }
  int port = f.hs->Port();
  // Starts a load thread on hist, gives it 100 ms, optionally triggers expiry, then times
  // sequential plain-domain requests on one connection for 2 s.
  auto window = [&](bool expire) {
    std::atomic<bool> stop{false};
    // Selections on the history's rule, on the same loop, keep taking its lock.
    std::thread hist_load([&] {
      Conn c(port);
      while (!stop.load()) {
        c.Get("hist.example.com", "/h");
      }
    });
    std::this_thread::sleep_for(100ms);
    if (expire) {
      hist->History->Update(std::chrono::nanoseconds(0), 1ms, 0);  // the next tick expires all
    }
    Stats s;
    Conn c(port);
    auto end = Clock::now() + 2s;
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      int st = c.Get("plain.example.com", "/p");
      s.ms.push_back(st == 302 ? Ms(Clock::now() - t0) : 1e9);
    }
    stop = true;
    hist_load.join();
    return s;
  };
  Stats quiet = window(false);
  // The sizes around the expiring window show how many entries it removed.
  std::size_t before = hist->History->Size();
  Stats expiring = window(true);
  std::size_t after = hist->History->Size();
  std::printf("| domain without history, p99 ms | %.3f | %.3f |\n", quiet.Pct(0.99),
              expiring.Pct(0.99));
  std::printf("| domain without history, max ms | %.3f | %.3f |\n", quiet.Max(), expiring.Max());
  std::printf("entries before %zu, after the expiry %zu; requests measured %zu / %zu\n", before,
              after, quiet.ms.size(), expiring.ms.size());
  hist->Stop(true);
  plain->Stop(true);
  return 0;
}

// Points standard output at a pipe drained by a reader thread. It measures redirects and DNS SOA
// calls with the request log on for 3 s, then stops the reader and measures 3 s more, while the
// pipe can fill.
int Stdout() {
  int fds[2];
  if (::pipe(fds) != 0) {
    return 1;
  }
  // The saved duplicate lets results bypass the pipe and lets stdout be restored at the end.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::atomic<bool> reading{true};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[1 << 16];
    while (!done.load()) {
      if (!reading.load()) {
        std::this_thread::sleep_for(10ms);  // the stopped reader
        continue;
      }
      if (::read(fds[0], buf, sizeof buf) <= 0) {
        break;
      }
    }
  });
  // Results go to the saved descriptor, so they are not lost in the pipe the reader has stopped
  // draining.
  auto out = [saved](const std::string& s) { (void)!::write(saved, s.data(), s.size()); };
  int rc = 0;
  {
    Front f;
    f.httpOpts.requestLog = true;
    f.dnsOpts.requestLog = true;
    f.dnsOpts.ns = "router.example.net.";
    f.dnsOpts.soaMasterNS = "router.example.net.";
    if (!f.Build({"www.example.com"}, 2)) {
      return 1;
    }
    auto rule = testing::MakeTestRule("www.example.com", 1, true, true, f.eps);
    rule->Start({}, f.host);
    auto table = std::make_shared<Routing>();
    table->rules["www.example.com"] = rule;
    f.host.SetTable(table);
    const std::string soa =
        R"({"method":"lookup","parameters":{"qname":"www.example.com.","qtype":"SOA",)"
        R"("remote":"127.0.0.1","local":"127.0.0.1","real-remote":"127.0.0.1/32","zone-id":-1}})";
    // Runs 4 HTTP clients and 1 DNS client for the given seconds, counting 302 and 200 answers
    // respectively.
    auto phase = [&](double seconds, int64_t* redirects, int64_t* dns_ok) {
      std::atomic<bool> stop{false};
      std::atomic<int64_t> r{0}, d{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < 4; i++) {
        ts.emplace_back([&] {
          Conn c(f.hs->Port());
          while (!stop.load()) {
            r += c.Get("www.example.com", "/p") == 302 ? 1 : 0;
          }
        });
      }
      ts.emplace_back([&] {
        Conn c(f.ds->Port());
        while (!stop.load()) {
          d += c.Post("/dnsapi/lookup", soa) == 200 ? 1 : 0;
        }
      });
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      stop = true;
      for (auto& t : ts) {
        t.join();
      }
      *redirects = r.load();
      *dns_ok = d.load();
    };
    int64_t r1, d1, r2, d2;
    phase(3, &r1, &d1);
    // The snapshot means only lines dropped during the second phase are reported.
    uint64_t dropped0 = RequestLogDropped();
    reading = false;
    // Gives the reader's 10 ms sleep loop time to notice the stop before the second phase.
    std::this_thread::sleep_for(200ms);
    phase(3, &r2, &d2);
    uint64_t dropped = RequestLogDropped() - dropped0;
    out(Sprintf("| redirects/s | %.0f | %.0f |\n", r1 / 3.0, r2 / 3.0));
    out(Sprintf("| DNS SOA calls/s | %.0f | %.0f |\n", d1 / 3.0, d2 / 3.0));
    out(Sprintf("lines dropped while the reader was stopped: %d (of %d requests)\n", dropped, r2));
    rule->Stop(true);
  }
  // Reading resumes so the flush can drain; restoring stdout then closes the pipe's last writer,
  // and the reader's read returns 0, so join returns.
  reading = true;
  done = true;
  FlushRequestLog();
  ::dup2(saved, STDOUT_FILENO);
  reader.join();
  return rc;
}

// Raises the descriptor limit for 1000 sockets. Each round writes one byte of a request head to
// every open connection and then watches for 5 s for the server to close them, for up to 120 s.
// Meanwhile a separate client sends a normal request every 10 ms.
int Drip() {
  (void)RaiseNoFileLimit();
  Front f;
  if (!f.Build({"www.example.com"}, 0)) {
    return 1;
  }
  auto rule = testing::MakeTestRule("www.example.com", 1, true, true, f.eps);
  rule->Start({}, f.host);
  auto table = std::make_shared<Routing>();
  table->rules["www.example.com"] = rule;
  f.host.SetTable(table);
  int port = f.hs->Port();
  constexpr int kDrips = 1000;
  std::vector<int> fds;
  for (int i = 0; i < kDrips; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::cerr << "connect failed\n";
      return 1;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    fds.push_back(fd);
  }
  // The head is 254 bytes, so at one byte per 5 s it would need 1270 s, far past the 120 s limit.
  // A connection can only finish by the server closing it.
  const std::string head =
      "GET /drip HTTP/1.1\r\nHost: www.example.com\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  auto start = Clock::now();
  std::vector<bool> open(kDrips, true);
  int still_open = kDrips;
  double last_close = 0;
  std::atomic<bool> stop{false};
  Stats others;
  std::mutex omu;
  std::thread served([&] {
    Conn c(port);
    while (!stop.load()) {
      auto t0 = Clock::now();
      int st = c.Get("www.example.com", "/other");
      std::lock_guard l(omu);
      others.ms.push_back(st == 302 ? Ms(Clock::now() - t0) : 1e9);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::size_t sent = 0;
  while (still_open > 0 && Clock::now() - start < 120s) {
    // One byte on every open connection, then 5 s (checking for closes meanwhile).
    for (int i = 0; i < kDrips; i++) {
      // No more bytes are written once the whole head has gone out.
      if (open[i] && sent < head.size()) {
        (void)!::write(fds[i], head.data() + sent, 1);
      }
    }
    sent++;
    auto until = Clock::now() + 5s;
    while (Clock::now() < until && still_open > 0) {
      for (int i = 0; i < kDrips; i++) {
        if (!open[i]) {
          continue;
        }
        char ch;
        ssize_t n = ::recv(fds[i], &ch, 1, MSG_DONTWAIT);
        // 0 means the server closed the connection, and any error other than would-block also
        // counts as closed. A received byte leaves it open.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          open[i] = false;
          still_open--;
          // Seconds since the first byte round.
          last_close = Ms(Clock::now() - start) / 1000;
          ::close(fds[i]);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  stop = true;
  served.join();
  std::printf("| slow-drip clients closed | %d of %d |\n", kDrips - still_open, kDrips);
  std::printf("| last closed, s after its first byte | %.1f |\n", last_close);
  std::printf("| bytes each had sent when closed | %zu of %zu |\n", sent, head.size());
  std::printf("| other requests served meanwhile | %zu, p99 %.3f ms, max %.3f ms |\n",
              others.ms.size(), others.Pct(0.99), others.Max());
  // Connections the server never closed are closed here.
  for (int i = 0; i < kDrips; i++) {
    if (open[i]) {
      ::close(fds[i]);
    }
  }
  rule->Stop(true);
  return 0;
}

}  // namespace
}  // namespace helmix::reqrouter

// Runs the one isolation case named by the first argument; anything else prints the usage and
// returns 1.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--plugins") {
    return helmix::reqrouter::Plugins();
  }
  if (mode == "--trace") {
    return helmix::reqrouter::Trace();
  }
  if (mode == "--history") {
    return helmix::reqrouter::HistoryCase();
  }
  if (mode == "--stdout") {
    return helmix::reqrouter::Stdout();
  }
  if (mode == "--drip") {
    return helmix::reqrouter::Drip();
  }
  std::cerr << "usage: isolation_bench --plugins|--trace|--history|--stdout|--drip\n";
  return 1;
}
