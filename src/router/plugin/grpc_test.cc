/*
 * Tests the gRPC routing-plugin client and the schema it speaks. The first tests check the
 * FlatBuffers wire contract, call-error codes and serving-status text without a network. The
 * client tests start in-process FakePlugin servers and drive a GRPC client through Start, calls,
 * Reset, Stop and TLS, reading the outcome through GetConnected, Status() and, under ReqMutex, the
 * settings and stub. The Settings and Plugin helpers build the settings JSON that Start and Reset
 * parse. Connection state has no event, so the tests poll it with WaitFor.
 */
#include "src/router/plugin/grpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_plugin.h"

namespace helmix::reqrouter {
namespace {

using helmix::testing::FakePlugin;
using helmix::testing::FakePluginOptions;
using helmix::testing::FakePluginReply;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Polls `pred` until it holds or `limit` passes (connection state has no event to wait on).
bool WaitFor(const std::function<bool()>& pred, Clock::duration limit = seconds(15)) {
  // The deadline is fixed once; the predicate is then retried every 20 ms until it passes.
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  // One last check after the limit, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// The settings travel as the plugin's free settings text, which Start and Reset parse when no
// parsed settings are passed.
ds::RoutingPlugin Plugin(const std::string& settings_json) {
  ds::RoutingPlugin p;
  p.ID = 1;
  p.Name = "picker";
  p.Plugin.text = settings_json;
  return p;
}

std::string Settings(const std::string& uri, const std::string& extra = "") {
  std::string s = "{\"id\":7,\"name\":\"picker\",\"uri\":\"" + uri +
                  "\",\"connectTimeout\":\"3s\",\"requestTimeout\":\"2s\"";
  // Without extra keys no comma is added, so the object stays well formed.
  if (!extra.empty()) {
    s += "," + extra;
  }
  return s + "}";
}

// A minimal request with ReqType "HTTP", Domain and ClientIp; the first client test checks that
// the plugin received this domain.
PluginRequest SmallRequest() {
  flatbuffers::grpc::MessageBuilder mb;
  auto domain = mb.CreateString("www.example.com");
  mb.Finish(::router::CreateEndpointRequest(mb, mb.CreateString("HTTP"), domain,
                                            mb.CreateString("192.0.2.1")));
  // The finished buffer is handed over as a gRPC message; the builder is not used again.
  return mb.ReleaseMessage<::router::EndpointRequest>();
}

TEST(GRPCErrorTest, CallErrorsCarryTheStatusCode) {
  Error late = CallError(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "too slow"));
  EXPECT_EQ(late.Text(), "rpc error: code = DeadlineExceeded desc = too slow");
  EXPECT_EQ(late.code(), ErrorCode::kDeadlineExceeded);
  EXPECT_TRUE(IsDeadlineExceeded(late));
  // The deadline code survives wrapping in an outer Error, so callers can test a wrapped call
  // error too.
  EXPECT_TRUE(IsDeadlineExceeded(Error("select", late)));

  Error down = CallError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  EXPECT_EQ(down.code(), ErrorCode::kUnavailable);
  EXPECT_FALSE(IsDeadlineExceeded(down));
  // The classification is the code's, never the text's.
  EXPECT_FALSE(IsDeadlineExceeded(Error("rpc error: code = DeadlineExceeded desc = x")));
  EXPECT_FALSE(IsDeadlineExceeded(Error("context deadline exceeded")));
}

// One SelectEndpoint call the way the request path makes it: no lock held during the call.
Result<int64_t> Call(GRPC& c) {
  // This overload takes a CallView under the lock and then makes the call with no lock held.
  Result<PluginReply> r = c.SelectEndpoint(SmallRequest());
  if (!r.ok()) {
    return r.error();
  }
  // The reply is already verified by PluginReply::Parse; an absent EndpointId reads 0 (see
  // DefaultsAndAbsentFields).
  return r->GetRoot()->EndpointId();
}

// Callers dereference the result, so they use it only after Start has applied settings.
std::optional<ds::PluginGRPCHealth> Health(const GRPC& c) { return c.Status(); }

std::string LastConnError(const GRPC& c) {
  auto h = c.Status();
  // Returns empty both without settings and when no connection error is recorded, so tests wait
  // for a non-empty text.
  return h ? h->LastConnError : "";
}

// A reply handler that answers `id`.
FakePlugin::Handler Answer(int64_t id,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  // id and delay are captured by value; the delay holds a call open at the plugin, which keeps
  // calls in flight across a Reset.
  return [id, delay](const ::router::EndpointRequest&) {
    return FakePluginReply{FakePlugin::EndpointReply(id), grpc::Status::OK, delay};
  };
}

TEST(PluginSchema, FieldSlotsAreTheWireContract) {
  // A field's vtable offset is 4 + 2 * slot.
  struct Case {
    const char* field;
    int vt;
    int slot;
  };
  const Case cases[] = {
      {"Tag.Id", ::router::Tag::VT_ID, 0},
      {"Tag.Name", ::router::Tag::VT_NAME, 1},
      {"Header.Key", ::router::Header::VT_KEY, 0},
      {"Header.Value", ::router::Header::VT_VALUE, 1},
      {"Endpoint.Id", ::router::Endpoint::VT_ID, 0},
      {"Endpoint.Name", ::router::Endpoint::VT_NAME, 1},
      {"Endpoint.Mbps", ::router::Endpoint::VT_MBPS, 2},
      {"Endpoint.MbpsMax", ::router::Endpoint::VT_MBPSMAX, 3},
      {"Endpoint.Ipv4", ::router::Endpoint::VT_IPV4, 4},
      {"Endpoint.Ipv6", ::router::Endpoint::VT_IPV6, 5},
      {"Endpoint.Tags", ::router::Endpoint::VT_TAGS, 6},
      {"Endpoint.Cname", ::router::Endpoint::VT_CNAME, 7},
      {"Endpoint.Score", ::router::Endpoint::VT_SCORE, 8},
      {"Endpoint.Latitude", ::router::Endpoint::VT_LATITUDE, 9},
      {"Endpoint.Longitude", ::router::Endpoint::VT_LONGITUDE, 10},
      {"EndpointRequest.ReqType", ::router::EndpointRequest::VT_REQTYPE, 0},
      {"EndpointRequest.Domain", ::router::EndpointRequest::VT_DOMAIN, 1},
      {"EndpointRequest.ClientIp", ::router::EndpointRequest::VT_CLIENTIP, 2},
      {"EndpointRequest.Headers", ::router::EndpointRequest::VT_HEADERS, 3},
      {"EndpointRequest.Method", ::router::EndpointRequest::VT_METHOD, 4},
      {"EndpointRequest.Uri", ::router::EndpointRequest::VT_URI, 5},
      {"EndpointRequest.Endpoints", ::router::EndpointRequest::VT_ENDPOINTS, 6},
      {"EndpointRequest.Reject", ::router::EndpointRequest::VT_REJECT, 7},
      {"EndpointResponse.EndpointId", ::router::EndpointResponse::VT_ENDPOINTID, 0},
      {"EndpointResponse.CustomEndpoint", ::router::EndpointResponse::VT_CUSTOMENDPOINT, 1},
      {"CustomEndpoint.Name", ::router::CustomEndpointData::VT_NAME, 0},
      {"CustomEndpoint.Url", ::router::CustomEndpointData::VT_URL, 1},
      {"CustomEndpoint.Ipv4", ::router::CustomEndpointData::VT_IPV4, 2},
      {"CustomEndpoint.Ipv6", ::router::CustomEndpointData::VT_IPV6, 3},
      {"CustomEndpoint.Cname", ::router::CustomEndpointData::VT_CNAME, 4},
      {"CustomEndpoint.StatusCode", ::router::CustomEndpointData::VT_STATUSCODE, 5},
      {"CustomEndpoint.Body", ::router::CustomEndpointData::VT_BODY, 6},
      {"CustomEndpoint.Headers", ::router::CustomEndpointData::VT_HEADERS, 7},
      {"HealthCheckResponse.Status", ::router::HealthCheckResponse::VT_STATUS, 0},
  };
  // For example, Endpoint.Score at slot 8 must have vtable offset 4 + 2 * 8 = 20; a field moved in
  // the schema changes its offset and breaks old plugins.
  for (const Case& c : cases) {
    EXPECT_EQ(c.vt, 4 + 2 * c.slot) << c.field;
  }
}

TEST(PluginSchema, DefaultsAndAbsentFields) {
  flatbuffers::FlatBufferBuilder fbb;
  // A reply with neither EndpointId nor CustomEndpoint.
  fbb.Finish(::router::CreateEndpointResponse(fbb));
  auto* empty = flatbuffers::GetRoot<::router::EndpointResponse>(fbb.GetBufferPointer());
  // An absent scalar reads its default (0), and an absent sub-table reads as null.
  EXPECT_EQ(empty->EndpointId(), 0);
  EXPECT_EQ(empty->CustomEndpoint(), nullptr);

  fbb.Clear();
  auto custom = ::router::CreateCustomEndpointData(fbb, fbb.CreateString("edge-1"));
  fbb.Finish(::router::CreateEndpointResponse(fbb, 0, custom));
  auto* reply = flatbuffers::GetRoot<::router::EndpointResponse>(fbb.GetBufferPointer());
  ASSERT_NE(reply->CustomEndpoint(), nullptr);
  EXPECT_EQ(reply->CustomEndpoint()->Name()->str(), "edge-1");
  EXPECT_EQ(reply->CustomEndpoint()->StatusCode(), 0);
  EXPECT_EQ(reply->CustomEndpoint()->Headers(), nullptr);

  // Reject false is left out of the buffer and reads false.
  fbb.Clear();
  fbb.Finish(
      ::router::CreateEndpointRequest(fbb, fbb.CreateString("DNS"), 0, 0, 0, 0, 0, 0, false));
  auto* req = flatbuffers::GetRoot<::router::EndpointRequest>(fbb.GetBufferPointer());
  auto* table = flatbuffers::GetRoot<flatbuffers::Table>(fbb.GetBufferPointer());
  // Offset 0 means the field is not stored in the table at all: the builder leaves out a value
  // equal to its default.
  EXPECT_EQ(table->GetOptionalFieldOffset(::router::EndpointRequest::VT_REJECT), 0);
  EXPECT_FALSE(req->Reject());

  fbb.Clear();
  fbb.Finish(::router::CreateHealthCheckResponse(fbb));
  // A response without Status reads SERVING (value 1), not UNKNOWN (0): the schema's default is
  // SERVING.
  EXPECT_EQ(flatbuffers::GetRoot<::router::HealthCheckResponse>(fbb.GetBufferPointer())->Status(),
            ::router::ServingStatus_SERVING);
}

TEST(PluginSchema, ServingStatusText) {
  struct Case {
    int8_t value;
    const char* text;
  };
  // Values without a name, such as 7 and -1, are formatted with their number.
  const Case cases[] = {{0, "UNKNOWN"},
                        {1, "SERVING"},
                        {2, "NOT_SERVING"},
                        {7, "ServingStatus(7)"},
                        {-1, "ServingStatus(-1)"}};
  for (const Case& c : cases) {
    EXPECT_EQ(ServingStatusString(c.value), c.text);
  }
  EXPECT_EQ(ServingStatusValue("NOT_SERVING"), std::optional<int8_t>(2));
  // The lookup is case-sensitive: lower-case "serving" names no status.
  EXPECT_EQ(ServingStatusValue("serving"), std::nullopt);
}

TEST(PluginClient, ConnectsAboutOneSecondAfterStartAndCalls) {
  auto plugin = FakePlugin::Start();
  ASSERT_NE(plugin, nullptr);
  // Written on the plugin's thread; the call's reply orders it, out of ThreadSanitizer's sight.
  std::mutex domain_mu;
  std::string domain;  // guarded by domain_mu
  plugin->SetHandler([&](const ::router::EndpointRequest& req) {
    std::lock_guard<std::mutex> g(domain_mu);
    domain = req.Domain() ? req.Domain()->str() : "";
    return FakePluginReply{FakePlugin::EndpointReply(42)};
  });
  GRPC c;
  // Before Start there are no settings, so there is no status either.
  EXPECT_FALSE(c.Status().has_value()) << "no settings, no status";
  auto start = Clock::now();
  ASSERT_TRUE(c.Start(std::nullopt, Plugin(Settings(plugin->Address()))).ok());
  // Right after Start the first dial is still about a second away.
  EXPECT_FALSE(c.GetConnected());
  ASSERT_TRUE(WaitFor([&] { return c.GetConnected(); }));
  auto took = Clock::now() - start;
  // The 500 ms lower bound shows the dial waited for the connect loop's first tick, while 5 s
  // allows for a slow dial.
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LE(took, seconds(5));

  Result<int64_t> id = Call(c);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, 42);
  {
    std::lock_guard<std::mutex> g(domain_mu);
    EXPECT_EQ(domain, "www.example.com");
  }

