// The router's listeners as a process: ports in use end it with status 1 and the listener's
// init message; a running router answers HTTP, HTTPS (with the start-up certificate) and the
// maintenance port, serves every address with the host "::", and logs the handshakes that
// clients fail a few times a second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/router/listen/maintenance.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/free_port.h"
#include "tests/testing/router_process.h"
#include "tests/testing/shell.h"

namespace helmix {
namespace {

using testing::AppendUnprivileged;
using testing::FreePort;
using testing::RouterProcess;
using testing::RunRouter;
using testing::Shell;

// A listening socket on 127.0.0.1 that holds its port until closed.
struct HeldPort {
  int fd = -1;
  int port = 0;
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    listen(fd, 1);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~HeldPort() { close(fd); }
  std::string Text() const { return std::to_string(port); }
};

// A port for the router to take, as text.
std::string PortText() { return std::to_string(FreePort()); }

// Started as root, the router drops to nobody first (the same process tree serves).
// The router's directory: one per test process, writable by the user the router drops to.
const std::string& BaseDir() {
  static const std::string* dir = [] {
    std::string tmpl = ::testing::TempDir() + "/listeners-base.XXXXXX";
    auto* d = new std::string(mkdtemp(tmpl.data()) != nullptr ? tmpl : ::testing::TempDir());
    chmod(d->c_str(), 0777);
    return d;
  }();
  return *dir;
}

std::vector<std::string> Args(std::vector<std::string> more) {
  std::vector<std::string> a;
  AppendUnprivileged(a);
  a.push_back("-base-dir=" + BaseDir());
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

TEST(Listeners, PortInUseEndsTheProcessWithStatus1) {
  HeldPort held;
  std::string p = held.Text();
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-http-host=127.0.0.1", "-http-port=" + p},
       "HTTP Router init failed, listen tcp 127.0.0.1:" + p + ": bind: Address already in use"},
      {{"-http-routing=false", "-https-routing", "-https-host=localhost", "-https-port=" + p},
       "HTTPS Router init failed, listen tcp localhost:" + p + ": bind: Address already in use"},
      {{"-http-routing=false", "-dns-routing", "-dns-host=127.0.0.1", "-dns-port=" + p},
       "DNS Router init failed, listen tcp 127.0.0.1:" + p + ": bind: Address already in use"},
  };
  for (const auto& tc : cases) {
    auto run = RunRouter(Args(tc.args));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("ERROR "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(tc.line), std::string::npos) << run.out;
  }
}

TEST(Listeners, RunningRouterServesItsPorts) {
  std::string dir = ::testing::TempDir() + "/listeners." + std::to_string(getpid());
  std::string mkdir = "mkdir -p " + dir;
  ASSERT_EQ(std::system(mkdir.c_str()), 0);
  auto cert = testing::MakeSelfSignedCert("startup.example", "DNS:startup.example");
  std::ofstream(dir + "/server.crt") << cert.certPEM;
  std::ofstream(dir + "/server.key") << cert.keyPEM;
  std::string maint_file = dir + "/maintenance.enable";
  std::string hp = PortText(), sp = PortText(), mp = PortText();
  RouterProcess router(Args({"-log=info", "-http-host=127.0.0.1", "-http-port=" + hp,
                             "-https-routing", "-https-host=127.0.0.1", "-https-port=" + sp,
                             "-cert=" + dir + "/server.crt", "-key=" + dir + "/server.key",
                             "-maint-host-port=127.0.0.1:" + mp, "-maint-file=" + maint_file}));
  ASSERT_TRUE(router.WaitFor("Starting request router (HTTPS): 127.0.0.1 " + sp))
      << router.Output();
  std::string out =
      Shell("curl -s -o /dev/null -w '%{http_code} %header{server}' http://127.0.0.1:" + hp + "/");
  EXPECT_EQ(out, "404 Corvane Request Router/7.6.0");
  // The start-up certificate serves every name.
  std::string tls = Shell("openssl s_client -brief -connect 127.0.0.1:" + sp +
                          " -servername any.example </dev/null 2>&1");
  EXPECT_NE(tls.find("Peer certificate: CN = startup.example"), std::string::npos) << tls;
  out = Shell("curl -sk -o /dev/null -w '%{http_code}' --resolve any.example:" + sp +
              ":127.0.0.1 https://any.example:" + sp + "/");
  EXPECT_EQ(out, "404");
  EXPECT_EQ(Shell("curl -s --http0.9 http://127.0.0.1:" + mp + "/ -o /dev/null -w '%{http_code}'"),
            "200");
  EXPECT_NE(router.Output().find("Starting maintenance interface on: 127.0.0.1:" + mp),
            std::string::npos);
  std::system(("rm -rf " + dir).c_str());
}

// Every address, as the README gives it: the host "::" serves each listener over IPv6 and
// IPv4 (an empty host on the command line is a missing value).
TEST(Listeners, DoubleColonHostServesBothFamilies) {
  std::string dir = ::testing::TempDir() + "/listeners-any." + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  auto cert = testing::MakeSelfSignedCert("startup.example", "DNS:startup.example");
  std::ofstream(dir + "/server.crt") << cert.certPEM;
  std::ofstream(dir + "/server.key") << cert.keyPEM;
  const std::string https = PortText();
  struct Listener {
    const char* what;
    std::string port;
    std::string scheme;
  } listeners[] = {{"http", PortText(), "http"},
                   {"https", https, "https"},
                   {"dns", PortText(), "http"},
                   {"mgmt", PortText(), "http"}};
  std::vector<std::string> args = {"-log=info",
                                   "-https-routing",
                                   "-dns-routing",
                                   "-enable-mgmt",
                                   "-cert=" + dir + "/server.crt",
                                   "-key=" + dir + "/server.key"};
  for (const Listener& l : listeners) {
    args.push_back(std::string("-") + l.what + "-host=::");
    args.push_back(std::string("-") + l.what + "-port=" + l.port);
  }
  RouterProcess router(Args(args));
  ASSERT_TRUE(router.WaitFor("Starting request router (HTTPS): :: " + https)) << router.Output();
  for (const Listener& l : listeners) {
    for (const char* host : {"127.0.0.1", "[::1]"}) {
      std::string url = l.scheme + "://" + host + ":" + l.port + "/live";
      std::string code = Shell("curl -sk -o /dev/null -w '%{http_code}' " + url);
      EXPECT_NE(code, "000") << url;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

// A start-up certificate or key that cannot be read (missing, or a directory) leaves the TLS
// listeners without a certificate: the start says so at the default level, as a warning that
// names the listener and the file, and serves on; the other file, when it is fine, is named in no
// warning. One rule for either file and any start: a root start reads both for its child (here
// the key is root's alone, 0600), so a missing key does not end the privilege drop.
TEST(Listeners, AnUnreadableStartupCertificateIsAWarningNamingListenerAndFile) {
  std::string dir = ::testing::TempDir() + "/listeners-cert." + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir + "/a-directory").c_str()), 0);
  chmod(dir.c_str(), 0755);
  auto cert = testing::MakeSelfSignedCert();
  const std::string good_cert = dir + "/server.crt", good_key = dir + "/server.key";
  std::ofstream(good_cert) << cert.certPEM;
  std::ofstream(good_key) << cert.keyPEM;
  ASSERT_EQ(chmod(good_key.c_str(), 0600), 0);
  const std::string missing = dir + "/missing.crt", directory = dir + "/a-directory";
  const std::string missing_key = dir + "/nokey.pem";
  struct Case {
    std::vector<std::string> args;
    std::string started;  // the listener's start line
    std::string warning;
    std::string fine;  // the file that is fine, named in no warning
  };
  const std::string p = PortText();
  const std::vector<std::string> https = {"-https-routing", "-https-host=127.0.0.1",
                                          "-https-port=" + p};
  const std::vector<std::string> dot = {"-dns-routing", "-dns-tls", "-dns-host=127.0.0.1",
                                        "-dns-port=" + p};
  const std::vector<std::string> mgmt = {"-enable-mgmt", "-mgmt-tls", "-mgmt-host=127.0.0.1",
                                         "-mgmt-port=" + p};
  const std::string https_started = "Starting request router (HTTPS): 127.0.0.1 " + p;
  const std::string dot_started = "Starting dns router on (TLS: true): 127.0.0.1 " + p;
  const std::string mgmt_started = "Starting mgmt interface on (TLS: true): 127.0.0.1:" + p;
  auto with = [](std::vector<std::string> a, std::vector<std::string> files) {
    a.insert(a.end(), files.begin(), files.end());
    return a;
  };
  const Case cases[] = {
      {with(https, {"-cert=" + missing, "-key=" + good_key}), https_started,
       "HTTPS listener: the TLS certificate file " + missing + " cannot be read, ", good_key},
      {with(dot, {"-cert=" + directory, "-key=" + good_key}), dot_started,
       "DNS over TLS listener: the TLS certificate file " + directory + " cannot be read, ",
       good_key},
      {with(mgmt, {"-cert=" + good_cert, "-key=" + directory}), mgmt_started,
       "management TLS listener: the TLS key file " + directory + " cannot be read, ", good_cert},
      {with(https, {"-cert=" + good_cert, "-key=" + missing_key}), https_started,
       "HTTPS listener: the TLS key file " + missing_key + " cannot be read, ", good_cert},
      {with(dot, {"-cert=" + good_cert, "-key=" + missing_key}), dot_started,
       "DNS over TLS listener: the TLS key file " + missing_key + " cannot be read, ", good_cert},
      {with(mgmt, {"-cert=" + good_cert, "-key=" + missing_key}), mgmt_started,
       "management TLS listener: the TLS key file " + missing_key + " cannot be read, ", good_cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    std::vector<std::string> args = {"-log=info", "-http-routing=false"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RouterProcess router(Args(args));
    ASSERT_TRUE(router.WaitFor(c.started, std::chrono::seconds(30))) << router.Output();
    // One line, written once (not by both processes of a root start).
    int lines = 0;
    int fine = 0;
    std::istringstream out(router.Output());
    for (std::string line; std::getline(out, line);) {
      lines += line.rfind("WARNING ", 0) == 0 && line.find(c.warning) != std::string::npos ? 1 : 0;
      fine += line.find(" file " + c.fine + " ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(lines, 1) << router.Output();
    EXPECT_EQ(fine, 0) << router.Output();
  }
  std::system(("rm -rf " + dir).c_str());
}

// The ports the tests give routers and servers: outside the kernel's ephemeral range, so no
// outgoing connection takes one between its release and the peer's bind, free on every
// address for TCP and UDP, and never the same twice.
TEST(Listeners, FreePortsLieOutsideTheEphemeralRange) {
  int first = 0, last = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
  ASSERT_GT(last, first);
  std::set<int> seen;
  for (int i = 0; i < 50; ++i) {
    int port = FreePort();
    ASSERT_GT(port, 1023);
    EXPECT_TRUE(port < first || port > last) << port << " in " << first << "-" << last;
    EXPECT_TRUE(seen.insert(port).second) << port;
    EXPECT_TRUE(testing::free_port_internal::Bindable(SOCK_STREAM, port)) << port;
    EXPECT_TRUE(testing::free_port_internal::Bindable(SOCK_DGRAM, port)) << port;
  }
}

// Plain HTTP requests to the HTTPS port fail their handshakes, one ERROR line each as the server
// logs them: a few lines a second are written, the rest are counted in lines of their own.
TEST(Listeners, FailedHandshakesAreLoggedAFewTimesASecondWithACount) {
  std::string dir = ::testing::TempDir() + "/listeners-hs." + std::to_string(getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  auto cert = testing::MakeSelfSignedCert("startup.example", "DNS:startup.example");
  std::ofstream(dir + "/server.crt") << cert.certPEM;
  std::ofstream(dir + "/server.key") << cert.keyPEM;
  std::string sp = PortText();
  // HTTPS alone: no listener on a default port, which anything on this machine may hold.
  RouterProcess router(
      Args({"-log=info", "-http-routing=false", "-https-routing", "-https-host=127.0.0.1",
            "-https-port=" + sp, "-cert=" + dir + "/server.crt", "-key=" + dir + "/server.key"}));
  ASSERT_TRUE(router.WaitFor("Starting request router (HTTPS): 127.0.0.1 " + sp))
      << router.Output();
  auto dial = [&]() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(sp)));
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  // The start line comes just before the listener listens.
  for (int i = 0; i < 500; ++i) {
    if (int fd = dial(); fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  constexpr int kClients = 1000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    int fd = dial();
    ASSERT_GE(fd, 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_GT(send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
    char buf[512];
    while (recv(fd, buf, sizeof buf, 0) > 0) {
      // the server's alert, then its close
    }
    close(fd);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  int written = 0;
  long left_out = 0;
  auto count = [&] {
    written = 0;
    left_out = 0;
    std::istringstream lines(router.Output());
    for (std::string line; std::getline(lines, line);) {
      long n = 0;
      if (RE2::PartialMatch(
              line, R"(^ERROR (?:\[[^\]]*\] )?(\d+) more lines like "HTTPS server: %s: %v")", &n)) {
        left_out += n;
      } else if (line.rfind("ERROR ", 0) == 0 && line.find("HTTPS server: ") != std::string::npos) {
        written++;
      }
    }
    return written + left_out >= kClients;
  };
  // The last count follows once its second is over: the output is read again each second.
  for (int i = 0; i < 10 && !count(); ++i) {
    router.WaitFor("a text the router never writes", std::chrono::seconds(1));
  }
  EXPECT_EQ(written + left_out, kClients) << router.Output().substr(0, 2000);
  EXPECT_LE(written, 10 * static_cast<int>(seconds + 2));  // log::Limited::kPerSecond
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace helmix
