/*
 * Exercises the HTTP and HTTPS redirector end to end. A suite-wide fixture starts a fake cache
 * node, waits for three probed endpoints to turn healthy, and installs a routing table of exact,
 * wildcard, reject, endpoint-less and template rules in a fake front-end host. It then serves one
 * HTTPRouter on a plain and a TLS listener over two loops. Table tests send raw requests and
 * compare status, headers and body. The plugin tests start their own gRPC fake and one-loop
 * server. Tests change the shared host's table, proxy settings and the router's options, and they
 * put them back before they end.
 */
#include "src/router/frontend/httprouter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "pkg/helpers/pools.h"
#include "src/router/endpoint/endpoint.h"
#include "src/router/engine/rule.h"
#include "src/router/engine/urltemplate.h"
#include "src/router/plugin/grpc.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/fake_frontend_host.h"
#include "tests/testing/fake_plugin.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/shell.h"

namespace helmix::reqrouter {
namespace {

using testing::FakeCacheNode;
using testing::FakeFrontEndHost;
using testing::GetRequest;
using testing::RawHTTP;

// Every rule here passes true for MakeTestRule's third argument. With `http` false, the table test
// expects a 404 for that exact name, and that rule also hides the wildcard rule of the same name.
std::shared_ptr<Rule> MakeRule(const std::string& fqdn, int64_t id, bool http,
                               std::vector<EndpointPtr> eps) {
  return testing::MakeTestRule(fqdn, id, true, http, std::move(eps));
}

using helmix::testing::Shell;

// "router-1" is the X-Router-Name value that the table test expects in debug answers. The
// request-log test switches `request_log` on and back off through SetOptions.
HTTPOptions Options(bool request_log) {
  HTTPOptions o;
  o.routerName = "router-1";
  o.requestLog = request_log;
  return o;
}

// The static members are built once for the whole suite in SetUpTestSuite and freed in
// TearDownTestSuite. Every TEST_F therefore shares one node, one host, one router and both
// listeners, and must restore whatever it changes on them.
class HTTPRouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = new FakeCacheNode();
    host_ = new FakeFrontEndHost();
    // The names the probed endpoints are made with. Each WaitHealthy below waits for a subset of
    // endpoints on one of these names before any request is sent.
    const std::vector<std::string> fqdns = {
        "www.example.com",    "tmpl.example.com",  "badtmpl.example.com", "::1",
        "*.wild.example.com", "*.off.example.com", "plugin.example.com",  "plugslow.example.com"};
    ds::AgentConfig cfg;
    cfg.BaseURL = node_->BaseURL();
    // e1 and e2 share the fake node's base URL. Their ids 21 and 22 are the endpoint ids given to
    // stats.Init, and 22 is the id the fake plugin names to pick e2.
    e1_ = new EndpointPtr(testing::ProbedEndpoint("e1", 21, cfg, fqdns, &host_->owner));
    e2_ = new EndpointPtr(testing::ProbedEndpoint("e2", 22, cfg, fqdns, &host_->owner));
    ASSERT_TRUE(testing::WaitHealthy({*e1_, *e2_}, "www.example.com"));
    ASSERT_TRUE(testing::WaitHealthy({*e1_, *e2_}, "*.wild.example.com"));
    ASSERT_TRUE(testing::WaitHealthy({*e1_, *e2_}, "::1"));
    ASSERT_TRUE(testing::WaitHealthy({*e1_, *e2_}, "plugin.example.com"));
    ASSERT_TRUE(testing::WaitHealthy({*e1_, *e2_}, "plugslow.example.com"));
    // Only e1 is awaited for the off wildcard because its rule lists only e1.
    ASSERT_TRUE(testing::WaitHealthy({*e1_}, "*.off.example.com"));
    // Executed for host tmpl.example.com and target "/z?1", this gives base +
    // "/t/z?1?h=tmpl.example.com". The whole target, query included, lands where .Path stands,
    // which the table test expects.
    auto tmpl = URLTemplate::Parse(1, "{{.BaseURL}}/t{{.Path}}?h={{.Host}}");
    ASSERT_TRUE(tmpl.ok()) << tmpl.error().Text();
    // The condition is never true, so the template yields empty text. A redirect through it falls
    // back to base + "/" + host + target, as in the badtmpl case.
    auto empty = URLTemplate::Parse(2, "{{if false}}x{{end}}");
    ASSERT_TRUE(empty.ok()) << empty.error().Text();
    (*e2_)->URLTemplatePtr = *tmpl;