  auto h = c.Status();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->PluginGRPCID, 7);
  EXPECT_TRUE(h->Connected);
  EXPECT_EQ(h->LastConnError, "");
  EXPECT_EQ(h->LastReqError, "");
  // Stop drops the connection, so the client reports disconnected at once.
  c.Stop();
  EXPECT_TRUE(c.Stopped());
  EXPECT_FALSE(c.GetConnected());
}

TEST(PluginClient, SettingsHeadersAndDebugForm) {
  GRPC c;
  ASSERT_TRUE(
      c.Start(std::nullopt,
              Plugin(Settings("", "\"allowedHeaders\":[\"X-Client-Id\",\"Accept-Language\"]")))
          .ok());
  {
    // PGRPC() and AllowedHeaders() require the shared lock. The braces release it before
    // MarshalJSON, which takes the lock itself; a second shared hold on this thread could deadlock
    // behind a waiting writer.
    ReadGuard l(c.ReqMutex());
    EXPECT_EQ(c.AllowedHeaders(), (std::set<std::string>{"accept-language", "x-client-id"}));
    ASSERT_NE(c.PGRPC(), nullptr);
    EXPECT_EQ(c.PGRPC()->ID, 7);
  }
  std::string json = c.MarshalJSON();
  // rfind with position 0 is a prefix test. The headers appear lower-cased and in sorted order
  // because they are kept in a std::set.
  EXPECT_EQ(json.rfind("{\"AllowedHeaders\":{\"accept-language\":true,\"x-client-id\":true},"
                       "\"PGRPC\":{\"id\":7,",
                       0),
            0u)
      << json;
  // The debug form's Health shows routerId and pluginGRPCId as 0, while Status() below reports ID
  // 7.
  EXPECT_NE(json.find(",\"Health\":{\"routerId\":0,\"pluginGRPCId\":0,"), std::string::npos)
      << json;

  // An empty URI never dials, yet the status is reported.
  auto h = c.Status();
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->Connected);
  EXPECT_EQ(h->PluginGRPCID, 7);

  // Unparsable settings fail Start and keep nothing running.
  GRPC bad;
  // A number where the URI string belongs fails the parse, so Start applies nothing.
  Status st = bad.Start(std::nullopt, Plugin("{\"uri\":5}"));
  EXPECT_FALSE(st.ok());
  // No settings were applied, so Status() has nothing to report.
  EXPECT_FALSE(bad.Status().has_value());
}

