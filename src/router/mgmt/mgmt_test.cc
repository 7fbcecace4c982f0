// The router's management routes over real HTTP, the Prometheus text they serve checked line by
// line, and the debug report's keys.
#include "src/router/mgmt/mgmt.h"

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <set>
#include <sstream>

#include "pkg/ds/codec.h"
#include "pkg/helpers/pools.h"
#include "pkg/helpers/textfmt.h"
#include "src/router/control/router.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/silent_node.h"

namespace helmix::reqrouter {
namespace {

using testing::RawReply;

// One request on a fresh connection; an empty answer when it fails.
RawReply Do(uint16_t port, const std::string& method, const std::string& target) {
  // A failed fetch yields a default-constructed RawReply, so the status and body checks below fail
  // on it instead of the test stopping.
  return testing::Fetch(port, method, target).value_or(RawReply{});
}

// Checks Prometheus text exposition: HELP and TYPE pairs before their samples, metric and label
// names, quoted and escaped label values, numeric values. Gives the first fault, or "".
std::string PrometheusFault(const std::string& text) {
  // A metric or label name must be non-empty, must not start with a digit, and may hold only
  // letters, digits, '_' and ':'.
  auto name_ok = [](std::string_view s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) {
      return false;
    }
    for (char c : s) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') {
        return false;
      }
    }
    return true;
  };
  // Names seen in HELP and in TYPE lines; a sample's exact name must be in both sets, so the
  // metadata must come before the samples.
  std::set<std::string> helped;
  std::set<std::string> typed;
  std::istringstream in(text);
  std::string line;
  int samples = 0;
  while (std::getline(in, line)) {
    if (line.empty()) {
      continue;
    }
    // rfind at position 0 is a prefix test; both prefixes are seven characters long, so the substr
    // below starts at the metric name.
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
      std::string rest = line.substr(7);
      std::string name = rest.substr(0, rest.find(' '));
      if (!name_ok(name)) {
        return "bad name in: " + line;
      }
      (line[2] == 'H' ? helped : typed).insert(name);
      if (line[2] == 'T') {
        // The type is everything after the first space; it must be exactly one of the three words,
        // so an added suffix fails.
        std::string type = rest.substr(rest.find(' ') + 1);
        if (type != "counter" && type != "gauge" && type != "untyped") {
          return "bad type in: " + line;
        }
      }
      continue;
    }
    // Any other comment line is allowed and skipped.
    if (line[0] == '#') {
      continue;
    }
    std::size_t i = 0;
    // The sample's name ends at a label brace or at the space before the value.
    while (i < line.size() && line[i] != '{' && line[i] != ' ') {
      ++i;
    }
    std::string name = line.substr(0, i);
    if (!name_ok(name) || !typed.contains(name) || !helped.contains(name)) {
      return "sample without HELP/TYPE or bad name: " + line;
    }
    // Labels are read as name="value" pairs up to the closing brace, each optionally followed by a
    // comma; for example, in x{a="b"} 1 the loop reads a, skips "b", and stops at '}'.
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t eq = line.find('=', i);
        if (eq == std::string::npos || !name_ok(line.substr(i, eq - i)) || eq + 1 >= line.size() ||
            line[eq + 1] != '"') {
          return "bad label in: " + line;
        }
        // Moves past the '=' and the opening quote.
        i = eq + 2;
        while (i < line.size() && line[i] != '"') {
          // The only escapes allowed are backslash, quote and n; the escaped character is skipped,
          // so an escaped quote does not end the value.
          if (line[i] == '\\') {
            if (i + 1 >= line.size() ||
                std::string_view("\\\"n").find(line[i + 1]) == std::string_view::npos) {
              return "bad escape in: " + line;
            }
            ++i;
          }
          ++i;
        }
        if (i >= line.size()) {
          return "unterminated label in: " + line;
        }
        // Moves past the closing quote, then past a single comma if there is one.
        ++i;
        if (i < line.size() && line[i] == ',') {
          ++i;
        }
      }
      // Moves past the closing brace.
      ++i;
    }
    // Exactly one space must separate the name or labels from the value.
    if (i >= line.size() || line[i] != ' ') {
      return "no value in: " + line;
    }
    std::string value = line.substr(i + 1);
    char* end = nullptr;
    // strtod must consume the whole rest of the line, so an empty value, text, or a trailing
    // timestamp is rejected.
    std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0') {
      return "bad value in: " + line;
    }
    ++samples;
  }
  // Well-formed text with no sample is still a fault.
  return samples > 0 ? "" : "no samples";
}

