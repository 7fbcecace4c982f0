/*
 * Tests for the plugin exchange, run against a fake plugin server and a rule rig whose lookup
 * order asks plugin 5 first and falls back to the least-utilized route. Helpers build raw reply
 * bytes (CustomReply), read back what the plugin received (Capture) and produce the plugin
 * settings text (PluginRecord). The tests cover the request fields, URI cutting and timeout
 * parsing, how each kind of reply is counted and routed, ParseReply, PluginURL, splitIPs and
 * PluginReject. The last three tests check that a call in flight holds neither the rule's endpoint
 * lock nor the client's lock, and that calls beyond the in-flight bound go straight to the
 * fallback.
 */
#include "src/router/engine/pluginexchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "src/router/endpoint/endpoint.h"
#include "tests/testing/fake_plugin.h"
#include "tests/testing/rule_rig.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace helmix::reqrouter {
namespace {

// Registers the logger environment during static initialisation; the constant exists only so that
// the registration runs, and gtest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const kLoggerEnv =
    ::testing::AddGlobalTestEnvironment(new helmix::testing::LoggerEnvironment);

using helmix::testing::FakePlugin;
using helmix::testing::FakePluginReply;
using helmix::testing::RuleRig;
using namespace std::chrono_literals;

// An address from the documentation range, sent as the client IP and expected back unchanged in
// the request.
constexpr const char* kClient = "192.0.2.10";
// Must match the "id" in PluginRecord's JSON and the "Plugin:5" lookup entry, or the rule has no
// client to ask.
constexpr int64_t kPluginID = 5;

// The fields of a custom endpoint reply; noHeaders writes no header vector at all, which is not
// the same as writing an empty one.
struct CustomSpec {
  std::string name, url, ipv4, ipv6, cname, body;
  int64_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool noHeaders = false;
};

// Encodes an EndpointResponse as flatbuffer bytes, with endpoint id `id` (0 by default, meaning no
// candidate named) and the custom endpoint data from `c`.
std::string CustomReply(const CustomSpec& c, int64_t id = 0) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<::router::Header>> hs;
  for (const auto& [k, v] : c.headers) {
    hs.push_back(::router::CreateHeader(fbb, fbb.CreateString(k), fbb.CreateString(v)));
  }
  // A zero offset leaves the header field absent in the buffer, so ParseReply sees a null vector.
  auto headers = c.noHeaders ? 0 : fbb.CreateVector(hs);
  // The body is stored as raw bytes, so an embedded NUL survives (see ParseReplyFields).
  auto body = fbb.CreateVector(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
  auto custom = ::router::CreateCustomEndpointData(
      fbb, fbb.CreateString(c.name), fbb.CreateString(c.url), fbb.CreateString(c.ipv4),
      fbb.CreateString(c.ipv6), fbb.CreateString(c.cname), c.status, body, headers);
  fbb.Finish(::router::CreateEndpointResponse(fbb, id, custom));
  return std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
}

// What the plugin saw of a request.
struct Seen {
  std::string reqType, domain, clientIP, method, uri;
  bool reject = false;
  std::vector<std::pair<std::string, std::string>> headers;
  struct Ep {
    int64_t id;
    std::string name, ipv4, ipv6, cname;
    double mbps, mbpsMax, score, lat, lon;
    std::vector<int64_t> tags;
  };
  std::vector<Ep> endpoints;
};

// Copies a received request into plain values so the test thread can inspect it after the call
// returns.
Seen Capture(const ::router::EndpointRequest& r) {
  auto s = [](const flatbuffers::String* x) { return x ? x->str() : std::string("<none>"); };
  // Aggregate order must follow Seen's field order: reqType, domain, clientIP, method, uri,
  // reject.
  Seen out{s(r.ReqType()), s(r.Domain()), s(r.ClientIp()), s(r.Method()), s(r.Uri()), r.Reject()};
  if (r.Headers()) {
    for (const auto* h : *r.Headers()) {
      out.headers.emplace_back(s(h->Key()), s(h->Value()));
    }
  }
  if (r.Endpoints()) {
    for (const auto* e : *r.Endpoints()) {
      // The trailing {} starts the tag list empty; tags are then appended in the order they appear
      // on the wire.
      Seen::Ep ep{e->Id(),   s(e->Name()), s(e->Ipv4()), s(e->Ipv6()),  s(e->Cname()),
                  e->Mbps(), e->MbpsMax(), e->Score(),   e->Latitude(), e->Longitude(),
                  {}};
      if (e->Tags()) {
        for (const auto* t : *e->Tags()) {
          ep.tags.push_back(t->Id());
        }
      }
      out.endpoints.push_back(ep);
    }
  }
  return out;
}

// Plugin settings JSON; `extra` is pasted just before the closing brace, so a caller must begin it
// with a comma.
ds::RoutingPlugin PluginRecord(const std::string& uri, const std::string& extra = "") {
  ds::RoutingPlugin p;
  p.ID = kPluginID;
  p.Name = "picker";
  p.PluginType = "grpc";
  // Only X-Client-Id and Accept-Language may be forwarded; every other request header is dropped
  // from the plugin request.
  p.Plugin.text = "{\"id\":5,\"uri\":\"" + uri +
                  "\",\"allowedHeaders\":[\"X-Client-Id\",\"Accept-Language\"],"
                  "\"connectTimeout\":\"5s\",\"requestTimeout\":\"20s\"" +
                  extra + "}";
  return p;
}

// Polls the client's connected flag every 5 ms until it equals `want`, giving up with false after
// 20 s.
bool WaitConnected(GRPC& c, bool want = true) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (c.GetConnected() != want) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A rule whose lookup order asks plugin 5 and whose fleet is a (tags 10, 7, 3; the rule knows
// 10 and 3), b (unhealthy) and c.
struct PluginRig {
  // Starts the fake plugin before the rig, so that the plugin record can carry its address.
  explicit PluginRig(const std::string& extra = "") : rig("cdn.example", {}) {
    plugin = FakePlugin::Start();
    // The limit of 100 becomes mbpsMax in the request, and the latitude, longitude and IPv4 are
    // checked field by field later.
    a = rig.Add({.id = 1,
                 .name = "a",
                 .mbps = 12.5,
                 .score = 3,
                 .limit = 100,
                 .lat = 50.1,
                 .lon = 8.6,
                 .tags = {10, 7, 3},
                 .ipv4 = "192.0.2.1"});
    b = rig.Add({.id = 2, .name = "b", .healthy = false});
    c = rig.Add({.id = 3, .name = "c", .mbps = 40});
    // Only tags 10 and 3 are known to the rule, so a's tag 7 is never sent to the plugin.
    rig.rule->Tags = {{10, "ten"}, {3, "three"}};
    rig.rule->Plugins = {PluginRecord(plugin->Address(), extra)};
    rig.Start({"Plugin:5"});
    // at() throws if the rule has no client under kPluginID, which ends the test at once.
    client = rig.rule->GRPC.at(kPluginID);
  }
  // Stopping the fake plugin ends any handler still waiting, so a rig can be torn down while a
  // call is in flight.
  ~PluginRig() { plugin->Stop(); }
  int64_t Count(routerstats::Counter c) const { return rig.router.stats.Global(c); }

  RuleRig rig;
  std::unique_ptr<FakePlugin> plugin;
  EndpointPtr a, b, c;
  std::shared_ptr<GRPC> client;
};

TEST(PluginExchange, RequestFieldsOfAnHTTPRequest) {
  PluginRig p;
  ASSERT_TRUE(WaitConnected(*p.client));
  std::mutex mu;
  Seen seen;
  // The handler runs on the fake plugin's thread, so `seen` is written and read only under `mu`.
  p.plugin->SetHandler([&](const ::router::EndpointRequest& r) {
    std::lock_guard<std::mutex> g(mu);
    seen = Capture(r);
    return FakePluginReply{FakePlugin::EndpointReply(1)};
  });
  // Host and Accept are not allowed; "accept-language" is still forwarded although the setting
  // spells it "Accept-Language", so the match ignores case.
  HTTPRequestView req{"POST",
                      "/video?x=1",
                      {{"Host", "cdn.example"},
                       {"X-Client-Id", "42"},
                       {"Accept", "*/*"},
                       {"accept-language", "de"}}};
  // The final argument asks for one endpoint; the plugin reply naming id 1 selects a.
  MetaEndpoint m = FindEndpoint(kClient, "HTTP", *p.rig.rule, p.rig.router, false, &req, 1);
  EXPECT_EQ(p.rig.Names(m.Endpoints), std::vector<std::string>{"a"});
  EXPECT_EQ(m.RouteType, "Plugin:5");
  EXPECT_FALSE(m.Ephemeral);
  EXPECT_EQ(p.Count(routerstats::Router_GRPCHit), 1);
  // The hit is counted globally and not against endpoint 1's own counters.
  EXPECT_FALSE(p.rig.router.stats.Endpoint(1).has_value() &&
               (*p.rig.router.stats.Endpoint(1))[routerstats::Router_GRPCHit] != 0);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen.reqType, "HTTP");
  EXPECT_EQ(seen.domain, "cdn.example");
  EXPECT_EQ(seen.clientIP, kClient);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.uri, "/video?x=1");
  EXPECT_FALSE(seen.reject);
  // Allowed headers only, names as received, in the reverse of the request's order.
  EXPECT_EQ(seen.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"accept-language", "de"}, {"X-Client-Id", "42"}}));
  // Healthy candidates only (a, then c in the sorted list), laid out reversed.
  ASSERT_EQ(seen.endpoints.size(), 2u);
  // c (id 3) comes first and a (id 1) second, because the sorted candidate order is reversed on
  // the wire.
  EXPECT_EQ(seen.endpoints[0].id, 3);
  EXPECT_EQ(seen.endpoints[1].id, 1);
  const Seen::Ep* ea = &seen.endpoints[1];
  EXPECT_EQ(ea->name, "a");
  EXPECT_EQ(ea->mbps, 12.5);
  // mbpsMax takes the endpoint's limit of 100.
  EXPECT_EQ(ea->mbpsMax, 100);
  EXPECT_EQ(ea->score, 3);
  EXPECT_EQ(ea->lat, 50.1);
  EXPECT_EQ(ea->lon, 8.6);
  EXPECT_EQ(ea->ipv4, "192.0.2.1");
  EXPECT_EQ(ea->tags, (std::vector<int64_t>{3, 10}));  // known tags, reversed
}