TEST(PluginClient, ServerGoneRedialsEverySecondAndFindsItAgain) {
  auto plugin = FakePlugin::Start();
  ASSERT_NE(plugin, nullptr);
  // The port is kept so that a new fake plugin can come back at the same address.
  int port = plugin->Port();
  GRPC c;
  // Short dials, so that failures come about every second.
  ASSERT_TRUE(
      c.Start(std::nullopt, Plugin(Settings(plugin->Address(), "\"connectTimeout\":\"500ms\"")))
          .ok());
  ASSERT_TRUE(WaitFor([&] { return c.GetConnected(); }));

  plugin->Stop();
  plugin.reset();
  ASSERT_TRUE(WaitFor([&] { return !c.GetConnected(); }));
  // With a 500 ms connect time-out, each failed dial records "connection timed out.".
  ASSERT_TRUE(WaitFor([&] { return LastConnError(c) == "connection timed out."; }));
  // Settings exist, so Health(c) has a value to dereference.
  auto first = Health(c)->LastConnErrorAt;
  ASSERT_TRUE(first.has_value());
  // Each failed dial records its own time.
  ASSERT_TRUE(WaitFor([&] { return Health(c)->LastConnErrorAt != first; }));
  EXPECT_FALSE(c.GetConnected());

  FakePluginOptions again;
  again.port = port;
  // The connect loop is still redialling, so it finds the new server at the old address without
  // any call from the test.
  plugin = FakePlugin::Start(again);
  ASSERT_NE(plugin, nullptr);
  ASSERT_TRUE(WaitFor([&] { return c.GetConnected(); }));
  EXPECT_TRUE(Call(c).ok());
}