TEST(MgmtTest, RoutesWithoutEndpointsOrBus) {
  // A router with no bus and no routing configuration, so every check that needs one fails.
  Router r(nullptr);
  monitoring::Management m = MakeManagement(r);
  // Port 0 lets the system pick a free port; Port() gives the port actually bound.
  auto running = monitoring::Running::Start(m, "127.0.0.1:0", nullptr, nullptr);
  ASSERT_TRUE(running.ok()) << running.error().Text();
  uint16_t port = (*running)->Port();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // null: not compared
  };
  // Without a bus or endpoints, liveness and utilization succeed, while health and each named
  // check answer 503; the unknown check name "bogus" is left out of the body.
  const Case cases[] = {
      {"GET", "/live", 200, ""},
      {"HEAD", "/live", 200, ""},
      {"POST", "/live", 405, nullptr},
      {"GET", "/health", 503, ""},
      {"GET", "/health?domain=www.example.com", 503, ""},
      {"GET", "/healthy", 200, "{}"},
      {"GET", "/healthy?check=nats", 503, R"({"nats":false})"},
      {"GET", "/healthy?check=specific-endpoint", 503, R"({"specific-endpoint":false})"},
      {"GET", "/healthy?check=any-endpoint,bogus", 503, R"({"any-endpoint":false})"},
      {"GET", "/eps-utilization", 200, "[]"},
      {"GET", "/debug/pprof/", 404, nullptr},
      {"GET", "/metrics", 200, nullptr},
  };
  for (const Case& c : cases) {
    RawReply rep = Do(port, c.method, c.target);
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(rep.body, c.body) << c.method << " " << c.target;
    }
  }
  // A 405 answer lists the methods the route accepts.
  EXPECT_EQ(Do(port, "POST", "/live").Header("Allow"), "GET, HEAD");

  // Records one count in the counters before the exposition is checked.
  r.Counters().Incr(0, 0, routerstats::Counter{});
  RawReply metrics = Do(port, "GET", "/metrics");
  EXPECT_EQ(PrometheusFault(metrics.body), "") << metrics.body.substr(0, 2000);
  // The router's own figures follow the counters: oversized reports and the probes' schedule.
  for (const char* family : {"router_reports_too_large{", "router_probe_attempts_per_second{",
                             "router_probe_ticks_late{"}) {
    EXPECT_NE(metrics.body.find(family), std::string::npos) << family;
  }
}

TEST(MgmtTest, DebugReportKeys) {
  Router r(nullptr);
  // The "all" report carries every section, and the empty routing shows as an empty object and
  // array.
  ds::RouterDebug full = GetDebug(r, "all");
  Result<std::string> j = ds::ToJSON(full);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  for (const char* key : {"\"version\":\"7.6.0\"", "\"memory\":", "\"gcQuantile\":",
                          "\"routingRules\":{}", "\"endpoints\":[]", "\"nameServers\":{",
                          "\"configuration\":{", "\"natsConnected\":false"}) {
    EXPECT_NE(j->find(key), std::string::npos) << key << " in " << j->substr(0, 3000);
  }
  // The "monitoring" kind leaves the routing sections null or empty but still fills the memory
  // figures.
  ds::RouterDebug mon = GetDebug(r, "monitoring");
  EXPECT_TRUE(mon.RoutingRules.IsNull());
  EXPECT_TRUE(mon.Endpoints.IsNull());
  EXPECT_TRUE(mon.NameServers.empty());
  EXPECT_GT(mon.Debug.Memory.RSS, 0u);
}

TEST(MgmtTest, TraceWithoutRule) {
  Router r(nullptr);
  ds::RouterTrace t;
  t.ClientIP = "192.0.2.1";
  t.DomainName = "nothing.example.com";
  t.TraceID = "t1";
  // With no routing, the lookup finds no rule and the trace ends with this error; the trace ID is
  // still carried back.
  ds::RouterTrace out = DoTrace(r, t);
  EXPECT_EQ(out.Error, "Domain not configured on router.");
  EXPECT_EQ(out.TraceID, "t1");
}

