/*
 * Tests signing: SignBytes signatures checked by the openssl command-line tool, and SignMessage
 * over the canonical bytes of a heartbeat and a statistics record, which each test rebuilds by
 * hand with Pieces and compares with ToBytes. To verify, the signature text is decoded with
 * DecodeToken, and its 64-byte payload, the message and the signer's public key in PEM are written
 * to a temporary directory for openssl pkeyutl. Each test makes fresh keys with Signer.
 */
#include "pkg/tokens/sign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/ds/reports.h"
#include "pkg/ds/statsforeign.h"

namespace helmix::tokens {
namespace {

// Canonical bytes rebuilt from the test's own member list: each name followed by its value.
std::string Pieces(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  for (const auto& [name, value] : members) {
    out += name;
    out += value;
  }
  return out;
}

std::string PublicKeyPEM(const PublicKey& pub) {
  // openssl's -pubin -inkey reads PEM, so the raw 32-byte Ed25519 public key is wrapped first.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text must be copied out before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Verifies the signature text over `message` with the openssl command line tool.
bool VerifiedByOpenSSL(const DecodedUID& signer, const std::string& message,
                       const std::string& signature_text) {
  auto t = DecodeToken(signature_text);
  // Anything but a Private token with the signer's ID and a 64-byte payload fails before openssl
  // is run.
  if (!t.ok() || t->kind != TokenType::Private || t->id != signer.id || t->payload.size() != 64) {
    return false;
  }
  char tmpl[] = "/tmp/sign_test.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/pub.pem") << PublicKeyPEM(signer.public_key);
  std::ofstream(dir + "/msg", std::ios::binary) << message;
  std::ofstream(dir + "/sig", std::ios::binary) << t->payload;
  // -rawin makes pkeyutl verify the message itself, as Ed25519 signs whole messages, and the exit
  // status is 0 only when the signature matches.
  std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + dir + "/pub.pem -rawin -in " + dir +
                    "/msg -sigfile " + dir + "/sig >/dev/null 2>&1";
  bool ok = std::system(cmd.c_str()) == 0;
  std::system(("rm -rf " + dir).c_str());
  return ok;
}

// Each call draws a new random key with ID 300, so two signers share an ID but not a key.
DecodedUID Signer() {
  auto u = DecodeUID(*NewUID(300, TokenType::Private));
  EXPECT_TRUE(u.ok());
  return *u;
}

TEST(SignMessageTest, BytesVerifiedByOpenSSLCommandLine) {
  DecodedUID signer = Signer();
  const std::string message = "NameaCount-2TagsxyRatio0.5RefMap10c2b";
  std::string sig = SignBytes(signer.private_key, signer.id, message);
  EXPECT_TRUE(VerifiedByOpenSSL(signer, message, sig));
  // One extra byte of message makes the check fail.
  EXPECT_FALSE(VerifiedByOpenSSL(signer, message + "x", sig));
  // Another key's signature is refused.
  DecodedUID other = Signer();
  // The other signer also has ID 300, so the token checks pass and openssl itself rejects the
  // wrong public key.
  EXPECT_FALSE(VerifiedByOpenSSL(other, message, sig));
}

TEST(SignMessageTest, HeartbeatVerifiedOverItsCanonicalBytes) {
  ds::Heartbeat hb;
  hb.State = static_cast<ds::NodeState>(1);
  hb.Mbps = 1.5;
  hb.UID = "uid-1";
  hb.Version = "v9";
  hb.UptimeSeconds = 77;
  hb.Time = Time::FromUnix(1700000000, 5);
  hb.StaticTags = ds::List<std::string>{"eu", "edge"};
  ds::RoutingHealth h;
  h.AgentID = 4;
  h.DomainID = 9;
  h.DomainName = "a.example";
  h.Healthy = 3;
  h.UtilizationMbps = 1e21;
  hb.RoutingHealth = ds::List<ds::RoutingHealth>{h};
  hb.HealthFull = true;

  // The RoutingHealth bytes list each member in order, with unset ones as "0", "" or "false"; 1e21
  // appears as its integer digits, 1 and 21 zeros.
  const std::string health =
      Pieces({{"RouterID", "0"},       {"RouterName", ""},
              {"AgentID", "4"},        {"AgentName", ""},
              {"DomainID", "9"},       {"DomainName", "a.example"},
              {"Method", ""},          {"URL", ""},
              {"ExpectedStatus", "0"}, {"Grace", "false"},
              {"WindowSize", "0"},     {"Healthy", "3"},
              {"Threshold", "0"},      {"UtilizationMbps", "1" + std::string(21, '0')},
              {"Score", "0"},          {"State", "0"},
              {"LastError", ""},       {"AvgProbeTime", "0"},
              {"Started", ""},         {"UpdatedAt", ""}});
  // Lists are joined with no separator ("euedge"), and RoutingHealth holds the nested bytes of its
  // one element.
  const std::string want = Pieces({{"State", "1"},
                                   {"Mbps", "1.5"},
                                   {"Score", "0"},
                                   {"UID", "uid-1"},
                                   {"Version", "v9"},
                                   {"Signature", ""},
                                   {"UptimeSeconds", "77"},
                                   {"Time", ""},
                                   {"SHA", ""},
                                   {"ConfigSHA", ""},
                                   {"CorvaneState", ""},
                                   {"CorvaneVersion", ""},
                                   {"StaticTags", "euedge"},
                                   {"LoadedCCLs", ""},
                                   {"BaseURLCertificateSHA", ""},
                                   {"GRPCHealth", ""},
                                   {"RoutingHealth", health},
                                   {"HealthFull", "true"},
                                   {"HealthSHA", ""}});
  EXPECT_EQ(ds::ToBytes(hb), want);

  DecodedUID signer = Signer();
  std::string sig = SignMessage(signer.private_key, signer.id, hb);
  EXPECT_TRUE(VerifiedByOpenSSL(signer, want, sig));
  // A record that already carries a signature is signed as if it had none.
  hb.Signature = sig;
  // Ed25519 signatures are deterministic, so getting the same text proves that the filled
  // Signature member was cleared before signing.
  EXPECT_EQ(SignMessage(signer.private_key, signer.id, hb), sig);
  EXPECT_FALSE(VerifiedByOpenSSL(signer, want + "x", sig));
}

TEST(SignMessageTest, StatisticsVerifiedOverItsCanonicalBytes) {
  routerstats::Stats stats;
  stats.Init("r1", {{"a.example", 10}, {"b.example", 2}}, {5});
  stats.Incr(10, 5, routerstats::Router_DNSSuccess);
  ds::RouterStatDescr descr;
  descr.Stats = ds::MakeForeign(stats.Load());

  // counts is 37 zeros; dns is 37 digits with 1 at index 14 (Router_DNSSuccess).
  std::string counts;
  std::string dns;  // the 37 counts with one at Router_DNSSuccess
  for (int i = 0; i < routerstats::kNumCounters; ++i) {
    counts += "0";
    dns += i == routerstats::Router_DNSSuccess ? "1" : "0";
  }
  // Domain 10 comes before domain 2 in the bytes because the keys are ordered as text.
  const std::string want = Pieces({{"Stats", Pieces({{"Name", "r1"},
                                                     {"Counters", dns},
                                                     {"Domains", "10" + dns + "2" + counts},
                                                     {"Endpoints", "5" + dns}})},
                                   {"CPU", ""},
                                   {"Memory", ""},
                                   {"Network", ""},
                                   {"Signature", ""}});
  EXPECT_EQ(ds::ToBytes(descr), want);
  DecodedUID signer = Signer();
  std::string sig = SignMessage(signer.private_key, signer.id, descr);
  EXPECT_TRUE(VerifiedByOpenSSL(signer, want, sig));
}

}  // namespace
}  // namespace helmix::tokens