TEST(PluginClient, ResetSameURIKeepsConnection) {
  auto plugin = FakePlugin::Start();
  ASSERT_NE(plugin, nullptr);
  GRPC c;
  ASSERT_TRUE(c.Start(std::nullopt, Plugin(Settings(plugin->Address()))).ok());
  ASSERT_TRUE(WaitFor([&] { return c.GetConnected(); }));
  ::router::RouterService::Stub* stub = nullptr;
  {
    ReadGuard l(c.ReqMutex());
    // The stub pointer is only compared later; it is never used after the lock is released.
    stub = c.Client();
  }

  // Same URI and TLS, with only the request time-out and headers changed: the connection and its
  // stub must stay.
  c.Reset(Plugin(
      Settings(plugin->Address(), "\"requestTimeout\":\"9s\",\"allowedHeaders\":[\"X-Geo\"]")));
  // No wait is needed: a Reset that keeps the connection never reports disconnected.
  EXPECT_TRUE(c.GetConnected());
  {
    ReadGuard l(c.ReqMutex());
    EXPECT_EQ(c.Client(), stub);
    EXPECT_EQ(c.PGRPC()->RequestTimeout.Nanoseconds(), 9'000'000'000);
    EXPECT_EQ(c.AllowedHeaders(), std::set<std::string>{"x-geo"});
  }

  // Settings that do not parse keep the old ones.
  c.Reset(Plugin("[1,2]"));
  {
    ReadGuard l(c.ReqMutex());
    EXPECT_EQ(c.PGRPC()->RequestTimeout.Nanoseconds(), 9'000'000'000);
  }

  // A stopped client is left as it is.
  c.Stop();
  // The client is stopped, so this Reset is ignored: the URI stays the old one and nothing dials.
  c.Reset(Plugin(Settings("127.0.0.1:1", "\"requestTimeout\":\"1s\"")));
  {
    ReadGuard l(c.ReqMutex());
    EXPECT_EQ(c.PGRPC()->URI, plugin->Address());
  }
  EXPECT_FALSE(c.GetConnected());
}

TEST(PluginClient, ResetNewURIWithCallsInFlightReachesTheNewPlugin) {
  auto a = FakePlugin::Start();
  auto b = FakePlugin::Start();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The 200 ms delay at a keeps calls in flight while Reset switches the URI.
  a->SetHandler(Answer(1, std::chrono::milliseconds(200)));
  b->SetHandler(Answer(2));
  GRPC c;
  ASSERT_TRUE(c.Start(std::nullopt, Plugin(Settings(a->Address()))).ok());
  ASSERT_TRUE(WaitFor([&] { return c.GetConnected(); }));

  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        // Callers skip or back off while disconnected, so they do not spin during the redial.
        if (!c.GetConnected() || !Call(c).ok()) {
          std::this_thread::sleep_for(milliseconds(10));
        }
      }
    });
  }
  // At least four calls have reached a, so some are likely in flight when Reset runs.
  ASSERT_TRUE(WaitFor([&] { return a->Calls() >= 4; }));
  c.Reset(Plugin(Settings(b->Address())));
  // Calls in flight ended before Reset took the lock; none reaches the old plugin afterwards.
  int64_t a_calls = a->Calls();
  // Twenty calls at b show that the redial to the new URI happened and callers use it.
  ASSERT_TRUE(WaitFor([&] { return b->Calls() >= 20; }));
  stop.store(true);
  for (auto& t : callers) {
    t.join();
  }
  // a's count is unchanged since just after Reset, so no call reached the old plugin.
  EXPECT_EQ(a->Calls(), a_calls);
  EXPECT_TRUE(c.GetConnected());
  {
    ReadGuard l(c.ReqMutex());
    EXPECT_EQ(c.PGRPC()->URI, b->Address());
  }
  Result<int64_t> id = Call(c);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, 2);
}