TEST(PluginExchange, DNSRequestAndMethodDefault) {
  PluginRig p;
  ASSERT_TRUE(WaitConnected(*p.client));
  std::mutex mu;
  Seen seen;
  p.plugin->SetHandler([&](const ::router::EndpointRequest& r) {
    std::lock_guard<std::mutex> g(mu);
    seen = Capture(r);
    // The plugin answers with candidate 3, c.
    return FakePluginReply{FakePlugin::EndpointReply(3)};
  });
  // A DNS selection carries no HTTP request (nullptr), so method, URI and headers go out empty.
  MetaEndpoint m = FindEndpoint(kClient, "DNS", *p.rig.rule, p.rig.router, false, nullptr, 2);
  // Two endpoints are requested, but the Plugin kind yields at most one.
  EXPECT_EQ(p.rig.Names(m.Endpoints), std::vector<std::string>{"c"});  // one, whatever n
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(seen.reqType, "DNS");
    EXPECT_EQ(seen.method, "");
    EXPECT_EQ(seen.uri, "");
    EXPECT_TRUE(seen.headers.empty());
    EXPECT_FALSE(seen.reject);
  }
  // An HTTP request with an empty method is sent as GET.
  HTTPRequestView req{"", "/", {}};
  FindEndpoint(kClient, "HTTP", *p.rig.rule, p.rig.router, false, &req, 1);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen.method, "GET");
}