    // Exact rules are keyed by the full name. Wildcard rules are keyed by the suffix after "*.",
    // so "a.wild.example.com" finds the "wild.example.com" entry.
    auto t = std::make_shared<Routing>();
    auto www = MakeRule("www.example.com", 1, true, {*e1_});
    // The rule sets Cache-Control too. The check after the table shows a redirect still carries
    // no-store, so this value is overwritten by a later header of the same name.
    www->RRPrepared.Headers = {{"X-Rule", "r1"}, {"Cache-Control", "max-age=5"}};
    www->RoutingRules.DebugHeaders = true;
    // With a header name set, the table test expects debug headers only when the request carries
    // X-Debug.
    www->RoutingRules.DebugHeader = "X-Debug";
    t->rules["www.example.com"] = www;
    t->rules["tmpl.example.com"] = MakeRule("tmpl.example.com", 2, true, {*e2_});
    t->rules["::1"] = MakeRule("::1", 3, true, {*e1_});
    // With no endpoints this rule has nothing to select, so it answers 503 "No endpoint
    // available." with its Retry-After and rule headers.
    auto down = MakeRule("down.example.com", 4, true, {});
    down->RRPrepared.Headers = {{"X-Rule", "down"}};
    down->RRPrepared.RetryAfter = "30";
    t->rules["down.example.com"] = down;
    t->rules["off.example.com"] = MakeRule("off.example.com", 5, false, {*e1_});
    t->wildcardRules["off.example.com"] = MakeRule("*.off.example.com", 6, true, {*e1_});
    // No DebugHeader name is set here. The client-address test still reads X-Router-ClientIP from
    // plain requests to this wildcard, so the headers come without any request header.
    auto wild = MakeRule("*.wild.example.com", 7, true, {*e1_});
    wild->RoutingRules.DebugHeaders = true;
    t->wildcardRules["wild.example.com"] = wild;
    ds::RejectRoute block;
    // A reject that applies to every HTTP request: code 451, the HTML body and both headers. The
    // reject's Content-Type replaces the router's default.
    block.ID = 30;
    block.HTTPRejectAll = true;
    block.HTTPRespCode = 451;
    block.HTTPRespBody = "<h1>blocked</h1>";
    block.HTTPRespHeaders = {{"Content-Type", "text/html"}, {"X-Block", "1"}};
    auto blocked = MakeRule("blocked.example.com", 9, true, {*e1_});
    testing::AddTestReject(*blocked, block);
    t->rules["blocked.example.com"] = blocked;
    ds::RejectRoute moved;
    moved.ID = 31;
    moved.HTTPRejectAll = true;
    // A 301 reject with a URL: the answer's Location is that URL, and the rule's X-Rule header
    // still appears.
    moved.HTTPRespCode = 301;
    moved.HTTPRespURL = "https://elsewhere.example.net/";
    auto moved_rule = MakeRule("moved.example.com", 10, true, {*e1_});
    moved_rule->RRPrepared.Headers = {{"X-Rule", "m"}};
    testing::AddTestReject(*moved_rule, moved);
    t->rules["moved.example.com"] = moved_rule;
    host_->SetTable(t);
    // Registers domain counters for rule ids 1, 4 and 9 and endpoint counters for 21 and 22. The
    // table test reads domain 9 (blocked) afterwards.
    host_->stats.Init("test",
                      {{"www.example.com", 1}, {"down.example.com", 4}, {"blocked.example.com", 9}},
                      {21, 22});

    // The empty template is kept apart: its endpoint must not share e2's template.
    ds::AgentConfig cfg3 = cfg;
    e3_ = new EndpointPtr(testing::ProbedEndpoint("e3", 23, cfg3, fqdns, &host_->owner));
    (*e3_)->URLTemplatePtr = *empty;
    ASSERT_TRUE(testing::WaitHealthy({*e3_}, "badtmpl.example.com"));
    // SetTable replaces the whole table, so t is copied first to keep every earlier rule next to
    // the badtmpl one.
    auto t2 = std::make_shared<Routing>(*t);
    t2->rules["badtmpl.example.com"] = MakeRule("badtmpl.example.com", 8, true, {*e3_});
    host_->SetTable(t2);

    // Two loops: the request-log test notes that lines of requests served on different loops may
    // come in either order.
    loops_ = new httpserver::Loops(2);
    router_ = new HTTPRouter(*host_, Options(false));
    // ":0" lets the system choose the port, read back with Port(). The server is released from its
    // owning pointer and deleted in TearDownTestSuite. The handler reaches the router through the
    // static pointer, so the router has to outlive both servers.
    auto listen = [](std::shared_ptr<boost::asio::ssl::context> tls) {
      httpserver::Options o;
      o.address = ":0";
      o.tls = std::move(tls);
      o.handler = [](httpserver::Exchange& ex) { router_->Handle(ex); };
      auto srv = httpserver::Server::Listen(std::move(o), *loops_);
      EXPECT_TRUE(srv.ok()) << srv.error().Text();
      httpserver::Server* s = srv->release();
      s->Serve();
      return s;
    };
    http_ = listen(nullptr);
    // A self-signed certificate: the TLS test's curl runs with -k so it accepts it.
    cert_ = new testing::TestCert(testing::MakeSelfSignedCert());
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain(boost::asio::buffer(cert_->certPEM));
    ctx->use_private_key(boost::asio::buffer(cert_->keyPEM), boost::asio::ssl::context::pem);
    https_ = listen(ctx);
  }
  // Servers and loops stop first so no handler can still call router_ while it is deleted.
  // Endpoints stop before they are freed. The host goes after them because the endpoints were made
  // with a pointer into host_->owner.
  static void TearDownTestSuite() {
    http_->Stop();
    https_->Stop();
    loops_->Stop();
    delete http_;
    delete https_;
    delete loops_;
    delete router_;
    for (auto* e : {e1_, e2_, e3_}) {
      (*e)->Stop();
      delete e;
    }
    delete cert_;
    delete host_;
    delete node_;
  }

