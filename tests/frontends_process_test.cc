// corvane-router as a process serving a stored configuration: the routing manifest written by
// the test is deployed at start (load from disk, no bus reachable), and the DNS backend answers
// through a real PowerDNS while HTTP and HTTPS answer with redirects and rejects; with dns-tls
// the DNS backend itself speaks TLS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/helpers/strings.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/nats_server.h"
#include "tests/testing/pdns.h"
#include "tests/testing/raw_http.h"
#include "tests/testing/router_process.h"
#include "tests/testing/shell.h"

namespace helmix::testing {
namespace {

// Runs a shell command; its standard output.
using helmix::testing::Shell;

// Three routing sets: www.example.com on one agent (the fake node answers its health checks),
// blocked.example.com rejecting every request, and rejdns.example.com rejecting every client by
// a CIDR decision with DNS answers that need mending (an IPv4-mapped text, texts that are no
// address of their record type) and a status code that is none.
std::string Manifest(const std::string& base_url) {
  std::string health =
      R"("healthCheckMethod": "GET", "healthCheckPath": "/health", "healthCheckStatus": 200,
         "healthCheckWindowSize": 1, "healthCheckThreshold": 1, "healthCheckStartHealthy": true,
         "healthCheckInterval": "1s", "healthCheckTimeout": "1s", "dnsRecordTTL": 30,
         "dnsNoOfReplies": 1)";
  return R"({"agents": [{"id": 1, "name": "node-a", "privateTokenId": 1, "state": 1,
      "config": {"agentId": 1, "baseURL": ")" +
         base_url + R"(", "ipv4": "192.0.2.44", "maxMbpsHard": 10000}}],
    "routingSets": [
      {"cclGroupID": 1, "domains": [{"id": 1, "fqdn": "www.example.com"}], "agents": [1],
       "rule": {"id": 1, "name": "least utilized", "dns": true, "http": true,
                "lookupOrder": ["leastutilized"], )" +
         health + R"(}},
      {"cclGroupID": 2, "domains": [{"id": 2, "fqdn": "blocked.example.com"}], "agents": [1],
       "rule": {"id": 2, "name": "blocked", "dns": true, "http": true,
                "lookupOrder": ["reject:1", "leastutilized"], )" +
         health + R"(},
       "rejectRoutes": [{"id": 1, "name": "block all", "httpRejectAll": true,
                         "httpRespCode": 403, "httpRespBody": "blocked\n",
                         "dnsRejectAll": true}]},
      {"cclGroupID": 3, "domains": [{"id": 3, "fqdn": "rejdns.example.com"}], "agents": [1],
       "rule": {"id": 3, "name": "reject with answers", "dns": true, "http": true,
                "lookupOrder": ["reject:2", "leastutilized"], )" +
         health + R"(},
       "rejectRoutes": [{"id": 2, "name": "answers", "decisionType": 9, "decisionID": 7,
                         "httpRespCode": 700, "httpRespBody": "no\n",
                         "dnsRespIPv4s": ["::ffff:192.0.2.67", "bogus", "2001:db8::5",
                                          " 192.0.2.68 "],
                         "dnsRespIPv6s": ["2001:db8::67", "192.0.2.1", "fe80::1%eth0"]}],
       "cidrRoutes": [{"id": 7, "name": "everyone", "reject": true,
                       "cidrTags": [{"cidr": "0.0.0.0/0", "tag": {"id": 1}},
                                    {"cidr": "::/0", "tag": {"id": 1}}]}]}],
    "uid": "", "sha": "stored-1"})";
}