TEST(PluginExchange, URICutAndTimeouts) {
  std::string uri(3000, 'u');
  HTTPRequestView req{"GET", uri, {}};
  RuleRig rig;
  struct Row {
    int64_t maxLen;
    std::size_t want;
  };
  // maxLen 0 and -4 fall back to the default of 2000 characters, 50 cuts the URI to 50, and 5000
  // keeps all 3000.
  for (const Row& r : std::vector<Row>{{0, 2000}, {-4, 2000}, {50, 50}, {5000, 3000}}) {
    GRPC::CallView v;
    v.maxURILength = r.maxLen;
    // An empty allowed-header set is supplied, since the builder reads the set through this view.
    v.allowedHeaders = std::make_shared<const std::set<std::string>>();
    // With an empty candidate list the request carries no endpoints; true sets the reject flag,
    // which is checked below.
    PluginRequest msg = BuildPluginRequest(v, {}, kClient, "HTTP", *rig.rule, &req, true);
    const auto* root = msg.GetRoot();
    EXPECT_EQ(root->Uri()->size(), r.want) << r.maxLen;
    EXPECT_TRUE(root->Reject());
  }
  struct TRow {
    std::string text;
    std::chrono::nanoseconds want;
  };
  for (const TRow& r :
       std::vector<TRow>{{"0", 5s}, {"\"10s\"", 10s}, {"\"1m\"", 30s}, {"-5", 5s}}) {
    ds::RoutingPlugin p;
    p.Plugin.text = "{\"uri\":\"\",\"requestTimeout\":" + r.text + "}";
    auto settings = GRPC::ParsePlugin(p);
    ASSERT_TRUE(settings.ok()) << r.text;
    GRPC c;
    c.UpdateConfig(settings.value());
    // ForCall returns the per-call view, whose timeout holds the parsed request timeout.
    EXPECT_EQ(c.ForCall().timeout, r.want) << r.text;
  }
}