  static std::string Base() { return node_->BaseURL(); }

  static FakeCacheNode* node_;
  static FakeFrontEndHost* host_;
  static EndpointPtr* e1_;
  static EndpointPtr* e2_;
  static EndpointPtr* e3_;
  static httpserver::Loops* loops_;
  static HTTPRouter* router_;
  static httpserver::Server* http_;
  static httpserver::Server* https_;
  static testing::TestCert* cert_;
};
FakeCacheNode* HTTPRouterTest::node_ = nullptr;
FakeFrontEndHost* HTTPRouterTest::host_ = nullptr;
EndpointPtr* HTTPRouterTest::e1_ = nullptr;
EndpointPtr* HTTPRouterTest::e2_ = nullptr;
EndpointPtr* HTTPRouterTest::e3_ = nullptr;
httpserver::Loops* HTTPRouterTest::loops_ = nullptr;
HTTPRouter* HTTPRouterTest::router_ = nullptr;
httpserver::Server* HTTPRouterTest::http_ = nullptr;
httpserver::Server* HTTPRouterTest::https_ = nullptr;
testing::TestCert* HTTPRouterTest::cert_ = nullptr;

// The text of a template that cannot be a Location is logged quoted, on one line.
TEST(RedirectLocationTest, TemplateTextThatIsNoLocationIsLoggedQuoted) {
  // Take empties earlier captured lines, so Has below only sees what this call logs.
  auto& logs = testing::LogCapture::Get();
  logs.Take();
  auto tmpl = URLTemplate::Parse(3, "{{.BaseURL}}/a\nb");
  ASSERT_TRUE(tmpl.ok()) << tmpl.error().Text();
  auto ep = Endpoint::Make();
  ds::AgentConfig cfg;
  cfg.BaseURL = "http://n";
  ep->InitShortLived("x", cfg, *tmpl);
  EXPECT_EQ(RedirectLocation(*ep, "http://n", "h.example", "/p"), "http://n/h.example/p");
  logs.Drain();
  EXPECT_TRUE(logs.Has("Failed to execute URL template or empty URL, \"http://n/a\\nb\" <nil>"));
}

// "a:b:c" has more than one colon and no brackets, so it is not split. "[v6" lacks the closing
// bracket and stays whole. "h.example:" loses its empty port.
TEST(StripHostPortTest, Table) {
  struct {
    std::string in, want;
  } cases[] = {{"h", "h"},       {"h:8090", "h"}, {"[::1]:80", "::1"},
               {"[::1]", "::1"}, {"::1", "::1"},  {"a:b:c", "a:b:c"},
               {"[v6", "[v6"},   {"", ""},        {"h.example:", "h.example"}};
  for (const auto& c : cases) {
    EXPECT_EQ(stripHostPort(c.in), c.want) << c.in;
  }
  // Three 63-byte labels, each followed by a dot, make 192 bytes. Adding 61 more gives 253 bytes,
  // the longest name accepted; 62 more gives 254, rejected. A 64-byte label is rejected, while a
  // 63-byte upper-case label is accepted and lower-cased.
  const std::string long_name =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  struct {
    std::string in;
    bool valid;
    std::string host;
  } hosts[] = {
      {"WWW.Example.COM:8090", true, "www.example.com"},
      {"www.example.com.", true, "www.example.com"},
      {"[::1]:8080", true, "::1"},
      {"192.0.2.1", true, "192.0.2.1"},
      {"_svc.example.com", true, "_svc.example.com"},
      {"evil.com/x.example.com", false, ""},
      {"a..b", false, ""},
      {"-a.example", false, ""},
      {"a-.example", false, ""},
      {"<script>.example", false, ""},
      {"x.example\r\n", false, ""},
      {"", false, ""},
      {"[fe80::1%eth0]", false, ""},
      {std::string(64, 'a') + ".example", false, ""},
      {std::string(63, 'A') + ".example", true, std::string(63, 'a') + ".example"},
      {"A-B.Ex-Ample", true, "a-b.ex-ample"},
      {"a.-b", false, ""},
      {"a-", false, ""},
      {".", false, ""},
      {"a.b..", false, ""},
      {"h\xc3\xa9.example", false, ""},
      {"h:8090:1", false, ""},
      {long_name + std::string(61, 'd'), true, long_name + std::string(61, 'd')},  // 253 bytes
      {long_name + std::string(62, 'd'), false, ""},
  };
  for (const auto& c : hosts) {
    // Called with has_port true, as for a Host header; "h:8090:1" is still rejected there.
    RequestHost h = NormalizeHost(c.in, true);
    EXPECT_EQ(h.valid, c.valid) << c.in;
    EXPECT_EQ(h.host, c.host) << c.in;
  }
}