TEST(PluginClient, StopDuringDialReturnsPromptly) {
  // A listener that accepts TCP connections and never speaks: a dial waits for its deadline.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed port asks the kernel for a free one; getsockname then reads the chosen port back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // ntohs turns the port from network byte order into a number for the URI.
  std::string uri = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  GRPC c;
  // A 60 s connect time-out would hold a dial far longer than the 10 s bound checked below, so
  // only an early end of the dial can pass.
  ASSERT_TRUE(c.Start(std::nullopt, Plugin(Settings(uri, "\"connectTimeout\":\"60s\""))).ok());
  pollfd p{fd, POLLIN, 0};
  // Waits up to 15 s for the client's connection to reach the backlog; the first dial comes about
  // a second after Start.
  ASSERT_EQ(poll(&p, 1, 15000), 1) << "the client never dialled";
  // The connection is accepted and left silent, so the gRPC handshake never finishes and the dial
  // stays pending.
  int conn = accept(fd, nullptr, nullptr);
  auto start = Clock::now();
  c.Stop();
  EXPECT_LT(Clock::now() - start, seconds(10)) << "Stop waited for the dial's deadline";
  EXPECT_FALSE(c.GetConnected());
  // A dial ended by Stop records no connection error.
  EXPECT_EQ(LastConnError(c), "");
  // accept may have failed; only a valid descriptor is closed.
  if (conn >= 0) {
    close(conn);
  }
  close(fd);
}