TEST(PluginExchange, RepliesAndTheirCounts) {
  struct Row {
    std::string name;
    std::function<FakePluginReply()> reply;
    std::string reqType;
    std::vector<std::string> endpoints;
    routerstats::Counter counter;
    bool ephemeral = false;
    std::string baseURL;
  };
  // Wraps fixed bytes as a reply factory, so every row can share the same handler shape.
  auto bytes = [](std::string b) { return [b] { return FakePluginReply{b}; }; };
  // Each row gives the plugin's answer, the request type, the endpoints expected, the counter that
  // must rise by one, and for made-up endpoints the base URL expected.
  std::vector<Row> rows = {
      {"a candidate",
       bytes(FakePlugin::EndpointReply(3)),
       "HTTP",
       {"c"},
       routerstats::Router_GRPCHit},
      {"unhealthy when asked",
       bytes(FakePlugin::EndpointReply(2)),
       "HTTP",
       {},
       routerstats::Router_GRPCMiss},
      {"unknown ID", bytes(FakePlugin::EndpointReply(77)), "DNS", {}, routerstats::Router_GRPCMiss},
      {"nothing chosen",
       bytes(FakePlugin::EndpointReply(0)),
       "DNS",
       {},
       routerstats::Router_GRPCMiss},
      {"custom endpoint for DNS",
       bytes(
           CustomReply({.name = "edge-1", .url = "https://edge-1.example/x", .ipv4 = "192.0.2.7"})),
       "DNS",
       {"edge-1"},
       routerstats::Router_GRPCHit,
       true,
       "https://edge-1.example/x"},
      {"custom endpoint for HTTP",
       bytes(CustomReply({.name = "edge-1", .url = "HTTPS://edge-1.example"})),
       "HTTP",
       {"edge-1"},
       routerstats::Router_GRPCHit,
       true,
       "HTTPS://edge-1.example"},
      {"ftp URL: not for a redirect",
       bytes(CustomReply({.name = "edge-2", .url = "ftp://edge-2.example"})),
       "HTTP",
       {},
       routerstats::Router_GRPCMiss},
      {"path URL: DNS keeps the addresses",
       bytes(CustomReply({.name = "edge-3", .url = "/only/a/path", .ipv4 = "192.0.2.8"})),
       "DNS",
       {"edge-3"},
       routerstats::Router_GRPCHit,
       true,
       ""},
      {"malformed bytes", bytes("xy"), "DNS", {}, routerstats::Router_GRPCFail},
      {"garbage of a valid size",
       bytes(std::string(64, '\xff')),
       "DNS",
       {},
       routerstats::Router_GRPCFail},
      {"call error",
       [] {
         // A gRPC error status with no bytes: the call itself fails, and this counts as GRPCFail
         // rather than a miss.
         return FakePluginReply{"", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")};
       },
       "DNS",
       {},
       routerstats::Router_GRPCFail},
  };
  // One rig serves every row, so counters accumulate; each row compares against its own `before`
  // value.
  PluginRig p;
  ASSERT_TRUE(WaitConnected(*p.client));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Capturing `r` by reference is sound because each selection completes before the loop moves
    // to the next row.
    p.plugin->SetHandler([&](const ::router::EndpointRequest&) { return r.reply(); });
    int64_t before = p.Count(r.counter);
    HTTPRequestView req{"GET", "/", {}};
    MetaEndpoint m = FindEndpoint(kClient, r.reqType, *p.rig.rule, p.rig.router, false,
                                  r.reqType == "HTTP" ? &req : nullptr, 1);
    EXPECT_EQ(p.Count(r.counter), before + 1);
    EXPECT_EQ(m.Ephemeral, r.ephemeral);
    if (r.endpoints.empty()) {
      // Every row that expects no endpoint also expects the selection to fall through to the
      // least-utilized fallback.
      EXPECT_EQ(m.RouteType, "leastutilized");  // the fallback decided
      continue;
    }
    EXPECT_EQ(m.RouteType, "Plugin:5");
    EXPECT_EQ(p.rig.Names(m.Endpoints), r.endpoints);
    if (r.ephemeral) {
      auto st = m.Endpoints[0]->State();
      EXPECT_EQ(st->Config.BaseURL, r.baseURL);
      // A made-up endpoint has ID 0, because it belongs to no configured fleet.
      EXPECT_EQ(m.Endpoints[0]->ID, 0);
      if (r.reqType == "DNS") {
        // For DNS the custom IPv4 text becomes the endpoint's single address.
        ASSERT_EQ(st->IPv4s.size(), 1u);
      }
    }
  }
  // Failed calls and unusable replies are on the client's record.
  auto health = p.client->Status();
  ASSERT_TRUE(health.has_value());
  // The rows with malformed bytes and the call error leave an error text on the client's status.
  EXPECT_FALSE(health->LastReqError.empty());
}