TEST_F(HTTPRouterTest, AnswersTable) {
  // An empty expected value means the header must be absent. Every case is a fresh request on the
  // plain listener.
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    int status;
    std::vector<std::pair<std::string, std::string>> want;  // header, value ("" = absent)
    std::string body;
  };
  const std::string b = Base();
  // In the encoding cases, "%41" is a well-formed escape and stays, but "%zz" is not, so its "%"
  // becomes "%25". The characters "#", "[", "]", quotes, angle brackets, backtick, braces, "|",
  // "^" and "\" are all encoded. The invalid-host cases show the 404 body naming the normalized
  // host, which is empty there.
  std::vector<Case> cases = {
      {"/a/b?x=1",
       {"Host: www.example.com:8090"},
       302,
       {{"Location", b + "/www.example.com/a/b?x=1"},
        {"Cache-Control", "no-store"},
        {"X-Rule", "r1"},
        {"X-Router-Name", ""},
        {"Content-Type", ""}},
       ""},
      // Debug headers only when the request carries the named header.
      {"/",
       {"Host: WWW.EXAMPLE.COM", "X-Debug: 1"},
       302,
       {{"Location", b + "/www.example.com/"},
        {"X-Router-Name", "router-1"},
        {"X-Router-ClientIP", "127.0.0.1"},
        {"X-Router-Endpoint", "e1"},
        {"X-Router-RouteType", "leastutilized"},
        {"X-Router-Geo", ""}},
       ""},
      {"/p?q", {"Host: [::1]:8080"}, 302, {{"Location", b + "/::1/p?q"}}, ""},
      {"/p", {"Host: [::1]"}, 302, {{"Location", b + "/::1/p"}}, ""},
      {"/p", {"Host: www.example.com."}, 302, {{"Location", b + "/www.example.com/p"}}, ""},
      {"/z?1",
       {"Host: tmpl.example.com"},
       302,
       {{"Location", b + "/t/z?1?h=tmpl.example.com"}},
       ""},
      // Bytes that may not stand in a URI are percent-encoded, escapes already there kept,
      // in the plain form and in a template's result alike.
      {"/\xc3\xa9\xff?q=\xfe&r=%41",
       {"Host: www.example.com"},
       302,
       {{"Location", b + "/www.example.com/%C3%A9%FF?q=%FE&r=%41"}},
       ""},
      {"/a%zz#f[1]\"<>`{|}^\\",
       {"Host: www.example.com"},
       302,
       {{"Location", b + "/www.example.com/a%25zz%23f%5B1%5D%22%3C%3E%60%7B%7C%7D%5E%5C"}},
       ""},
      {"/\xc3\xa9%20",
       {"Host: tmpl.example.com"},
       302,
       {{"Location", b + "/t/%C3%A9%20?h=tmpl.example.com"}},
       ""},
      // An empty template result falls back to the plain form.
      {"/z", {"Host: badtmpl.example.com"}, 302, {{"Location", b + "/badtmpl.example.com/z"}}, ""},
      {"/x", {"Host: a.wild.example.com"}, 302, {{"Location", b + "/a.wild.example.com/x"}}, ""},
      {"/",
       {"Host: unknown.example.com"},
       404,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", ""}},
       "FQDN unknown.example.com not known.\n"},
      // An exact rule with HTTP off hides the wildcard rule.
      {"/", {"Host: off.example.com"}, 404, {}, "FQDN off.example.com not known.\n"},
      {"/", {"Host: x.off.example.com"}, 302, {{"Location", b + "/x.off.example.com/"}}, ""},
      // A crafted Host is no host with an optional port: it reaches neither a wildcard rule
      // nor the body.
      {"/", {"Host: evil.com/x.wild.example.com"}, 400, {{"Location", ""}}, ""},
      {"/", {"Host: <b>x</b>.wild.example.com"}, 400, {}, ""},
      // A host name that is no LDH name but a valid host text is unknown.
      {"/", {"Host: x_y!.example.com"}, 404, {}, "FQDN  not known.\n"},
      {"/",
       {"Host: down.example.com"},
       503,
       {{"Retry-After", "30"},
        {"X-Rule", "down"},
        {"Cache-Control", ""},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"}},
       "No endpoint available."},
      // Rejects: code, body and headers as configured; the reject's Content-Type replaces the
      // default, nosniff stays; a Location only with a configured URL.
      {"/",
       {"Host: blocked.example.com"},
       451,
       {{"Content-Type", "text/html"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Block", "1"},
        {"Location", ""},
        {"Cache-Control", "no-store"}},
       "<h1>blocked</h1>"},
      {"/",
       {"Host: moved.example.com"},
       301,
       {{"Location", "https://elsewhere.example.net/"},
        {"X-Rule", "m"},
        {"Content-Type", "text/plain; charset=utf-8"}},
       ""},
  };
  // The label, target plus first header, identifies the failing case in every expectation message.
  for (const auto& c : cases) {
    auto r = RawHTTP(http_->Port(), GetRequest(c.target, c.headers));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    std::string label = c.target + " " + (c.headers.empty() ? "" : c.headers[0]);
    EXPECT_EQ(r->status, c.status) << label;
    for (const auto& [name, value] : c.want) {
      if (value.empty()) {
        EXPECT_FALSE(r->Has(name)) << label << " " << name;
      } else {
        EXPECT_EQ(r->Header(name), value) << label << " " << name;
      }
    }
    EXPECT_EQ(r->body, c.body) << label;
  }
  // A reject counts as a failed request of its domain, not as a success.
  auto dom = host_->stats.Domain(9);
  // Domain 9 is blocked.example.com. The table sent one request to it, and that reject must have
  // raised the failure count and left success at zero.
  ASSERT_TRUE(dom.has_value());
  EXPECT_GE((*dom)[routerstats::Router_ReqFail], 1);
  EXPECT_EQ((*dom)[routerstats::Router_ReqSuccess], 0);
  // Rule header names equal to later ones lose: Cache-Control is no-store on a redirect.
  auto r = RawHTTP(http_->Port(), GetRequest("/", {"Host: www.example.com"}));
  // The Cache-Control check runs on a separate request after the table, so it sees the ordinary
  // www redirect.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Header("Cache-Control"), "no-store");
}

// Request forms through a raw socket: the absolute form takes its host from the target and
// its path and query into the Location; other targets that do not start with "/", two Host
// fields, HTTP/1.1 without Host and a Host with a bad port get 400 and a close; an empty line
// ahead of the request line is passed over.
TEST_F(HTTPRouterTest, RequestFormsTable) {
  // An empty location means no Location header is expected.
  struct Case {
    std::string request;
    int status;
    std::string location;  // expected Location ("" = absent)
    std::string body;
  };
  const std::string b = Base();
  const Case cases[] = {
      {"GET http://www.example.com/x?y HTTP/1.1\r\nHost: www.example.com\r\n\r\n", 302,
       b + "/www.example.com/x?y", ""},
      {"GET HTTP://WWW.example.com:8090 HTTP/1.1\r\nHost: other.example.com\r\n\r\n", 302,
       b + "/www.example.com/", ""},
      // The target's host decides, not the Host field, and nothing of it reaches the Location.
      {"GET http://evil.example/x?y HTTP/1.1\r\nHost: www.example.com\r\n\r\n", 404, "",
       "FQDN evil.example not known.\n"},
      {"CONNECT www.example.com:443 HTTP/1.1\r\nHost: www.example.com:443\r\n\r\n", 400, "", ""},
      {"OPTIONS * HTTP/1.1\r\nHost: www.example.com\r\n\r\n", 400, "", ""},
      {"GET foo HTTP/1.1\r\nHost: www.example.com\r\n\r\n", 400, "", ""},
      {"GET / HTTP/1.1\r\nHost: www.example.com\r\nHost: evil.example\r\n\r\n", 400, "", ""},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\n\r\n", 400, "", ""},
      {"GET / HTTP/1.0\r\n\r\n", 404, "", "FQDN  not known.\n"},
      {"GET / HTTP/1.1\r\nHost: www.example.com:abc\r\n\r\n", 400, "", ""},
      {"GET / HTTP/1.1\r\nHost: www.example.com:999999999\r\n\r\n", 400, "", ""},
      {"GET / HTTP/1.1\r\nHost: www.example.com:80 x\r\n\r\n", 400, "", ""},
      {"GET /p HTTP/1.1\r\nHost: www.example.com:\r\n\r\n", 302, b + "/www.example.com/p", ""},
      {"\r\nGET /q HTTP/1.1\r\nHost: www.example.com\r\n\r\n", 302, b + "/www.example.com/q", ""},
  };
  for (const Case& c : cases) {
    auto r = RawHTTP(http_->Port(), c.request);
    ASSERT_TRUE(r.ok()) << c.request << ": " << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->Header("Location"), c.location) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    // Every 400 answer must also close the connection.
    if (c.status == 400) {
      EXPECT_EQ(r->Header("Connection"), "close") << c.request;
    }
  }
}