TEST(PluginClient, UnusableRepliesAreRequestErrors) {
  auto plugin = FakePlugin::Start();
  ASSERT_NE(plugin, nullptr);
  GRPC c;
  // A 1.5 s request time-out lets the "late" case, with its 20 s delay, expire quickly.
  ASSERT_TRUE(
      c.Start(std::nullopt, Plugin(Settings(plugin->Address(), "\"requestTimeout\":\"1500ms\"")))
          .ok());
  ASSERT_TRUE(WaitFor([&] { return c.GetConnected(); }));

  struct Case {
    const char* name;
    FakePluginReply reply;
    std::string want;  // LastReqError
  };
  const std::string corrupt("\xf0\xff\xff\x7f\x00\x00\x00\x00", 8);  // root far outside
  // The prefix shared by refused replies; the PluginReply::Parse reason follows it.
  const std::string refused =
      "rpc error: code = Internal desc = grpc: failed to unmarshal the received message: ";
  const Case cases[] = {
      {"short", {std::string("ab")}, refused + "reply of 2 bytes is shorter than 4"},
      {"empty", {std::string()}, refused + "reply of 0 bytes is shorter than 4"},
      {"corrupt", {corrupt}, refused + "not a valid EndpointResponse buffer"},
      {"late",
       {FakePlugin::EndpointReply(1), grpc::Status::OK, std::chrono::seconds(20)},
       "request timed out."},
      {"refused",
       {std::string(), grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")},
       "rpc error: code = Unavailable desc = busy"},
  };
  for (const Case& tc : cases) {
    // tc is captured by reference; it lives in cases for the whole loop, and each call finishes
    // before the next handler is set.
    plugin->SetHandler([&tc](const ::router::EndpointRequest&) { return tc.reply; });
    Result<int64_t> r = Call(c);
    EXPECT_FALSE(r.ok()) << tc.name;
    auto h = c.Status();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->LastReqError, tc.want) << tc.name;
    EXPECT_TRUE(h->LastReqErrorAt.has_value()) << tc.name;
    EXPECT_TRUE(h->Connected) << tc.name << ": a bad reply is no connection error";
  }
  // A sound reply after them works.
  plugin->SetHandler(Answer(5));
  Result<int64_t> id = Call(c);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 5);
}