TEST(PluginExchange, ParseReplyFields) {
  auto parse = [](const std::string& bytes) {
    // PluginReply::Parse must accept each buffer built here, so that only ParseReply's own checks
    // are under test.
    auto reply = PluginReply::Parse(bytes);
    EXPECT_TRUE(reply.ok());
    return ParseReply(&reply.value());
  };
  // A null reply is reported as an empty response rather than as a malformed one.
  EXPECT_EQ(ParseReply(nullptr).error().Text(), "empty plugin response");
  for (auto [code, want] : std::vector<std::pair<int64_t, int64_t>>{
           {99, 0}, {100, 100}, {451, 451}, {599, 599}, {600, 0}, {-1, 0}}) {
    auto a = parse(CustomReply({.status = code}));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->StatusCode, want) << code;
  }
  // The first 64 headers are X-H0..X-H63, with index 3 renamed to X-H1, so X-H1 appears twice and
  // the map ends up with 63 keys.
  CustomSpec many;
  for (int i = 0; i < 70; ++i) {
    many.headers.emplace_back("X-H" + std::to_string(i), std::to_string(i));
  }
  many.headers.emplace_back("X-H1", "late");  // beyond 64: not read
  many.headers[3] = {"X-H1", "again"};        // a later equal key replaces
  auto a = parse(CustomReply(many));
  ASSERT_TRUE(a.ok());
  // 64 entries read, less one duplicate key, gives 63.
  EXPECT_EQ(a->Headers.size(), 63u);
  EXPECT_EQ(a->Headers.at("X-H1"), "again");
  EXPECT_EQ(a->Headers.count("X-H64"), 0u);
  EXPECT_EQ(a->Headers.count("X-H63"), 1u);
  auto none = parse(CustomReply({.noHeaders = true}));
  EXPECT_TRUE(none->Headers.empty());
  auto plain = parse(FakePlugin::EndpointReply(9));
  EXPECT_EQ(plain->EndpointID, 9);
  EXPECT_FALSE(plain->Custom);
  // CR, LF and DEL are removed from the name, while the body keeps its NUL byte because it is raw
  // bytes.
  auto named = parse(CustomReply({.name = "edge\r\n-1\x7f", .body = std::string("a\0b", 3)}));
  EXPECT_EQ(named->Name, "edge-1");
  EXPECT_EQ(named->Body, std::string("a\0b", 3));
}