TEST_F(HTTPRouterTest, ClientAddressTable) {
  struct Case {
    std::string trusted;
    bool proxyHeaders;
    std::vector<std::string> xff;
    std::string want;
  } cases[] = {
      {"", false, {"X-Forwarded-For: 203.0.113.7"}, "127.0.0.1"},
      {"", true, {"X-Forwarded-For: 203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
      {"", true, {"X-Forwarded-For: ::ffff:203.0.113.8"}, "203.0.113.8"},
      {"", true, {"X-Forwarded-For: not-an-ip, 10.0.0.1"}, "127.0.0.1"},
      {"", true, {}, "127.0.0.1"},
      // Trusted proxies win over the switch: the right-most untrusted entry.
      {"127.0.0.0/8", true, {"X-Forwarded-For: 203.0.113.7, 198.51.100.2"}, "198.51.100.2"},
      {"127.0.0.0/8, 198.51.100.0/24",
       false,
       {"X-Forwarded-For: 203.0.113.7", "X-Forwarded-For: 198.51.100.2"},
       "203.0.113.7"},
      {"10.0.0.0/8", true, {"X-Forwarded-For: 203.0.113.7"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto tp = ParseTrustedProxyCIDRs(c.trusted);
    ASSERT_TRUE(tp.ok());
    host_->trusted = *tp;
    host_->useProxyHeaders = c.proxyHeaders;
    std::vector<std::string> h = {"Host: a.wild.example.com"};
    h.insert(h.end(), c.xff.begin(), c.xff.end());
    auto r = RawHTTP(http_->Port(), GetRequest("/", h));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Header("X-Router-ClientIP"), c.want) << c.trusted << " " << c.proxyHeaders;
  }
  // Restores the defaults for later tests that share host_.
  host_->trusted = TrustedProxies();
  host_->useProxyHeaders = false;
  // An IPv4 client on the dual-stack listener is seen as IPv4.
  auto r = RawHTTP(http_->Port(), GetRequest("/", {"Host: a.wild.example.com"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Header("X-Router-ClientIP"), "127.0.0.1");
  // With the third argument set, the answer is expected to name ::1, the IPv6 loopback, unmapped
  // and unchanged.
  auto r6 = RawHTTP(http_->Port(), GetRequest("/", {"Host: a.wild.example.com"}), true);
  ASSERT_TRUE(r6.ok()) << r6.error().Text();
  EXPECT_EQ(r6->Header("X-Router-ClientIP"), "::1");
}

TEST_F(HTTPRouterTest, ServerNameMustMatchTheHost) {
  std::string port = std::to_string(https_->Port());
  auto curl = [&](const std::string& sni, const std::string& host_header) {
    std::string url =
        sni.empty() ? "https://127.0.0.1:" + port + "/p" : "https://" + sni + ":" + port + "/p";
    std::string cmd =
        "curl -sk -o /dev/null -w '%{http_code} %header{cache-control} "
        "%header{location}' --resolve '" +
        sni + ":" + port + ":127.0.0.1' -H 'Host: " + host_header + "' '" + url + "'";
    return Shell(cmd + " 2>/dev/null");
  };
  std::string b = Base();
  // A mismatch between server name and Host gets 421 with no-store and no Location. A Host
  // carrying the listener's own port still matches once the port is stripped and the name
  // lower-cased.
  struct {
    std::string sni, host, want;
  } cases[] = {
      {"www.example.com", "www.example.com", "302 no-store " + b + "/www.example.com/p"},
      {"www.example.com", "WWW.Example.com:" + port, "302 no-store " + b + "/www.example.com/p"},
      {"tmpl.example.com", "www.example.com", "421 no-store "},
      // Without a server name there is no check.
      {"", "www.example.com", "302 no-store " + b + "/www.example.com/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(curl(c.sni, c.host), c.want) << c.sni << " " << c.host;
  }
  // At least the one 421 case must have counted as a bad FQDN.
  EXPECT_GE(host_->stats.Global(routerstats::Router_HTTPBadFQDN), 1);
}

TEST_F(HTTPRouterTest, RequestLogLinesOnStandardOutput) {
  // Request logging is switched on through SetOptions, which only affects requests that start
  // afterwards.
  router_->SetOptions(Options(true));
  char path[] = "/tmp/helmix-reqlog-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Flushing first keeps output buffered before the swap out of the temporary file. dup keeps the
  // real stdout so it can be put back.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  // Control characters cannot come in a header (the server refuses them), but a decoded path
  // holds them; quoted fields escape them, and non-ASCII text stays.
  auto r1 = RawHTTP(http_->Port(), GetRequest("/a%20b%01?q=1", {"Host: unknown.example.com",
                                                                "User-Agent: x\"y\\ \xc3\xbc"}));
  // A request answered 503 must log a "failed" line with that message.
  auto r2 = RawHTTP(http_->Port(), GetRequest("/p", {"Host: down.example.com", "User-Agent: ua"}));
  // No User-Agent is sent here, so the forwarded line is expected to show UA "".
  auto r3 = RawHTTP(http_->Port(), GetRequest("/p", {"Host: a.wild.example.com"}));
  ASSERT_TRUE(r1.ok() && r2.ok() && r3.ok());
  // A loop writes its lines after the answers that were ready with them: read until all three
  // are there.
  std::string text;
  std::vector<std::string> lines;
  // Polls for up to 20 seconds. The file is re-read whole each round, so the line list is rebuilt
  // from scratch every time.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       lines.size() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no event marks the write
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    lines.clear();
    std::string line;
    while (std::getline(ss, line)) {
      lines.push_back(line);
    }
  }
  // Stdout is restored before the assertions so failure output goes to the terminal, and logging
  // is switched off for later tests.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  router_->SetOptions(Options(false));
  close(fd);
  unlink(path);
  ASSERT_EQ(lines.size(), 3u) << text;
  // Each loop writes its own lines, so lines of requests served on two loops may come in either
  // order: each is found by its host.
  auto line_of = [&](std::string_view host) {
    // A line is found by the quoted host followed by "/", which is how the logged URL field
    // starts.
    for (const std::string& l : lines) {
      if (l.find("\"" + std::string(host) + "/") != std::string::npos) {
        return l;
      }
    }
    return "no line for " + std::string(host) + " in:\n" + text;
  };
  // The path is logged decoded: "%20" becomes a space and "%01" shows as "\x01". The query is left
  // out. The quote and backslash in the User-Agent are escaped, and the non-ASCII bytes pass
  // through unchanged.
  EXPECT_EQ(
      line_of("unknown.example.com"),
      "HTTP request \"GET\" \"unknown.example.com/a b\\x01\" failed: \"FQDN "
      "unknown.example.com not known\" (Client IP: \"127.0.0.1\" UA: \"x\\\"y\\\\ \xc3\xbc\")");
  EXPECT_EQ(line_of("down.example.com"),
            "HTTP request \"GET\" \"down.example.com/p\" failed: \"No endpoint available.\" "
            "(Client IP: \"127.0.0.1\" UA: \"ua\")");
  const std::string wild = line_of("a.wild.example.com");
  // Only the start of the forwarded line is fixed, up to the closing of the trace.
  EXPECT_TRUE(
      wild.starts_with("HTTP request \"GET\" \"a.wild.example.com/p\" forwarded to "
                       "(e1) \"" +
                       Base() +
                       "/a.wild.example.com/p\" (Client IP: \"127.0.0.1\", "
                       "UA: \"\", Lookup-Type: leastutilized Trace: [[leastutilized(fallback)]])"))
      << wild;
}

// A rule whose lookup order asks a routing plugin (a real gRPC server): the selection runs on
// the worker pool, the loop goes on serving, and a failed call falls back to the next choice.
TEST_F(HTTPRouterTest, PluginSelectionLeavesTheLoopFree) {
  auto plugin = testing::FakePlugin::Start();
  ASSERT_NE(plugin, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // "/held" blocks until the test releases it, then picks endpoint 22. "/slow" replies after 30
  // seconds, past the slow rule's 1s time-out. Any other path gets bytes that are no valid reply.
  plugin->SetHandler([released](const ::router::EndpointRequest& req) {
    testing::FakePluginReply r;
    std::string uri = req.Uri() != nullptr ? req.Uri()->str() : "";
    if (uri == "/held") {
      released.wait_for(std::chrono::seconds(30));  // until the test has seen the loop serve
      r.bytes = testing::FakePlugin::EndpointReply(22);
    } else if (uri == "/slow") {
      r.delay = std::chrono::seconds(30);  // beyond the plugin's request time-out
    } else {
      r.bytes = std::string("\x08\x00\x00\x00garbage", 11);
    }
    return r;
  });
  // Each rule lists e1 and e2 and asks only plugin 5 in its lookup order. It is started on the
  // shared host, and the caller stops it at the end of the test.
  auto plugin_rule = [&](const std::string& fqdn, int64_t id, const std::string& timeout) {
    auto rule = MakeRule(fqdn, id, true, {*e1_, *e2_});
    ds::RoutingPlugin p;
    p.ID = 5;
    p.Name = "chooser";
    p.PluginType = "grpc";
    p.Plugin.text = "{\"id\":5,\"uri\":\"" + plugin->Address() +
                    "\",\"connectTimeout\":\"5s\",\"requestTimeout\":\"" + timeout + "\"}";
    rule->Plugins = {p};
    rule->RoutingRules.LookupOrder = {"Plugin:5"};
    rule->Start({}, *host_);
    return rule;
  };
  auto fast = plugin_rule("plugin.example.com", 40, "20s");
  auto slow = plugin_rule("plugslow.example.com", 41, "1s");
  for (const auto& rule : {fast, slow}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Requests are sent only once both plugin clients report connected, so a failure below is not
    // a connect race.
    while (!rule->GRPC.at(5)->GetConnected() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no event marks the connect
    }
    ASSERT_TRUE(rule->GRPC.at(5)->GetConnected());
  }
  // The current table is kept and put back once the test is done, so later tests see the fixture's
  // rules again.
  auto saved = host_->current();
  auto t = std::make_shared<Routing>(*saved);
  t->rules["plugin.example.com"] = fast;
  t->rules["plugslow.example.com"] = slow;
  host_->SetTable(t);

  // One loop: the held selection and the other request share it.
  httpserver::Loops loops(1);
  // A single loop: the test expects the held plugin request and the other request to be served by
  // the same loop.
  httpserver::Options o;
  o.address = "127.0.0.1:0";
  o.handler = [](httpserver::Exchange& ex) { router_->Handle(ex); };
  auto srv = httpserver::Server::Listen(std::move(o), loops);
  ASSERT_TRUE(srv.ok()) << srv.error().Text();
  (*srv)->Serve();
  int port = (*srv)->Port();

  // Baseline for the failed-call counter, which each fallback case below must raise by exactly
  // one.
  int64_t fails = host_->stats.Global(routerstats::Router_GRPCFail);
  auto held = std::async(std::launch::async, [port] {
    return RawHTTP(port, GetRequest("/held", {"Host: plugin.example.com"}));
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits until the plugin has the held call in hand before sending the second request.
  while (plugin->Calls() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(plugin->Calls(), 1);
  // This redirect arrives while the held selection is still waiting, showing the loop was not
  // blocked by it.
  auto other = RawHTTP(port, GetRequest("/o", {"Host: www.example.com"}));
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(other->status, 302);
  // Checked after the other answer: the held request must still be unanswered until the release.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  auto chosen = held.get();
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ(chosen->status, 302);
  // e2's template makes the plugin's choice visible.
  EXPECT_EQ(chosen->Header("Location"), Base() + "/t/held?h=plugin.example.com");

  // A call past its time-out and a reply that is no message both count as failed calls; the
  // request is answered by the fallback selection.
  struct Case {
    std::string host, target;
  } cases[] = {{"plugslow.example.com", "/slow"}, {"plugin.example.com", "/bad"}};
  for (const auto& c : cases) {
    auto r = RawHTTP(port, GetRequest(c.target, {"Host: " + c.host}));
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().Text();
    EXPECT_EQ(r->status, 302) << c.target;
    // The fallback may pick either endpoint. e1 gives the plain form ending in the target, and
    // e2's template gives "/t" + target + "?".
    EXPECT_TRUE(r->Header("Location").ends_with(c.target) ||
                r->Header("Location").find("/t" + c.target + "?") != std::string::npos)
        << r->Header("Location");
    EXPECT_EQ(host_->stats.Global(routerstats::Router_GRPCFail), ++fails) << c.target;
  }
  (*srv)->Stop();
  // The server and its loop stop before the table is restored and the rules are stopped.
  loops.Stop();
  host_->SetTable(saved);
  plugin->Stop();
  fast->Stop(true);
  slow->Stop(true);
}

// Selections waiting on a plugin hold no thread: more of them than the worker pool has threads
// all reach the plugin, and the pool still runs other work at once; a client that leaves has
// its plugin call cancelled; once the plugin answers, every client still there gets the
// plugin's choice.
TEST_F(HTTPRouterTest, WaitingPluginCallsHoldNoThread) {
  // Every call gets endpoint 22 but is answered only once `released` is set.
  auto plugin = testing::FakePlugin::Start();
  ASSERT_NE(plugin, nullptr);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  plugin->SetHandler([released](const ::router::EndpointRequest&) {
    testing::FakePluginReply r;
    r.bytes = testing::FakePlugin::EndpointReply(22);
    r.until = released;
    return r;
  });
  auto rule = MakeRule("plugin.example.com", 40, true, {*e1_, *e2_});
  ds::RoutingPlugin p;
  p.ID = 5;
  p.Name = "chooser";
  p.PluginType = "grpc";
  p.Plugin.text = "{\"id\":5,\"uri\":\"" + plugin->Address() +
                  "\",\"connectTimeout\":\"5s\",\"requestTimeout\":\"30s\"}";
  rule->Plugins = {p};
  rule->RoutingRules.LookupOrder = {"Plugin:5"};
  rule->Start({}, *host_);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!rule->GRPC.at(5)->GetConnected() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no event marks the connect
  }
  ASSERT_TRUE(rule->GRPC.at(5)->GetConnected());
  auto saved = host_->current();
  auto t = std::make_shared<Routing>(*saved);
  t->rules["plugin.example.com"] = rule;
  host_->SetTable(t);
  auto await_plugin = [&](auto pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the plugin's own counts
    }
    return pred();
  };

  // Four more waiting calls than the pool has threads. If each wait held a pool thread, some calls
  // would never reach the plugin and the posted task below would not run.
  const int held_calls = static_cast<int>(SharedWorkerPool().Size()) + 4;
  int port = http_->Port();
  std::vector<std::future<Result<testing::RawReply>>> held;
  for (int i = 0; i < held_calls; i++) {
    held.push_back(std::async(std::launch::async, [port] {
      return RawHTTP(port, GetRequest("/held", {"Host: plugin.example.com"}));
    }));
  }
  EXPECT_TRUE(await_plugin([&] { return plugin->Calls() == held_calls; })) << plugin->Calls();
  std::promise<void> ran;
  // The task sets the promise, so a ready future within 20 seconds shows a free pool thread while
  // every held call is still waiting.
  SharedWorkerPool().Post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the worker pool waits for the plugin";

  // A client that sends its request and leaves.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A raw socket lets the client vanish without reading an answer.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = GetRequest("/gone", {"Host: plugin.example.com"});
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The socket closes only after this request's call has reached the plugin, so the cancellation
  // counted is that of a started call.
  EXPECT_TRUE(await_plugin([&] { return plugin->Calls() == held_calls + 1; }));
  close(fd);
  EXPECT_TRUE(await_plugin([&] { return plugin->Cancelled() == 1; }))
      << "the call of a client that left goes on";

  release.set_value();
  // Once released, each held client must get e2's template Location, the plugin's choice.
  for (auto& f : held) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->Header("Location"), Base() + "/t/held?h=plugin.example.com");
  }
  // The table is restored before the plugin and the rule stop.
  host_->SetTable(saved);
  plugin->Stop();
  rule->Stop(true);
}

}  // namespace
}  // namespace helmix::reqrouter
