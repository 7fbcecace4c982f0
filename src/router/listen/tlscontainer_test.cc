/*
 * Tests the TLS container behind a real HTTPS server on loopback, driven by the openssl s_client
 * and curl command-line tools through Shell. The fixture starts one server whose TLS config comes
 * from the container, and whose handler echoes the server name the connection carried. Its
 * error-log callback records every report and its code, plus those the HTTPS logger's filter lets
 * through. Tests install certificates into the running container, connect, and parse the tool
 * output. The cases cover certificate choice, per-certificate versions and ciphers, session
 * resumption, connections that close early, the connection limit, and the logger's levels and
 * filter.
 */
#include "src/router/listen/tlscontainer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "pkg/ds/certload.h"
#include "pkg/httpserver/httpserver.h"
#include "src/router/listen/httpslogger.h"
#include "tests/testing/fake_cache_node.h"
#include "tests/testing/log_capture.h"
#include "tests/testing/shell.h"

namespace helmix::reqrouter {
namespace {

using helmix::testing::Shell;

// Builds a container for one name from a fresh self-signed certificate whose common name and DNS
// alternative name are both cn. config carries that certificate's version and cipher limits and is
// empty by default.
std::shared_ptr<certificateContainer> Container(const std::string& cn,
                                                certificateConfig config = {}) {
  testing::TestCert pem = testing::MakeSelfSignedCert(cn, "DNS:" + cn);
  auto pair = ds::X509KeyPair(pem.certPEM, pem.keyPEM);
  EXPECT_TRUE(pair.ok());
  auto c = NewCertificateContainer(std::move(*pair), std::move(config));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

// What openssl s_client saw: the peer's common name, protocol and cipher, or "failed".
struct Seen {
  // Set to "failed" by Connect when no protocol line appeared, so a refused handshake is checked
  // with this one field.
  std::string cn;
  std::string protocol;
  std::string cipher;
};

// An HTTPS server on the container, answering with the server name the connection carried.
struct TLSFixture : ::testing::Test {
  // The object under test. Its TLS config goes to the server once in SetUp, and the tests call
  // Install afterwards, so later handshakes see the new certificates without a server restart.
  TLSContainer container;
  httpserver::Loops loops{1};
  std::unique_ptr<httpserver::Server> server;
  // Guards the three vectors below, which the error-log callback fills on the server's loop and
  // the tests read.
  std::mutex mu;
  std::vector<std::string> errors;  // error-log lines that passed the HTTPS logger's filter
  // Every error-log line, whether or not the HTTPS logger's filter would drop it.
  std::vector<std::string> all_errors;
  std::vector<std::pair<ErrorCode, std::string>> codes;  // every report: its code and text

  void SetUp() override {
    container.EnableTLS();
    httpserver::Options o;
    // Port 0 lets the system pick a free port, which server->Port() reads back for the clients.
    o.address = "127.0.0.1:0";
    o.tls = container.TLSConfig();
    // The body is, for example, "sni=a.example tls". A connection without a server name gives
    // "sni= tls".
    o.handler = [](httpserver::Exchange& ex) {
      ex.Res().SetBody(std::string("sni=") + std::string(ex.Req().ServerName()) +
                       (ex.Req().TLS() ? " tls" : ""));
    };
    o.error_log = [this](const Error& err, std::string_view) {
      std::lock_guard l(mu);
      all_errors.push_back(err.Text());
      codes.emplace_back(err.code(), err.Text());
      if (!HelmixFastHTTPSLogger::Filtered(err)) {
        errors.push_back(err.Text());
      }
    };
    auto s = httpserver::Server::Listen(std::move(o), loops);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server = std::move(*s);
    server->Serve();
  }
  void TearDown() override { server->Stop(); }

  // Runs s_client in brief mode and merges its stderr into the output, since the parsed fields
  // come from there. An empty server_name sends no name at all, and extra passes version or cipher
  // flags. Stdin from /dev/null makes the client end after the handshake.
  Seen Connect(const std::string& server_name, const std::string& extra = "") {
    std::string cmd =
        "openssl s_client -brief -connect 127.0.0.1:" + std::to_string(server->Port()) + " " +
        (server_name.empty() ? "-noservername" : "-servername " + server_name) + " " + extra +
        " </dev/null 2>&1";
    std::string out = Shell(cmd);
    Seen s;
    // Returns the text after key up to the end of its line, for example "Protocol version:
    // TLSv1.3\n" gives "TLSv1.3". A missing key gives an empty string.
    auto field = [&](const std::string& key) {
      size_t at = out.find(key);
      if (at == std::string::npos) {
        return std::string();
      }
      at += key.size();
      return out.substr(at, out.find('\n', at) - at);
    };
    s.cn = field("Peer certificate: CN = ");
    s.protocol = field("Protocol version: ");
    s.cipher = field("Ciphersuite: ");
    // No protocol line means the handshake never completed.
    if (s.protocol.empty()) {
      s.cn = "failed";
    }
    return s;
  }
};

TEST_F(TLSFixture, CertificateChoiceOrder) {
  container.Install(
      {{"a.example", Container("a.example")}, {"*.wild.example", Container("wild.example")}},
      Container("default.example"));
  // An empty key cannot make a key pair, so the call fails with this error prefix.
  ASSERT_TRUE(
      container.SetLegacyCertificate(testing::MakeSelfSignedCert("legacy.example").certPEM, "")
          .error()
          .Text()
          .starts_with("failed to create TLS key pair: "));
  auto legacy = testing::MakeSelfSignedCert("legacy.example", "DNS:legacy.example");
  ASSERT_TRUE(container.SetLegacyCertificate(legacy.certPEM, legacy.keyPEM).ok());
  // Names match without regard to case, and a trailing dot is ignored. A wildcard covers exactly
  // one label, so "y.x.wild.example" and "wild.example" fall to the default. No server name also
  // gets the default. The start-up certificate is set, yet the installed default still wins over
  // it.
  struct Case {
    std::string name;
    std::string cn;
  } cases[] = {
      {"a.example", "a.example"},
      {"A.EXAMPLE", "a.example"},
      {"a.example.", "a.example"},
      {"x.wild.example", "wild.example"},
      {"y.x.wild.example", "default.example"},
      {"wild.example", "default.example"},
      {"b.example", "default.example"},
      {"", "default.example"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Connect(tc.name).cn, tc.cn) << tc.name;
  }
  // Without a default, the start-up certificate; without that, no handshake.
  container.Install({{"a.example", Container("a.example")}}, nullptr);
  // With no default installed, an unmatched name gets the start-up certificate.
  EXPECT_EQ(Connect("b.example").cn, "legacy.example");
  EXPECT_EQ(Connect("a.example").cn, "a.example");
  container.ClearLegacyCertificate();
  // After clearing the start-up certificate, an unmatched name gets no handshake, while a matched
  // name is unaffected.
  EXPECT_EQ(Connect("b.example").cn, "failed");
  EXPECT_EQ(Connect("a.example").cn, "a.example");
  std::lock_guard l(mu);
  // The refused handshake reached the error log, and the HTTPS logger drops it.
  EXPECT_FALSE(all_errors.empty());
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(TLSFixture, VersionsAndCiphersFollowTheChosenCertificate) {
  certificateConfig tls12;
  // maxVersion caps this certificate at TLS 1.2, and cipherSuites narrows its TLS 1.2 suites. The
  // first case shows which suite is negotiated, and the second shows that a client offering only
  // another suite fails.
  tls12.maxVersion = TLS1_2_VERSION;
  tls12.cipherSuites = std::vector<uint16_t>{0xC02B, 0x1301};  // ECDHE-ECDSA-AES128-GCM-SHA256
  certificateConfig tls13;
  // Forces TLS 1.3, so a client limited to TLS 1.2 fails.
  tls13.minVersion = TLS1_3_VERSION;
  certificateConfig tls11;
  tls11.minVersion = TLS1_1_VERSION;
  tls11.maxVersion = TLS1_1_VERSION;
  container.Install({{"v12.example", Container("v12.example", tls12)},
                     {"v13.example", Container("v13.example", tls13)},
                     {"v11.example", Container("v11.example", tls11)}},
                    Container("default.example"));
  struct Case {
    std::string name;
    std::string extra;
    std::string cn, protocol, cipher;  // cipher checked when not empty
  } cases[] = {
      {"v12.example", "", "v12.example", "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"v12.example", "-cipher ECDHE-ECDSA-AES256-GCM-SHA384", "failed", "", ""},
      {"v12.example", "-cipher ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
       "v12.example", "TLSv1.2", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"v13.example", "", "v13.example", "TLSv1.3", ""},
      {"v13.example", "-tls1_2", "failed", "", ""},
      // The default gets neither container's limits.
      {"default.example", "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "default.example",
       "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"default.example", "", "default.example", "TLSv1.3", ""},
      // OpenSSL's default security level forbids TLS 1.1, whatever the container asks.
      {"v11.example", "", "failed", "", ""},
  };
  for (const auto& tc : cases) {
    Seen s = Connect(tc.name, tc.extra);
    EXPECT_EQ(s.cn, tc.cn) << tc.name << " " << tc.extra;
    EXPECT_EQ(s.protocol, tc.protocol) << tc.name << " " << tc.extra;
    // TLS 1.3 cases leave the cipher empty, so only name and protocol are compared.
    if (!tc.cipher.empty()) {
      EXPECT_EQ(s.cipher, tc.cipher) << tc.name << " " << tc.extra;
    }
  }
}

TEST_F(TLSFixture, CurlSeesTheServerNameAndResumes) {
  container.Install({{"a.example", Container("a.example")}}, nullptr);
  std::string port = std::to_string(server->Port());
  std::string url = "https://a.example:" + port + "/";
  // One curl run fetches the same URL twice. --resolve points the name at loopback so it is sent
  // as the server name, and -k accepts the self-signed certificate. The two bodies arrive back to
  // back, hence the joined expected text.
  std::string out =
      Shell("curl -sk --resolve a.example:" + port + ":127.0.0.1 " + url + " " + url + " 2>&1");
  EXPECT_EQ(out, "sni=a.example tlssni=a.example tls");
  // A resumed session (TLS 1.2 session ticket) picks the same certificate.
  std::string sess = ::testing::TempDir() + "/tls.sess";
  std::string base = "openssl s_client -connect 127.0.0.1:" + port +
                     " -servername a.example -tls1_2 </dev/null 2>&1 ";
  // The first run writes its session to the file, and the second offers it back. s_client prints
  // "Reused, TLSv1.2" only when that session was resumed.
  Shell(base + "-sess_out " + sess);
  std::string again = Shell(base + "-sess_in " + sess);
  EXPECT_NE(again.find("Reused, TLSv1.2"), std::string::npos) << again;
}

// A session made under one name's certificate does not resume for a name with another
// certificate, in TLS 1.3 (tickets) as in TLS 1.2; for the same name it still resumes.
TEST_F(TLSFixture, SessionsResumeOnlyUnderTheirCertificate) {
  container.Install({{"a.example", Container("a.example")}, {"b.example", Container("b.example")}},
                    nullptr);
  const std::string port = std::to_string(server->Port());
  // Both protocol versions run the same steps. SCOPED_TRACE tags any failure with the version.
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    const std::string sess = ::testing::TempDir() + "/cross" + version + ".sess";
    // A request answered, so that a TLS 1.3 ticket arrives before the client goes.
    auto connect = [&](const std::string& name, const std::string& session) {
      return Shell(
          "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -ign_eof -connect 127.0.0.1:" +
          port + " -servername " + name + " " + version + " " + session + " 2>&1");
    };
    // Each call sends one HTTP/1.0 request, and -ign_eof keeps the client reading until the server
    // closes.
    std::string first = connect("a.example", "-sess_out " + sess);
    ASSERT_NE(first.find("sni=a.example"), std::string::npos) << first;
    std::string same = connect("a.example", "-sess_in " + sess);
    EXPECT_NE(same.find("Reused,"), std::string::npos) << same;
    // a.example's session offered for b.example must give a full handshake with b.example's
    // certificate, and the request must still reach the handler.
    std::string other = connect("b.example", "-sess_in " + sess);
    EXPECT_EQ(other.find("Reused,"), std::string::npos) << other;
    EXPECT_NE(other.find("CN = b.example"), std::string::npos) << other;
    EXPECT_NE(other.find("sni=b.example"), std::string::npos) << other;
  }
}

// A connection that closes before sending a byte is reported with its own code, which the
// HTTPS logger writes at debug level; one that sent bytes stays a handshake error.
TEST_F(TLSFixture, ConnectionsClosedBeforeAByteAreNoHandshakeErrors) {
  container.Install({}, Container("default.example"));
  boost::asio::io_context io;
  {
    // The socket closes at the end of its scope without sending anything.
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server->Port()});
  }
  {
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server->Port()});
    // Plain HTTP sent to the TLS port fails the handshake after bytes arrived, so it is reported
    // with a code other than kCancelled.
    boost::asio::write(s, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\n\r\n")));
  }
  // Polls for up to 500 × 10 ms = 5 s until both reports are in.
  for (int i = 0; i < 500; i++) {
    {
      std::lock_guard l(mu);
      if (codes.size() >= 2) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard l(mu);
  ASSERT_EQ(codes.size(), 2u);
  // Sorting by code and then text removes the dependence on arrival order, and the assertions
  // expect the kCancelled report at index 0.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes[0].first, ErrorCode::kCancelled);
  EXPECT_EQ(codes[0].second, "TLS handshake error: connection closed before any byte");
  EXPECT_NE(codes[1].first, ErrorCode::kCancelled);
}

TEST(TLSListener, ConnectionsOverTheLimitGet503AfterTheirHandshake) {
  TLSContainer container;
  container.EnableTLS();
  container.Install({}, Container("default.example"));
  httpserver::Loops loops(1);
  httpserver::Options o;
  o.address = "127.0.0.1:0";
  o.tls = container.TLSConfig();
  // Only one connection may be active at a time.
  o.concurrency = 1;
  o.handler = [](httpserver::Exchange& ex) { ex.Res().SetBody("served"); };
  auto s = httpserver::Server::Listen(std::move(o), loops);
  ASSERT_TRUE(s.ok());
  (*s)->Serve();
  // A plain TCP connection that never starts its handshake holds the one place.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket holder(io);
  holder.connect({boost::asio::ip::make_address("127.0.0.1"), (*s)->Port()});
  std::string port = std::to_string((*s)->Port());
  // Waits up to 2 s until the server counts the holder as active, so curl is surely the second
  // connection.
  for (int i = 0; i < 200 && (*s)->Stats().active.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // -w appends " <status code>" to the body. Getting an HTTP status at all shows that the TLS
  // handshake completed before the rejection.
  std::string out = Shell("curl -sk -w ' %{http_code}' https://127.0.0.1:" + port + "/");
  EXPECT_EQ(out, "too many connections 503");
  holder.close();
  (*s)->Stop();
}

TEST(HTTPSLogger, ConnectionsWithoutAByteAreLoggedAtDebug) {
  helmix::testing::LogCapture& logs = helmix::testing::LogCapture::Get();
  // Drains lines captured before this test so that WaitFor sees only this logger's output.
  logs.Take();
  HelmixFastHTTPSLogger logger;
  logger.Printf(
      Error(ErrorCode::kCancelled, "TLS handshake error: connection closed before any byte"),
      "192.0.2.1:1");
  logger.Printf(Error("TLS handshake error: wrong version number"), "192.0.2.1:2");
  auto line = logs.WaitFor("wrong version number");
  ASSERT_TRUE(line.has_value());
  // An ordinary handshake error stays at ERROR level.
  EXPECT_NE(line->find("ERROR"), std::string::npos) << *line;
  auto quiet = logs.WaitFor("connection closed before any byte");
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(quiet->find("ERROR"), std::string::npos) << *quiet;
  EXPECT_NE(quiet->find("DEBUG"), std::string::npos) << *quiet;
}

TEST(HTTPSLogger, FiltersHandshakesWithoutCertificate) {
  struct Case {
    const char* text;
    bool filtered;
  } cases[] = {
      {"TLS handshake error: tls: no certificates configured", true},
      {"tls: certificate private key (<nil>) does not implement crypto.Signer", true},
      {"TLS handshake error: unexpected eof while reading", false},
  };
  // Certificate-less handshake errors are dropped whether or not they carry the "TLS handshake
  // error" prefix, while an unexpected EOF is kept.
  for (const auto& tc : cases) {
    EXPECT_EQ(HelmixFastHTTPSLogger::Filtered(Error(tc.text)), tc.filtered) << tc.text;
  }
}

}  // namespace
}  // namespace helmix::reqrouter