TEST(PluginClient, NotConnectedCallFails) {
  GRPC c;
  // An empty URI never dials, so the service stays null.
  ASSERT_TRUE(c.Start(std::nullopt, Plugin(Settings(""))).ok());
  // The call fails at once with the not-connected error, without going to the network.
  Result<PluginReply> r = c.SelectEndpoint(SmallRequest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "grpc plugin not connected");
}

// The test's own root, handed to the TLS library as its default roots (the product uses the
// system's roots): the plugin's self-signed certificate. Set before the first TLS channel. The
// file is the process's own: CTest runs the TLS tests side by side, each with its own root.
const helmix::testing::TestCert& TestRoots() {
  // The lambda runs once per process, on first use, so the variable is set before any TLS channel
  // of a test that calls TestRoots first.
  static const helmix::testing::TestCert cert = [] {
    helmix::testing::TestCert c = helmix::testing::MakeSelfSignedCert();
    // The process id in the name keeps TLS test processes that run side by side from overwriting
    // each other's roots file.
    std::string path =
        ::testing::TempDir() + "grpc_test_roots." + std::to_string(getpid()) + ".pem";
    // The temporary stream is flushed and closed at the end of this statement, before gRPC can
    // read the file.
    std::ofstream(path) << c.certPEM;
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", path.c_str(), 1);
    return c;
  }();
  return cert;
}

TEST(PluginClient, TLS) {
  const auto& cert = TestRoots();
  FakePluginOptions opts;
  opts.cert_pem = cert.certPEM;
  opts.key_pem = cert.keyPEM;
  auto plugin = FakePlugin::Start(opts);
  ASSERT_NE(plugin, nullptr);
  plugin->SetHandler(Answer(9));

  // verifyTLS on: TLS, the server checked against the roots.
  GRPC tls;
  // verifyTLS on means a TLS channel, with the server checked against the test roots.
  ASSERT_TRUE(
      tls.Start(std::nullopt, Plugin(Settings(plugin->Address(), "\"verifyTLS\":true"))).ok());
  // verifyTLS off: plain text, which a TLS plugin does not speak.
  GRPC plain;
  ASSERT_TRUE(plain.Start(std::nullopt, Plugin(Settings(plugin->Address()))).ok());
  // A server whose certificate nothing trusted signed.
  auto stranger = helmix::testing::MakeSelfSignedCert();
  FakePluginOptions opts2;
  opts2.cert_pem = stranger.certPEM;
  opts2.key_pem = stranger.keyPEM;
  auto untrusted = FakePlugin::Start(opts2);
  ASSERT_NE(untrusted, nullptr);
  GRPC refused;
  ASSERT_TRUE(
      refused.Start(std::nullopt, Plugin(Settings(untrusted->Address(), "\"verifyTLS\":true")))
          .ok());

  // Of the three clients, only the verifying client facing the trusted server is expected to
  // connect.
  ASSERT_TRUE(WaitFor([&] { return tls.GetConnected(); }));
  Result<int64_t> id = Call(tls);
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_EQ(*id, 9);

  // The plain-text client cannot speak to a TLS server, so its dials keep failing and record an
  // error.
  ASSERT_TRUE(WaitFor([&] { return !LastConnError(plain).empty(); }));
  EXPECT_FALSE(plain.GetConnected());
  ASSERT_TRUE(WaitFor([&] { return !LastConnError(refused).empty(); }));
  EXPECT_FALSE(refused.GetConnected());
  // The untrusted server served no call: the handshake failed before any RPC.
  EXPECT_EQ(untrusted->Calls(), 0);
}