// A router started on a stored configuration, with its directory, certificate and ports.
class StoredRouter {
 public:
  explicit StoredRouter(const std::string& base_url) {
    char tmpl[] = "/tmp/helmix-fe-proc-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::filesystem::permissions(dir_, std::filesystem::perms::all);  // a dropped user writes it
    std::filesystem::create_directories(dir_ + "/r1");
    std::ofstream(dir_ + "/r1/routing_manifest.json") << Manifest(base_url);
    auto cert = MakeSelfSignedCert("www.example.com", "DNS:www.example.com,IP:127.0.0.1");
    std::ofstream(dir_ + "/server.crt") << cert.certPEM;
    std::ofstream(dir_ + "/server.key") << cert.keyPEM;
    EXPECT_TRUE(GiveToRouterUser({dir_ + "/r1", dir_ + "/r1/routing_manifest.json"}));
  }
  ~StoredRouter() {
    router_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the router with the common arguments and `extra`; true once `probe_port` takes
  // connections.
  bool Start(std::vector<std::string> extra, int probe_port) {
    std::vector<std::string> args = {"-base-dir=" + dir_,
                                     "-router-name=r1",
                                     "-nats-server=nats://127.0.0.1:1",
                                     "-ns=" + ns_,
                                     "-soa-master-ns=" + soaMasterNS_,
                                     "-cert=" + dir_ + "/server.crt",
                                     "-key=" + dir_ + "/server.key",
                                     "-log=info"};
    AppendUnprivileged(args);
    args.insert(args.end(), extra.begin(), extra.end());
    router_ = std::make_unique<RouterProcess>(args);
    if (!router_->WaitFor("Loaded routing rules from manifest: 3")) {
      return false;
    }
    // The listeners are up once the port answers (polled; no line marks the last one).
    for (int i = 0; i < 1200; i++) {
      std::string code =
          Shell("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                std::to_string(probe_port) + "/ http://127.0.0.1:" + std::to_string(probe_port) +
                "/ 2>/dev/null");
      if (code.find_first_not_of('0') != std::string::npos) {
        return true;
      }
      usleep(50000);
    }
    return false;
  }
  std::string Output() { return router_ ? router_->Output() : ""; }
  const std::string& Dir() const { return dir_; }
  // The -ns and -soa-master-ns of the next Start.
  void SetNameServer(std::string ns, std::string soa_master) {
    ns_ = std::move(ns);
    soaMasterNS_ = std::move(soa_master);
  }

 private:
  std::string ns_ = "router.test.";
  std::string soaMasterNS_ = "router.test.";
  std::string dir_;
  std::unique_ptr<RouterProcess> router_;
};

TEST(FrontEndsProcessTest, StoredConfigurationAnswersThroughPowerDNSHTTPAndHTTPS) {
  FakeCacheNode node;
  StoredRouter router(node.BaseURL());
  int http_port = FreePort();
  int https_port = FreePort();
  int dns_port = FreePort();
  ASSERT_TRUE(router.Start(
      {"-http-host=127.0.0.1", "-http-port=" + std::to_string(http_port), "-https-routing",
       "-https-host=127.0.0.1", "-https-port=" + std::to_string(https_port), "-dns-routing",
       "-dns-host=127.0.0.1", "-dns-port=" + std::to_string(dns_port)},
      dns_port))
      << router.Output();

  PowerDNS::Options po;
  po.remoteURL = "http://127.0.0.1:" + std::to_string(dns_port) + "/dns";
  auto pdns = PowerDNS::Start(po);
  ASSERT_TRUE(pdns.ok()) << pdns.error().Text();
  struct DNSCase {
    std::vector<std::string> query;
    std::string answer;  // dig +short
  } dns_cases[] = {
      {{"www.example.com", "A"}, "192.0.2.44\n"},
      {{"router.test", "NS"}, "router.test.\n"},
  };
  for (const auto& c : dns_cases) {
    std::vector<std::string> q = {"+short"};
    q.insert(q.end(), c.query.begin(), c.query.end());
    auto got = Dig((*pdns)->Port(), q);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.answer) << c.query[0] << "\n" << (*pdns)->Log() << router.Output();
  }
  auto soa = Dig((*pdns)->Port(), {"+short", "www.example.com", "SOA"});
  ASSERT_TRUE(soa.ok());
  EXPECT_TRUE(soa->starts_with("router.test. hostmaster.corvane-helmix.invalid. ")) << *soa;
  // A reject of every DNS client answers no data (the addresses are for rejects decided by a
  // table).
  auto blocked = Dig((*pdns)->Port(), {"blocked.example.com", "A"});
  ASSERT_TRUE(blocked.ok());
  EXPECT_NE(blocked->find("status: NOERROR"), std::string::npos) << *blocked;
  EXPECT_NE(blocked->find("ANSWER: 0,"), std::string::npos) << *blocked;
  auto none = Dig((*pdns)->Port(), {"unknown.test", "A"});
  ASSERT_TRUE(none.ok());
  EXPECT_NE(none->find("status: REFUSED"), std::string::npos) << *none;
  // A reject's answers as PowerDNS takes them: the mapped text as its dotted quad, the texts
  // that are no address of their type left out (PowerDNS fails the whole answer on one).
  struct {
    std::string type;
    std::string answer;
  } rejdns[] = {{"A", "192.0.2.67\n192.0.2.68\n"}, {"AAAA", "2001:db8::67\n"}};
  for (const auto& c : rejdns) {
    auto got = Dig((*pdns)->Port(), {"+short", "rejdns.example.com", c.type});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // The records of one answer come in any order.
    auto lines = helmix::SplitTrimmedNonEmpty(*got, '\n');
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, helmix::SplitTrimmedNonEmpty(c.answer, '\n')) << c.type << "\n"
                                                                   << (*pdns)->Log();
  }
  (*pdns)->Stop();
  const std::string out_log = router.Output();
  for (const char* dropped :
       {"\"bogus\"", "\"2001:db8::5\"", "\"192.0.2.1\"", "\"fe80::1%eth0\""}) {
    EXPECT_NE(out_log.find(dropped), std::string::npos) << dropped << "\n" << out_log;
  }
  // The status that is none is answered 403, with one warning at deployment.
  std::size_t warned = 0;
  for (std::size_t at = out_log.find("httpRespCode 700"); at != std::string::npos;
       at = out_log.find("httpRespCode 700", at + 1)) {
    warned++;
  }
  EXPECT_EQ(warned, 1u) << out_log;

  std::string hp = std::to_string(http_port);
  auto r = RawHTTP(http_port, GetRequest("/a?b=1", {"Host: WWW.example.com:" + hp}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->Header("Location"), node.BaseURL() + "/www.example.com/a?b=1");
  r = RawHTTP(http_port, GetRequest("/", {"Host: blocked.example.com"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "blocked\n");
  r = RawHTTP(http_port, GetRequest("/", {"Host: other.example.com"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "FQDN other.example.com not known.\n");
  r = RawHTTP(http_port, GetRequest("/", {"Host: rejdns.example.com"}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "no\n");

  // HTTPS with a real handshake (the start-up certificate), and an SNI that is not the host.
  std::string sp = std::to_string(https_port);
  std::string out =
      Shell("curl -s --cacert " + router.Dir() + "/server.crt --resolve www.example.com:" + sp +
            ":127.0.0.1 -o /dev/null -w '%{http_code} %{redirect_url}' "
            "https://www.example.com:" +
            sp + "/p");
  EXPECT_EQ(out, "302 " + node.BaseURL() + "/www.example.com/p");
  // Bytes that may not stand in a URI reach the Location percent-encoded, escapes already there
  // kept, over HTTP and HTTPS alike: the node is asked for the same path.
  struct Target {
    std::string raw, location;
  } targets[] = {
      {"/\xc3\xa9\xff?q=\xfe", "/www.example.com/%C3%A9%FF?q=%FE"},
      {"/a%C3%A9%zz#x{}", "/www.example.com/a%C3%A9%25zz%23x%7B%7D"},
  };
  for (const Target& t : targets) {
    std::string request = GetRequest(t.raw, {"Host: www.example.com"});
    auto plain = RawHTTP(http_port, request);
    auto tls = RawHTTPS(https_port, request, "www.example.com");
    ASSERT_TRUE(plain.ok() && tls.ok()) << t.raw;
    EXPECT_EQ(plain->status, 302) << t.raw;
    EXPECT_EQ(plain->Header("Location"), node.BaseURL() + t.location) << t.raw;
    EXPECT_EQ(tls->status, 302) << t.raw;
    EXPECT_EQ(tls->Header("Location"), node.BaseURL() + t.location) << t.raw;
  }
  out = Shell("curl -sk --resolve blocked.example.com:" + sp +
              ":127.0.0.1 -H 'Host: www.example.com' -o /dev/null -w '%{http_code}' "
              "https://blocked.example.com:" +
              sp + "/");
  EXPECT_EQ(out, "421");
}

// The settings of an indented block of README.md: the lines indented by four blanks that follow
// `heading`, up to the next line that is neither indented nor empty.
std::vector<std::string> ReadmeBlock(const std::string& readme, const std::string& heading) {
  std::vector<std::string> out;
  std::size_t at = readme.find(heading);
  if (at == std::string::npos) {
    return out;
  }
  std::istringstream in(readme.substr(at + heading.size()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("    ")) {
      out.push_back(line.substr(4));
    } else if (!line.empty() && !out.empty()) {
      break;
    }
  }
  return out;
}

// The value that follows `option` and a blank in `text` (up to a backtick, blank or line end).
std::string OptionValue(const std::string& text, const std::string& option) {
  std::size_t at = text.find(option + " ");
  if (at == std::string::npos) {
    return "";
  }
  at += option.size() + 1;
  return text.substr(at, text.find_first_of("` \\\n", at) - at);
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// README's PowerDNS settings and its -ns and -soa-master-ns, taken as written (and those of the
// example script), against a real PowerDNS: the router's own NS and SOA are answered. A name
// without its trailing dot is warned about at start and refused through PowerDNS.
TEST(FrontEndsProcessTest, ReadmePowerDNSAndNameServerInstructionsAsWritten) {
  const std::string readme = Slurp(SourcePath("README.md"));
  const std::string example = Slurp(SourcePath("scripts/example"));
  std::vector<std::string> pdns_conf = ReadmeBlock(readme, "### Pointing PowerDNS at it");
  ASSERT_FALSE(pdns_conf.empty());
  const std::string ns = OptionValue(readme, "`-ns");
  const std::string soa = OptionValue(readme, "`-soa-master-ns");
  ASSERT_EQ(ns, "ns1.example.com.");
  EXPECT_EQ(soa, ns);
  EXPECT_EQ(OptionValue(example, "-ns"), ns);
  EXPECT_EQ(OptionValue(example, "-soa-master-ns"), ns);

  FakeCacheNode node;
  int dns_port = FreePort();
  for (bool qualified : {true, false}) {
    SCOPED_TRACE(qualified ? "with the dot" : "without the dot");
    StoredRouter router(node.BaseURL());
    std::string name = qualified ? ns : ns.substr(0, ns.size() - 1);
    router.SetNameServer(name, name);
    ASSERT_TRUE(router.Start({"-http-routing=false", "-dns-routing", "-dns-host=127.0.0.1",
                              "-dns-port=" + std::to_string(dns_port)},
                             dns_port))
        << router.Output();
    PowerDNS::Options po;
    for (std::string line : pdns_conf) {
      // The README's DNS backend address, on this test's port.
      if (std::size_t at = line.find("127.0.0.1:8091"); at != std::string::npos) {
        line.replace(at, 14, "127.0.0.1:" + std::to_string(dns_port));
      }
      po.backend.push_back(line);
    }
    auto pdns = PowerDNS::Start(po);
    ASSERT_TRUE(pdns.ok()) << pdns.error().Text();
    auto got = Dig((*pdns)->Port(), {"ns1.example.com", "NS"});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    auto soa_got = Dig((*pdns)->Port(), {"+short", "ns1.example.com", "SOA"});
    ASSERT_TRUE(soa_got.ok()) << soa_got.error().Text();
    const std::string warning = "option ns \"ns1.example.com\" has no trailing dot";
    if (qualified) {
      EXPECT_NE(got->find("status: NOERROR"), std::string::npos) << *got << (*pdns)->Log();
      EXPECT_NE(got->find("IN\tNS\tns1.example.com."), std::string::npos) << *got;
      EXPECT_TRUE(soa_got->starts_with("ns1.example.com. hostmaster.")) << *soa_got;
      EXPECT_EQ(router.Output().find(warning), std::string::npos) << router.Output();
    } else {
      EXPECT_NE(got->find("status: REFUSED"), std::string::npos) << *got;
      EXPECT_NE(router.Output().find(warning), std::string::npos) << router.Output();
    }
  }
}

// The bundled example as the README tells it: scripts/example started as root, and the
// README's curl and dig the moment it prints its ready line answer what the README shows
// (node-b, not the first node chosen before the nodes' utilization is known); Ctrl-C (SIGINT to
// its process group) stops everything it started. It runs in network and PID namespaces of its
// own: its fixed ports (4222, 5353, 8080, 8090-8092) cannot meet another test's, and nothing it
// started can outlive the test. Like the README's run it creates the corvane-helmix user and
// /var/lib/corvane-helmix.
TEST(FrontEndsProcessTest, ExampleAnswersAsTheReadmeShowsOnceItSaysItRuns) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "scripts/example runs as root";
  }
  if (RunShell("unshare -n -p -f --mount-proc true 2>/dev/null").status != 0) {
    GTEST_SKIP() << "no network and PID namespaces here";
  }
  if (RunShell("for c in nats-server nginx pdns_server perl curl dig ip ss; do command -v $c; done "
               ">/dev/null")
          .status != 0) {
    GTEST_SKIP() << "the example's programs are not installed (scripts/install-deps)";
  }
  const std::string router = RouterBinary();
  if (!ReachableByOthers(router)) {
    GTEST_SKIP() << "the router binary is not reachable for the corvane-helmix user";
  }
  const std::string readme = Slurp(SourcePath("README.md"));
  // The two commands, then the answers they give.
  std::vector<std::string> commands = ReadmeBlock(readme, "## Try the bundled example");
  ASSERT_EQ(commands.size(), 2u);
  ASSERT_TRUE(commands[0].starts_with("curl ")) << commands[0];
  ASSERT_TRUE(commands[1].starts_with("dig ")) << commands[1];
  std::vector<std::string> shown = ReadmeBlock(readme, "the second that node's address:");
  std::string location;
  std::string answer;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].starts_with("Location: ")) {
      location = shown[i];
    }
    if (shown[i] == ";; ANSWER SECTION:" && i + 1 < shown.size()) {
      answer = shown[i + 1];
    }
  }
  ASSERT_EQ(location, "Location: http://127.0.0.12:8080/www.example.com/");
  ASSERT_FALSE(answer.empty());

  std::string script = ::testing::TempDir() + "/example-run.XXXXXX";
  int fd = ::mkstemp(script.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(script) << "set -u\n"
                        << "ip link set lo up || exit 90\n"
                        << "out=$(mktemp)\n"
                        // Job control: the example gets a process group of its own, as in a
                        // terminal, and keeps SIGINT (a background job of a script ignores it).
                        << "set -m\n"
                        << "HELMIX_ROUTER_BIN='" << router << "' '" << SourcePath("scripts/example")
                        << "' >\"$out\" 2>&1 &\n"
                        << "pid=$!\n"
                        << "set +m\n"
                        << "for _ in $(seq 1 1200); do\n"
                        << "  grep -q 'The example runs' \"$out\" && break\n"
                        << "  kill -0 \"$pid\" 2>/dev/null || break\n"
                        << "  sleep 0.05\n"
                        << "done\n"
                        << "echo '== curl'\n"
                        << commands[0] << " 2>/dev/null | tr -d '\\r'\n"
                        << "echo '== dig'\n"
                        << commands[1] << "\n"
                        << "kill -INT -- \"-$pid\"\n"
                        << "wait \"$pid\"\n"
                        << "sleep 0.2\n"
                        << "echo '== left'\n"
                        << "ss -Hltnu\n"
                        << "ps -e -o comm= | grep -vx -e bash -e ps -e grep\n"
                        << "echo '== output'\n"
                        << "cat \"$out\"\n"
                        << "rm -f \"$out\"\n";
  ShellOutcome run = RunShell("timeout 180 unshare -n -p -f --mount-proc bash " + script + " 2>&1");
  std::filesystem::remove(script);
  const std::string& out = run.out;
  auto section = [&](const std::string& name) {
    size_t at = out.find("== " + name + "\n");
    if (at == std::string::npos) {
      return std::string();
    }
    at += name.size() + 4;
    // Up to the next section's heading (the newline that ends this heading when it is empty).
    size_t end = out.find("\n== ", at - 1);
    return end == std::string::npos ? out.substr(at) : out.substr(at, end + 1 - at);
  };
  const std::string output = section("output");
  ASSERT_NE(output.find("The example runs"), std::string::npos) << out;
  EXPECT_EQ(output.find("warning: "), std::string::npos) << output;
  const std::string curl = section("curl");
  EXPECT_TRUE(curl.starts_with("HTTP/1.1 302 Found\n")) << curl;
  EXPECT_NE(curl.find("\n" + location + "\n"), std::string::npos) << curl;
  const std::string dig = section("dig");
  EXPECT_NE(dig.find("status: NOERROR"), std::string::npos) << dig;
  EXPECT_NE(dig.find("\n" + answer + "\n"), std::string::npos) << dig;
  EXPECT_NE(output.find("stopping the example..."), std::string::npos) << output;
  EXPECT_EQ(section("left"), "") << out;
}

// The README's set-up on a new host, as written: run as root where no corvane-helmix user
// exists, with examples/router.ini as /etc/corvane/router.ini, scripts/run makes the system user
// and group and the base directory, installs the router with its capability, and the router it
// starts serves the file's ports (80, 443, the DNS backend and management), from a child running
// as corvane-helmix; a second run does the same over what the first left. It runs in mount,
// network and PID namespaces of its own, with /etc, /var/lib and /usr/local as copy-on-write
// layers over the host's that end with it: the user, the directory and the installed router never
// reach this machine, the fixed ports meet no other test's, and nothing started outlives it. The
// router is the one the tests run (HELMIX_ROUTER_BIN), not a build of scripts/run's own.
TEST(FrontEndsProcessTest, ReadmeSetUpServesTheExamplePortsOnAHostWithoutTheUser) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "the set-up runs as root";
  }
  const std::string probe =
      "unshare -m -n -p -f --mount-proc sh -c 'mount --make-rprivate / && "
      "mount -t tmpfs tmpfs /mnt && mkdir /mnt/u /mnt/w && "
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=/mnt/u,workdir=/mnt/w /etc' "
      "2>/dev/null";
  if (RunShell(probe).status != 0) {
    GTEST_SKIP() << "no mount, network and PID namespaces or overlay mounts here";
  }
  if (RunShell("for c in useradd groupadd userdel setcap getcap ip ss curl; do command -v $c; "
               "done >/dev/null")
          .status != 0) {
    GTEST_SKIP() << "the set-up's programs are not installed (scripts/install-deps)";
  }
  const std::string readme = Slurp(SourcePath("README.md"));
  std::vector<std::string> steps = ReadmeBlock(readme, "## Set up (Debian 12)");
  ASSERT_FALSE(steps.empty());
  ASSERT_EQ(steps.back(), "scripts/run -config /etc/corvane/router.ini");
  steps.pop_back();

  std::string layers = ::testing::TempDir() + "/setup-layers.XXXXXX";
  ASSERT_NE(::mkdtemp(layers.data()), nullptr);
  std::string script = layers + ".sh";
  std::ofstream out(script);
  out << "set -u\n"
      << "t='" << layers << "'\n"
      << "mount --make-rprivate / || exit 91\n"
      << "mount -t tmpfs tmpfs \"$t\" || exit 92\n"
      << "for d in /etc /var/lib /usr/local; do\n"
      << "  n=$(echo \"$d\" | tr / _)\n"
      << "  mkdir -p \"$t/u$n\" \"$t/w$n\"\n"
      << "  mount -t overlay overlay -o \"lowerdir=$d,upperdir=$t/u$n,workdir=$t/w$n\" \"$d\" "
         "|| exit 93\n"
      << "done\n"
      << "ip link set lo up || exit 90\n"
      // A new host: what this machine may hold of the router is taken out of the layers.
      << "userdel corvane-helmix >/dev/null 2>&1; groupdel corvane-helmix >/dev/null 2>&1\n"
      << "rm -rf /var/lib/corvane-helmix /usr/local/bin/corvane-router /etc/corvane\n"
      << "getent passwd corvane-helmix >/dev/null && exit 94\n"
      << "cd '" << std::filesystem::path(SourcePath("README.md")).parent_path().string()
      << "' || exit 95\n";
  for (const std::string& step : steps) {
    out << step << " || exit 96\n";
  }
  out << "export HELMIX_ROUTER_BIN='" << RouterBinary() << "'\n"
      << "for round in first second; do\n"
      << "  log=\"$t/$round.log\"\n"
      << "  set -m\n"
      << "  scripts/run -config /etc/corvane/router.ini >\"$log\" 2>&1 &\n"
      << "  pid=$!\n"
      << "  set +m\n"
      << "  for _ in $(seq 1 1200); do\n"
      // (A port is served by a socket per event loop: count the addresses once.)
      << "    n=$(ss -Hltn | awk '{print $4}' | grep -xE '0.0.0.0:(80|443)|127.0.0.1:809[12]' "
         "| sort -u | wc -l)\n"
      << "    [ \"$n\" = 4 ] && break\n"
      << "    kill -0 \"$pid\" 2>/dev/null || break\n"
      << "    sleep 0.05\n"
      << "  done\n"
      << "  echo \"== $round ports\"\n"
      << "  ss -Hltn | awk '{print $4}' | grep -xE '0.0.0.0:(80|443)|127.0.0.1:809[12]' | sort -u\n"
      << "  echo \"== $round http\"\n"
      << "  curl -s -o /dev/null -w '%{http_code}\\n' -H 'Host: nothing.example' "
         "http://127.0.0.1:80/\n"
      << "  echo \"== $round live\"\n"
      << "  curl -s -o /dev/null -w '%{http_code}\\n' http://127.0.0.1:8092/live\n"
      << "  echo \"== $round serving\"\n"
      << "  ps -e -o user:32=,comm= | awk '$2 == \"corvane-router\" {print $1}' | sort\n"
      << "  kill -INT -- \"-$pid\"\n"
      << "  wait \"$pid\"\n"
      << "  echo \"== $round output\"\n"
      << "  cat \"$log\"\n"
      << "done\n"
      << "echo '== user'\n"
      << "getent passwd corvane-helmix | cut -d: -f7\n"
      << "id -u corvane-helmix\n"
      << "getent group corvane-helmix | cut -d: -f1\n"
      << "echo '== directory'\n"
      << "stat -c '%U:%G %a' /var/lib/corvane-helmix/corvane-helmix-router\n"
      << "echo '== capability'\n"
      << "getcap /usr/local/bin/corvane-router\n"
      // As the README warns: a binary replaced by install(1) has lost the capability.
      << "cp /usr/local/bin/corvane-router \"$t/copy\"\n"
      << "install -m 0755 \"$t/copy\" /usr/local/bin/corvane-router\n"
      << "echo '== replaced'\n"
      << "getcap /usr/local/bin/corvane-router\n";
  out.close();
  ShellOutcome run =
      RunShell("timeout 300 unshare -m -n -p -f --mount-proc bash " + script + " 2>&1");
  std::filesystem::remove(script);
  ::rmdir(layers.c_str());
  const std::string& text = run.out;
  auto section = [&](const std::string& name) {
    size_t at = text.find("== " + name + "\n");
    if (at == std::string::npos) {
      return std::string("(none)");
    }
    at += name.size() + 4;
    size_t end = text.find("\n== ", at - 1);
    return end == std::string::npos ? text.substr(at) : text.substr(at, end + 1 - at);
  };
  for (const std::string round : {"first", "second"}) {
    SCOPED_TRACE(round);
    EXPECT_EQ(section(round + " ports"),
              "0.0.0.0:443\n0.0.0.0:80\n127.0.0.1:8091\n127.0.0.1:8092\n")
        << text;
    EXPECT_EQ(section(round + " http"), "404\n") << text;
    EXPECT_EQ(section(round + " live"), "200\n") << text;
    // The root parent and its child, which serves as the router's user.
    EXPECT_EQ(section(round + " serving"), "corvane-helmix\nroot\n") << text;
    const std::string output = section(round + " output");
    EXPECT_EQ(output.find("failed to"), std::string::npos) << output;
    EXPECT_EQ(output.find("Permission denied"), std::string::npos) << output;
    EXPECT_EQ(output.find("permission denied"), std::string::npos) << output;
  }
  EXPECT_NE(section("first output").find("setup-host: made the system user corvane-helmix"),
            std::string::npos)
      << text;
  EXPECT_EQ(section("second output").find("setup-host: made"), std::string::npos) << text;
  const std::string user = section("user");
  EXPECT_TRUE(user.starts_with("/usr/sbin/nologin\n")) << user;
  std::istringstream ids(user.substr(user.find('\n') + 1));
  int uid = -1;
  std::string group;
  ids >> uid >> group;
  EXPECT_GT(uid, 0) << user;
  EXPECT_LT(uid, 1000) << "a system user: " << user;
  EXPECT_EQ(group, "corvane-helmix");
  EXPECT_EQ(section("directory"), "corvane-helmix:corvane-helmix 2770\n") << text;
  EXPECT_EQ(section("capability"), "/usr/local/bin/corvane-router cap_net_bind_service=ep\n")
      << text;
  EXPECT_EQ(section("replaced"), "") << text;
}

TEST(FrontEndsProcessTest, DNSBackendOverTLS) {
  FakeCacheNode node;
  StoredRouter router(node.BaseURL());
  int dns_port = FreePort();
  std::string dp = std::to_string(dns_port);
  ASSERT_TRUE(router.Start(
      {"-http-routing=false", "-dns-routing", "-dns-tls", "-dns-host=127.0.0.1", "-dns-port=" + dp},
      dns_port))
      << router.Output();
  std::string body =
      R"({"method":"lookup","parameters":{"qtype":"ANY","qname":"www.example.com.","remote":"127.0.0.1"}})";
  std::string out = Shell("curl -s --cacert " + router.Dir() + "/server.crt -X POST --data '" +
                          body + "' https://127.0.0.1:" + dp + "/dns");
  EXPECT_NE(out.find(R"("qtype":"A","qname":"www.example.com.","content":"192.0.2.44")"),
            std::string::npos)
      << out << router.Output();
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_FALSE(RawHTTP(dns_port, PostRequest("/dns", body)).ok());
}

}  // namespace
}  // namespace helmix::testing