TEST(PluginExchange, PluginURLTable) {
  struct Row {
    const char* in;
    const char* out;
  };
  // A URL is kept only with an http or https scheme in any case and a non-empty host; user info
  // and port are allowed, but a space or a missing host empties it.
  for (const Row& r :
       std::vector<Row>{{"", ""},
                        {"https://edge.example/a?b", "https://edge.example/a?b"},
                        {"HtTp://edge.example", "HtTp://edge.example"},
                        {"http://user@edge.example:8080", "http://user@edge.example:8080"},
                        {"ftp://edge.example", ""},
                        {"/a/path", ""},
                        {"edge.example", ""},
                        {"http:///nohost", ""},
                        {"http://edge.example/a b", ""},
                        {"https://", ""}}) {
    EXPECT_EQ(PluginURL(r.in), r.out) << r.in;
  }
}

TEST(PluginExchange, SplitIPs) {
  std::string forty;
  for (int i = 1; i <= 40; ++i) {
    forty += (i > 1 ? "," : "") + std::string("192.0.2.") + std::to_string(i);
  }
  EXPECT_EQ(splitIPs(forty, true).size(), 32u);
  // Only the first 32 are kept, so the last one kept is 192.0.2.32.
  EXPECT_EQ(splitIPs(forty, true)[31], "192.0.2.32");
  // Pieces that do not parse as addresses are skipped, not reported.
  EXPECT_TRUE(splitIPs("a, b", true).empty());
  EXPECT_TRUE(splitIPs("", true).empty());
  EXPECT_EQ(splitIPs(" 192.0.2.1 , 2001:db8::1, ::ffff:192.0.2.2", true),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(splitIPs(" 192.0.2.1 , 2001:db8::1, ::ffff:192.0.2.2", false),
            (std::vector<std::string>{"2001:db8::1"}));
  // The 33rd piece holds the rest of the text, so an address after 32 commas is not read.
  std::string commas(32, ',');
  EXPECT_TRUE(splitIPs(commas + "192.0.2.9,192.0.2.10", true).empty());
  EXPECT_EQ(splitIPs(commas + "192.0.2.9", true), std::vector<std::string>{"192.0.2.9"});
}

// The configured reject has a URL, code 403, a body, one header and one address per family; the
// plugin answer overrides parts of it.
TEST(PluginExchange, PluginRejectAnswer) {
  ds::RejectRoute rr;
  rr.ID = 1;
  rr.HTTPRespURL = "https://example.com/blocked";
  rr.HTTPRespCode = 403;
  rr.HTTPRespBody = "configured";
  rr.HTTPRespHeaders["X-Configured"] = "1";
  rr.DNSRespIPv4s = {"198.51.100.1"};
  rr.DNSRespIPv6s = {"2001:db8::9"};
  rr.PluginResp = true;
  auto configured = RejectEntry::Make(rr, "test");
  PluginAnswer a;
  a.Custom = true;
  a.StatusCode = 451;
  a.Body = "legal";
  a.IPv4 = "192.0.2.1, 2001:db8::1, 192.0.2.2";
  // The sanitiser keeps only X-Why: Content-Length and the value containing CR/LF are dropped.
  a.Headers = {{"X-Why", "law"}, {"Content-Length", "1"}, {"X-Bad", "a\r\nb"}};
  auto got = PluginReject(*configured, a);
  EXPECT_EQ(got->Route.HTTPRespCode, 451);
  EXPECT_EQ(got->Route.HTTPRespURL, "https://example.com/blocked");  // an empty URL keeps it
  EXPECT_EQ(got->Route.HTTPRespBody, "legal");
  // The non-IPv4 piece of the answer's IPv4 text is filtered out.
  EXPECT_EQ(got->Route.DNSRespIPv4s, (ds::List<std::string>{"192.0.2.1", "192.0.2.2"}));
  // The answer has no IPv6 text, and the configured IPv6 address is not carried over.
  EXPECT_TRUE(got->Route.DNSRespIPv6s.empty());
  // Prepared is rebuilt from the new values, so it holds the answer's header and body rather than
  // the configured ones.
  ASSERT_EQ(got->Prepared.HTTPRespHeaders.size(), 1u);
  EXPECT_EQ(got->Prepared.HTTPRespHeaders[0].Key, "X-Why");
  EXPECT_EQ(got->Prepared.HTTPRespBody, "legal");
  // The configured entry is untouched.
  EXPECT_EQ(configured->Route.HTTPRespCode, 403);
  a.URL = "https://example.com/other";
  a.StatusCode = 0;
  a.Body.clear();
  got = PluginReject(*configured, a);
  EXPECT_EQ(got->Route.HTTPRespURL, "https://example.com/other");
  // A status of 0 keeps the configured 403, while an empty body replaces the configured body.
  EXPECT_EQ(got->Route.HTTPRespCode, 403);
  EXPECT_EQ(got->Route.HTTPRespBody, "");
}

// The rule's endpoint lock is free while a plugin answers: a sort and a removal run during the
// call, and the answer is tested against the rule afterwards.
TEST(PluginExchange, RuleChangesDuringACall) {
  PluginRig p;
  ASSERT_TRUE(WaitConnected(*p.client));
  std::atomic<bool> changed_during_call{false};
  // During the call the handler sorts the rule and removes a; if the endpoint lock were held
  // across the call, these would block and time out after 20 s.
  p.plugin->SetHandler([&](const ::router::EndpointRequest&) {
    auto done = std::async(std::launch::async, [&] {
      p.rig.rule->SortEndpoints();
      p.rig.rule->RemoveEndpoint(1);
    });
    changed_during_call.store(done.wait_for(20s) == std::future_status::ready);
    // The answer names a (id 1), which by now has left the rule.
    return FakePluginReply{FakePlugin::EndpointReply(1)};
  });
  MetaEndpoint m = FindEndpoint(kClient, "DNS", *p.rig.rule, p.rig.router, false, nullptr, 1);
  EXPECT_TRUE(changed_during_call.load());
  // The answer is checked against the rule as it stands after the call, so a's absence counts as a
  // miss.
  EXPECT_EQ(p.Count(routerstats::Router_GRPCMiss), 1);  // a left the rule meanwhile
  EXPECT_EQ(m.RouteType, "leastutilized");
  // With a gone and b unhealthy, the fallback can pick only c.
  EXPECT_EQ(p.rig.Names(m.Endpoints), std::vector<std::string>{"c"});
}

// A slow call in flight holds no lock of the client: a reset, a redial to another plugin and a
// second selection all complete while it still waits.
TEST(PluginExchange, SlowCallDoesNotHoldUpRedialOrOtherSelections) {
  PluginRig p;
  ASSERT_TRUE(WaitConnected(*p.client));
  auto other = FakePlugin::Start();
  other->SetHandler([](const ::router::EndpointRequest&) {
    return FakePluginReply{FakePlugin::EndpointReply(3)};
  });
  p.plugin->SetHandler([](const ::router::EndpointRequest&) {
    FakePluginReply r{FakePlugin::EndpointReply(1)};
    // The 60 s delay keeps this call in flight for the rest of the test.
    r.delay = std::chrono::seconds(60);  // ended by Stop below
    return r;
  });
  auto slow = std::async(std::launch::async, [&] {
    return FindEndpoint(kClient, "DNS", *p.rig.rule, p.rig.router, false, nullptr, 1);
  });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits until the slow call has actually reached the plugin before starting the redial.
  while (p.plugin->Calls() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(p.plugin->Calls(), 1);
  // The redial: the settings change to the other plugin's URI, the connection is dropped and
  // the connect loop publishes a new one, all while the slow call waits.
  p.client->Reset(PluginRecord(other->Address()));
  ASSERT_TRUE(WaitConnected(*p.client));
  // The redialled client asks the other plugin, which answers with c, while the first call is
  // still pending.
  MetaEndpoint second = FindEndpoint(kClient, "DNS", *p.rig.rule, p.rig.router, false, nullptr, 1);
  EXPECT_EQ(p.rig.Names(second.Endpoints), std::vector<std::string>{"c"});
  EXPECT_EQ(second.RouteType, "Plugin:5");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // still in flight
  // Stopping the slow plugin ends its wait; the first selection then completes either way.
  p.plugin->Stop();
  MetaEndpoint first = slow.get();
  EXPECT_FALSE(first.Endpoints.empty());
  other->Stop();
}

// Beyond its bound of calls in flight a plugin is not asked: the selection goes on with the next
// entry (here the fallback) at once and counts a failed call; the calls in flight complete as
// usual once the plugin answers.
TEST(PluginExchange, CallsBeyondTheBoundTakeTheFallbackAtOnce) {
  PluginRig p;
  ASSERT_TRUE(WaitConnected(*p.client));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each handler holds a copy of one shared future, so a single set_value releases every call held
  // back.
  p.plugin->SetHandler([released](const ::router::EndpointRequest&) {
    FakePluginReply r{FakePlugin::EndpointReply(1)};
    r.until = released;
    return r;
  });
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int chosen = 0;
  // Fills the client up to its bound of concurrent calls, each one parked until release.
  for (int64_t i = 0; i < GRPC::kMaxCallsInFlight; i++) {
    FindEndpointAsync(kClient, "DNS", *p.rig.rule, p.rig.router, false, nullptr, 1,
                      SelectionContext{}, [&](MetaEndpoint&& m) {
                        std::lock_guard l(mu);
                        done++;
                        chosen += m.RouteType == "Plugin:5" ? 1 : 0;
                        cv.notify_all();
                      });
  }
  EXPECT_EQ(p.client->CallsInFlight(), GRPC::kMaxCallsInFlight);
  int64_t fails = p.Count(routerstats::Router_GRPCFail);
  // The call one past the bound is not sent: the selection takes the fallback at once and counts a
  // failure.
  MetaEndpoint over = FindEndpoint(kClient, "DNS", *p.rig.rule, p.rig.router, false, nullptr, 1);
  EXPECT_EQ(over.RouteType, "leastutilized");
  EXPECT_EQ(p.Count(routerstats::Router_GRPCFail), fails + 1);
  EXPECT_EQ(p.client->Status()->LastReqError, "plugin has 256 calls in flight");
  {
    std::lock_guard l(mu);
    // None of the parked selections has completed yet, which shows the over-bound selection did
    // not wait for them.
    EXPECT_EQ(done, 0);
  }
  release.set_value();
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return done == GRPC::kMaxCallsInFlight; }));
  // Once released, every parked selection is answered by the plugin, and the in-flight count
  // returns to zero.
  EXPECT_EQ(chosen, GRPC::kMaxCallsInFlight);
  EXPECT_EQ(p.client->CallsInFlight(), 0);
}

}  // namespace
}  // namespace helmix::reqrouter