// Reset against real plugins, one plain and one speaking TLS (plus a second of each for a new
// URI): a change of what the connection is made from (URI, verifyTLS) drops it and the next
// dial uses the new settings; any other change keeps it.
TEST(PluginClient, ResetRedialsWhenTheConnectionsSettingsChange) {
  // Called first so the roots are set before any TLS channel in this process.
  const auto& cert = TestRoots();
  FakePluginOptions tls_opts;
  tls_opts.cert_pem = cert.certPEM;
  tls_opts.key_pem = cert.keyPEM;
  auto plain_a = FakePlugin::Start();
  auto plain_b = FakePlugin::Start();
  auto tls_a = FakePlugin::Start(tls_opts);
  auto tls_b = FakePlugin::Start(tls_opts);
  ASSERT_TRUE(plain_a && plain_b && tls_a && tls_b);
  plain_a->SetHandler(Answer(1));
  plain_b->SetHandler(Answer(2));
  tls_a->SetHandler(Answer(3));
  tls_b->SetHandler(Answer(4));
  const std::string on = "\"verifyTLS\":true";
  const std::string off = "\"verifyTLS\":false";
  // The leading comma lets this be appended to on or off. A 1 s dial makes failing dials record
  // their errors quickly.
  const std::string short_dial = ",\"connectTimeout\":\"1s\"";
  const struct {
    const char* what;
    FakePlugin* from;
    std::string from_extra;
    FakePlugin* to;  // the plugin at the URI of the new settings
    std::string to_extra;
    bool kept;      // the connection stays as it was
    int64_t reach;  // the answer of the plugin reached after the reset; 0: none is
  } cases[] = {
      {"same URI, other time-out and headers", plain_a.get(), off, plain_a.get(),
       off + ",\"requestTimeout\":\"9s\",\"allowedHeaders\":[\"X-Geo\"]", true, 1},
      {"same URI and TLS, other connect time-out", tls_a.get(), on, tls_a.get(),
       on + ",\"connectTimeout\":\"4s\"", true, 3},
      {"same URI, verifyTLS turned on", plain_a.get(), off, plain_a.get(), on + short_dial, false,
       0},
      {"same URI, verifyTLS turned off", tls_a.get(), on, tls_a.get(), off + short_dial, false, 0},
      {"new URI", plain_a.get(), off, plain_b.get(), off, false, 2},
      {"new URI and verifyTLS turned on", plain_a.get(), off, tls_b.get(), on, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh client, so one case's connection state does not carry into the next.
    GRPC g;
    ASSERT_TRUE(g.Start(std::nullopt, Plugin(Settings(c.from->Address(), c.from_extra))).ok());
    ASSERT_TRUE(WaitFor([&] { return g.GetConnected(); }));
    ::router::RouterService::Stub* stub = nullptr;
    {
      ReadGuard l(g.ReqMutex());
      stub = g.Client();
    }
    // Confirms the old connection works, then takes the call count the no-reach cases compare
    // against.
    ASSERT_TRUE(Call(g).ok());
    const int64_t from_calls = c.from->Calls();

    g.Reset(Plugin(Settings(c.to->Address(), c.to_extra)));
    {
      ReadGuard l(g.ReqMutex());
      // A replaced stub shows the connection was dropped; a kept one shows the same service stays.
      EXPECT_EQ(g.Client() == stub, c.kept);
      EXPECT_EQ(g.PGRPC()->URI, c.to->Address());
    }
    // Checked at once: a dropped connection reads disconnected until the next dial succeeds.
    EXPECT_EQ(g.GetConnected(), c.kept);
    if (c.reach != 0) {
      // Waits for the redial with the new settings before calling the new plugin.
      ASSERT_TRUE(WaitFor([&] { return g.GetConnected(); }));
      Result<int64_t> id = Call(g);
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_EQ(*id, c.reach);
    } else {
      // The plugin does not speak what the new settings ask for: every dial fails, and the
      // old connection carries nothing more.
      ASSERT_TRUE(WaitFor([&] { return !LastConnError(g).empty(); }));
      EXPECT_FALSE(g.GetConnected());
      EXPECT_FALSE(Call(g).ok());
      EXPECT_EQ(c.from->Calls(), from_calls);
    }
    // Stops each case's client before the next case starts.
    g.Stop();
  }
}

}  // namespace
}  // namespace helmix::reqrouter