TEST(MgmtTest, ValidationProbesEveryAgentForEveryDomain) {
  testing::FakeCacheNode up;
  // The up node answers 200 only for the health-check path, so a probe is healthy only if it used
  // that path.
  up.SetHandler([](const testing::RecordedRequest& req) {
    testing::FakeAnswer a;
    a.status = req.target == "/hc" ? 200 : 404;
    return a;
  });
  testing::FakeCacheNode down;
  testing::FakeAnswer broken;
  broken.status = 500;
  broken.body = "broken";
  down.SetAnswer(broken);
  ds::RoutingSet set;
  set.Rule.HealthCheck.HealthCheckPath = "/hc";
  set.Rule.HealthCheck.HealthCheckStatus = 200;
  // Two seconds, given in nanoseconds.
  set.Rule.HealthCheck.HealthCheckTimeout = 2'000'000'000;
  for (int i = 0; i < 2; ++i) {
    ds::Agent a;
    a.ID = i + 1;
    a.Name = i == 0 ? "up" : "down";
    a.Config.BaseURL = (i == 0 ? up : down).BaseURL();
    set.ValidateAgents.push_back(a);
  }
  // Three domains, the third a wildcard; two agents times three domains make six probes.
  for (int d = 1; d <= 3; ++d) {
    ds::Domain dom;
    dom.ID = d;
    dom.FQDN = d == 3 ? "*.img.example.com" : Sprintf("d%d.example.com", d);
    set.Domains.push_back(dom);
  }
  std::vector<ds::RoutingHealth> out = ValidateRoutingSet(set);
  ASSERT_EQ(out.size(), 6u);
  // Entries come agent by agent: indexes 0 to 2 belong to "up" and 3 to 5 to "down", and the
  // domain ID is i % 3 + 1; for example, index 4 is down's probe of domain 2.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const ds::RoutingHealth& h = out[i];
    EXPECT_EQ(h.AgentName, i < 3 ? "up" : "down") << i;  // agent by agent
    EXPECT_EQ(h.DomainID, static_cast<int64_t>(i % 3 + 1)) << i;
    EXPECT_EQ(h.WindowSize, 1);
    EXPECT_EQ(h.Healthy, i < 3 ? 1 : 0) << i;
    EXPECT_EQ(h.Method, "GET");  // the probes' default
    EXPECT_GT(h.AvgProbeTime.ns, 0);
  }
  // out[3] is the first entry of the failing agent; its LastError starts with the status code it
  // got.
  EXPECT_NE(out[3].LastError.find("StatusCode: 500"), std::string::npos) << out[3].LastError;
  // A wildcard domain is probed with the probes' Host form.
  bool saw_wildcard = false;
  // The up node records each request, so its headers show the Host sent for the wildcard domain.
  for (const auto& req : up.Requests()) {
    for (const auto& [k, v] : req.headers) {
      if (k == "Host" && v == "traffic-router-health-check.img.example.com") {
        saw_wildcard = true;
      }
    }
  }
  EXPECT_TRUE(saw_wildcard);
}

// Validations waiting on a node that never answers hold no thread: with more of them pending
// than the worker pool has threads, the pool still runs other work at once and a route trace
// is answered; once the node goes away they all end and answer.
TEST(MgmtTest, PendingValidationsHoldNoThread) {
  // Take() drops lines logged earlier, so only this test's answers are counted.
  auto& logs = testing::LogCapture::Get();
  logs.Take();
  testing::SilentNode silent;
  ASSERT_TRUE(silent.ok());
  Router r(nullptr);
  // The 120-second timeout is longer than any wait below, so the probes end only when the node
  // closes.
  const ds::RoutingSet set = testing::ValidationSetFor(silent.BaseURL(), std::chrono::seconds(120));
  // Four more validations than the pool has threads: if each held a thread, the task posted next
  // could not run.
  const int pending = static_cast<int>(SharedWorkerPool().Size()) + 4;
  for (int i = 0; i < pending; i++) {
    // A distinct reply subject for each request.
    HandleValidateRequest(r, "_INBOX.validate." + std::to_string(i), set);
  }
  std::promise<void> ran;
  SharedWorkerPool().Post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the worker pool waits for the validations";
  ds::RouterTrace t;
  t.ClientIP = "192.0.2.1";
  t.DomainName = "nothing.example.com";
  HandleTraceRequest(r, "_INBOX.trace", t);
  // Answered: without a bus its publication is refused with a warning.
  EXPECT_TRUE(logs.WaitFor("RouterTrace", std::chrono::seconds(20)).has_value());
  // Closing the node resets its pending connections, so every probe completes with an error.
  silent.Close();  // the waiting connections are reset: every probe ends
  int answered = 0;
  // Counts logged answers for up to 60 seconds; each validation answers once, under
  // "ValidateRoutingRule".
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       answered < pending && std::chrono::steady_clock::now() < end;) {
    if (!logs.WaitFor("ValidateRoutingRule", std::chrono::seconds(1))) {
      continue;
    }
    for (const std::string& line : logs.Take()) {
      answered += line.find("ValidateRoutingRule") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_EQ(answered, pending);
}

}  // namespace
}  // namespace helmix::reqrouter
