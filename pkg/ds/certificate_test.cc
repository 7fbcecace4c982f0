/*
 * Checks CertificateTLS against real key material. A fixture makes RSA, P-256, chained and
 * encrypted keys once per suite with the openssl tool, in a fresh temporary directory. The
 * fixture's cases load that material as Database, ACME and Disk records through
 * ToLoadableCertificate and check the chain, the key match and the digest. Other cases cover
 * loading error texts, file limits, Validate, Populate, name matching, deployability, Materialize,
 * HashCode, suite and version mapping, and JSON reading and writing by location type. The
 * directory is shared by all fixture cases, so SetUpTestSuite must run first.
 */
#include "pkg/ds/certificate.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pkg/ds/certload.h"
#include "pkg/ds/records.h"
#include "pkg/file/file.h"

namespace helmix::ds {
namespace {

// The PEM text with one character of its base64 body made invalid.
std::string CorruptBase64(std::string pem) {
  // The character ten places after the first newline falls inside the base64 body. For a text
  // opening with the 27-character "-----BEGIN CERTIFICATE-----", the newline is at 27 and index 37
  // is replaced. The input needs a newline followed by at least ten characters.
  const size_t body = pem.find('\n') + 10;
  // '!' is outside the base64 alphabet, so the block no longer decodes while its BEGIN and END
  // lines stay intact.
  pem[body] = '!';
  return pem;
}

// Reads the whole file as raw bytes, without newline translation, so digests computed from it
// match what the loader reads from disk.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Certificates and keys made once for the whole suite with the openssl command line tool.
class CertificateTest : public ::testing::Test {
 protected:
  // Runs once before any fixture case. Every later Pem, Path and WriteFile call depends on the
  // directory and the files made here.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/certificate_test.XXXXXX";
    // mkdtemp rewrites the XXXXXX in the stack array. The result is copied into a heap string,
    // because the array dies when this function returns.
    dir_ = new std::string(mkdtemp(tmpl));
    const std::string d = *dir_;
    // Order matters: rsa.pkcs1, rsa.enc8 and rsa.enc1 are derived from rsa.key, and leaf.crt is
    // signed with ca.key. Each certificate is valid for two days, which the Populate,
    // RemainingDays and RenewStart checks below rely on.
    const std::string cmds[] = {
        // RSA, self-signed, key as PKCS#8 and PKCS#1.
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/rsa.key -out " + d +
            "/rsa.crt -subj /CN=rsa.example -days 2",
        "openssl rsa -in " + d + "/rsa.key -traditional -out " + d + "/rsa.pkcs1",
        // P-256, key as PKCS#8 and SEC1.
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
            "/ec.key -out " + d + "/ec.crt -subj /CN=ec.example -days 2",
        "openssl ec -in " + d + "/ec.key -out " + d + "/ec.sec1",
        // A chain of two: a CA and a leaf it signed.
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
            "/ca.key -out " + d + "/ca.crt -subj /CN=ca -days 2",
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
            "/leaf.key -out " + d + "/leaf.csr -subj /CN=leaf.example",
        "openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.crt -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/leaf.crt -days 2",
        // Encrypted keys, in both PEM forms.
        "openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:x -in " + d + "/rsa.key -out " + d +
            "/rsa.enc8",
        "openssl rsa -in " + d + "/rsa.key -aes256 -passout pass:x -traditional -out " + d +
            "/rsa.enc1",
    };
    // Each command runs through the shell with its output discarded. The first nonzero exit fails
    // the assertion and ends setup there, naming the command that failed.
    for (const std::string& c : cmds) {
      ASSERT_EQ(std::system((c + " >/dev/null 2>&1").c_str()), 0) << c;
    }
  }
  // Removes the directory and everything the cases wrote into it, then frees the path string.
  static void TearDownTestSuite() {
    std::system(("rm -rf " + *dir_).c_str());
    delete dir_;
  }
  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string Pem(const std::string& name) { return Slurp(Path(name)); }
  // The temporary stream is destroyed at the end of the statement, so the content is flushed and
  // the file closed before the path is returned. An existing file of that name is truncated first.
  static std::string WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

  // Builds a Database-located record. The three arguments fill DatabaseDetails in member order:
  // certificate text, key text, separate flag.
  static CertificateTLS Database(const std::string& cert, const std::string& key, bool separate) {
    CertificateTLS c;
    c.LocationType = CertificateLocation::Database;
    c.LocationDetails.Details = DatabaseDetails{cert, key, separate};
    return c;
  }

  // Set by SetUpTestSuite and freed by TearDownTestSuite; null outside that span.
  static std::string* dir_;
};
std::string* CertificateTest::dir_ = nullptr;

std::string CommonName(X509* x) {
  // Zero-initialised, so the result is an empty string if nothing is written into the buffer.
  // Longer names are cut to fit the 256 bytes.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

// The pair serves in a TLS server context: certificate, chain and key accepted together.
void ExpectServable(const KeyPair& pair) {
  // The front of the chain is taken as the leaf. The remaining entries are added as chain
  // certificates, and SSL_CTX_check_private_key then requires the key to match the leaf.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // ASSERT returns from this helper only; the calling case carries on with its other checks.
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, pair.chain.front().get()), 1);
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx, pair.chain[i].get()), 1);
  }
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, pair.key.get()), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  SSL_CTX_free(ctx);
}

TEST_F(CertificateTest, KeyFormsAndLayouts) {
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    bool separate;
    std::string leaf;
    size_t chain;
  };
  // With separate false, the key must come from the certificate text itself, so the key field
  // stays empty. The "key first" case shows that block order and stray text between blocks are
  // tolerated. The chain count is the number of certificate blocks.
  const Case cases[] = {
      {"RSA PKCS#8 separate", Pem("rsa.crt"), Pem("rsa.key"), true, "rsa.example", 1},
      {"RSA PKCS#1 separate", Pem("rsa.crt"), Pem("rsa.pkcs1"), true, "rsa.example", 1},
      {"RSA PKCS#1 concatenated", Pem("rsa.crt") + Pem("rsa.pkcs1"), "", false, "rsa.example", 1},
      {"P-256 SEC1 separate", Pem("ec.crt"), Pem("ec.sec1"), true, "ec.example", 1},
      {"P-256 PKCS#8 key first", Pem("ec.key") + "some text\n" + Pem("ec.crt"), "", false,
       "ec.example", 1},
      {"chain of two concatenated", Pem("leaf.crt") + Pem("ca.crt") + Pem("leaf.key"), "", false,
       "leaf.example", 2},
      {"chain of two separate", Pem("leaf.crt") + Pem("ca.crt"), Pem("leaf.key"), true,
       "leaf.example", 2},
      // With two key blocks the first is used.
      {"two keys", Pem("rsa.crt") + Pem("rsa.key") + Pem("ec.key"), "", false, "rsa.example", 1},
  };
  for (const auto& c : cases) {
    CertificateTLS cert = Database(c.cert, c.key, c.separate);
    auto loaded = cert.ToLoadableCertificate();
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().Text();
    ASSERT_EQ(loaded->pair.chain.size(), c.chain) << c.name;
    EXPECT_EQ(CommonName(loaded->pair.chain.front().get()), c.leaf) << c.name;
    if (c.chain == 2) {
      EXPECT_EQ(CommonName(loaded->pair.chain[1].get()), "ca");
    }
    ExpectServable(loaded->pair);
    // The digest is computed from the two texts exactly as given (the key field may be empty), not
    // from the parsed objects.
    EXPECT_EQ(loaded->digest, GenerateCertificateHash(c.cert, c.key)) << c.name;

    // The same material as ACME texts loads the same way.
    CertificateTLS acme;
    // The same texts placed in ACME details must load identically; the ACME bookkeeping members
    // play no part in loading.
    acme.LocationType = CertificateLocation::DatabaseACME;
    DatabaseACMEDetails a;
    a.Certificate = c.cert;
    a.PrivateKey = c.key;
    a.SeparatePrivateKey = c.separate;
    acme.LocationDetails.Details = a;
    auto acme_loaded = acme.ToLoadableCertificate();
    ASSERT_TRUE(acme_loaded.ok()) << c.name;
    EXPECT_EQ(acme_loaded->digest, loaded->digest);
  }
}

TEST_F(CertificateTest, LoadingFailures) {
  struct Case {
    std::string name;
    CertificateTLS cert;
    std::string error;  // the start of the error text
  };
  // Database details under the Disk type give the mismatch error instead of an attempt to read
  // files.
  CertificateTLS disk_as_db = Database("", "", false);
  disk_as_db.LocationType = CertificateLocation::Disk;
  CertificateTLS no_details;
  no_details.LocationType = CertificateLocation::Database;
  // A value outside the three types that carry details; per the header, such types fail with
  // "Could not parse certificate".
  CertificateTLS type4;
  // The enum is cast directly from the integer, so no validation happens at construction.
  type4.LocationType = static_cast<CertificateLocation>(4);
  // These error texts are compared as prefixes, so details appended by the parser do not matter.
  // Block numbers in the malformed-PEM messages count from 1.
  const Case cases[] = {
      {"no key block", Database(Pem("rsa.crt"), "", false),
       "Could not find private key block in PEM"},
      {"no certificate block", Database(Pem("rsa.key"), "", false),
       "Could not find certificate block in PEM"},
      {"empty text", Database("", "", false), "Could not find certificate block in PEM"},
      {"mismatched key", Database(Pem("rsa.crt"), Pem("ec.key"), true), "tls: private key"},
      {"mismatched key of the same kind", Database(Pem("leaf.crt"), Pem("ec.key"), true),
       "tls: private key does not match public key"},
      {"key before certificate inputs swapped", Database(Pem("rsa.key"), Pem("rsa.crt"), true),
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key"},
      {"encrypted PKCS#8 key", Database(Pem("rsa.crt"), Pem("rsa.enc8"), true),
       "tls: the private key is encrypted"},
      {"encrypted PKCS#1 key", Database(Pem("rsa.crt") + Pem("rsa.enc1"), "", false),
       "tls: the private key is encrypted"},
      {"garbage certificate",
       Database("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + Pem("rsa.key"),
                "", false),
       "tls: failed to parse certificate"},
      {"corrupted leaf in a chain",
       Database(CorruptBase64(Pem("leaf.crt")) + Pem("ca.crt") + Pem("leaf.key"), "", false),
       "tls: malformed PEM block 1 in certificate input"},
      {"corrupted second block",
       Database(Pem("leaf.crt") + CorruptBase64(Pem("ca.crt")), Pem("leaf.key"), true),
       "tls: malformed PEM block 2 in certificate input"},
      {"details of another kind", disk_as_db, "LocationDetails does not match LocationType: "},
      {"no details", no_details, "database details not set"},
      {"location type 4", type4, "Could not parse certificate"},
  };
  for (const auto& c : cases) {
    auto loaded = c.cert.ToLoadableCertificate();
    ASSERT_FALSE(loaded.ok()) << c.name;
    // substr on a shorter error returns the whole text, which then fails to equal the longer
    // expected prefix.
    EXPECT_EQ(loaded.error().Text().substr(0, c.error.size()), c.error)
        << c.name << ": " << loaded.error().Text();
  }
}

TEST_F(CertificateTest, DiskFiles) {
  auto disk = [](const std::string& cert, const std::string& key, bool separate) {
    CertificateTLS c;
    c.LocationType = CertificateLocation::Disk;
    c.LocationDetails.Details = DiskDetails{cert, key, separate};
    return c;
  };
  // One file holding both blocks, read with separate false.
  std::string both = WriteFile("both.pem", Pem("rsa.crt") + Pem("rsa.key"));
  auto a = disk(both, "", false).ToLoadableCertificate();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  // The digest is computed from the file contents, not from the path.
  EXPECT_EQ(a->digest, GenerateCertificateHash(Pem("rsa.crt") + Pem("rsa.key"), ""));
  // With separate false the key path is ignored, so a path that does not exist still loads and
  // gives the same digest.
  auto again = disk(both, "/ignored", false).ToLoadableCertificate();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->digest, a->digest);

  // Separate key file: one changed byte of the key file changes the digest.
  std::string crt = WriteFile("sep.crt", Pem("ec.crt"));
  std::string key = WriteFile("sep.key", Pem("ec.key"));
  auto s1 = disk(crt, key, true).ToLoadableCertificate();
  ASSERT_TRUE(s1.ok()) << s1.error().Text();
  // Rewriting the key file after a load must change the next load's digest. This shows each call
  // rereads the files: the added newline alone changes the hash.
  WriteFile("sep.key", Pem("ec.key") + "\n");
  auto s2 = disk(crt, key, true).ToLoadableCertificate();
  ASSERT_TRUE(s2.ok());
  EXPECT_NE(s1->digest, s2->digest);
  EXPECT_EQ(s2->digest, GenerateCertificateHash(Pem("ec.crt"), Pem("ec.key") + "\n"));

  // kMaxCertificateFileSize newlines plus the PEM blocks puts the file past the limit, which the
  // error text gives as 1048576 bytes.
  std::string big = WriteFile(
      "big.pem", Pem("rsa.crt") + Pem("rsa.key") + std::string(kMaxCertificateFileSize, '\n'));
  // The directory and the FIFO both exist but are not regular files, and must be rejected with
  // that message.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    CertificateTLS cert;
    std::string error;
  };
  // Opening errors are reported as "open <path>", and kind and size errors as "read <path>".
  const Case cases[] = {
      {"missing file", disk(Path("missing.pem"), "", false),
       "open " + Path("missing.pem") + ": no such file or directory"},
      {"missing key file", disk(crt, Path("missing.key"), true),
       "open " + Path("missing.key") + ": no such file or directory"},
      {"directory", disk(*dir_, "", false), "read " + *dir_ + ": not a regular file"},
      {"fifo", disk(Path("fifo"), "", false), "read " + Path("fifo") + ": not a regular file"},
      {"over 1 MiB", disk(big, "", false), "read " + big + ": file larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto loaded = c.cert.ToLoadableCertificate();
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().Text().substr(0, c.error.size()), c.error)
        << c.name << ": " << loaded.error().Text();
  }
  // Exactly 1 MiB is still read.
  std::string edge = Pem("rsa.crt") + Pem("rsa.key");
  // Pads the file to exactly kMaxCertificateFileSize bytes, so the limit is inclusive. This
  // assumes the two PEM blocks are shorter than the limit.
  edge += std::string(kMaxCertificateFileSize - edge.size(), '\n');
  EXPECT_TRUE(disk(WriteFile("edge.pem", edge), "", false).ToLoadableCertificate().ok());
}

TEST_F(CertificateTest, QuorvexOperations) {
  struct Case {
    std::string name;
    CertificateTLS cert;
    std::string error;  // empty: valid
  };
  auto disk = [](const std::string& cert, const std::string& key, bool separate) {
    CertificateTLS c;
    c.LocationType = CertificateLocation::Disk;
    c.LocationDetails.Details = DiskDetails{cert, key, separate};
    return c;
  };
  // An ACME record that has not been obtained (Valid false) passes Validate without an AcmeID.
  CertificateTLS acme;
  acme.LocationType = CertificateLocation::DatabaseACME;
  DatabaseACMEDetails a;
  a.Certificate = Pem("rsa.crt") + Pem("rsa.key");
  acme.LocationDetails.Details = a;
  CertificateTLS acme_valid = acme;
  // Once Valid is true, the missing AcmeID (0) is rejected.
  std::get<DatabaseACMEDetails>(acme_valid.LocationDetails.Details).Valid = true;
  CertificateTLS acme_wrong;
  acme_wrong.LocationType = CertificateLocation::DatabaseACME;
  acme_wrong.LocationDetails.Details = DiskDetails{};
  CertificateTLS none;
  none.LocationType = CertificateLocation::Database;
  CertificateTLS type5;
  type5.LocationType = static_cast<CertificateLocation>(5);
  // The text form of the location type, as it appears inside Validate's messages.
  const std::string loc = String(CertificateLocation::Database);
  // Disk paths are only checked for form, so "/etc/c.pem" passes without the file existing. A path
  // containing a space is rejected as a key path.
  const Case cases[] = {
      {"good concatenated", Database(Pem("rsa.crt") + Pem("rsa.key"), "", false), ""},
      {"good separate", Database(Pem("leaf.crt") + Pem("ca.crt"), Pem("leaf.key"), true), ""},
      {"no details", none, "Type: " + loc + ", must have accompanied certificate details"},
      {"empty certificate", Database("", "", false),
       "type: " + loc + ", must have accompanied certificate"},
      {"separate without key", Database(Pem("rsa.crt"), "", true),
       "type: " + loc + " and separatePrivateKey: true, must have an accompanied private key"},
      {"key not expected", Database(Pem("rsa.crt"), Pem("rsa.key"), false),
       "type: " + loc + " and separatePrivateKey: false, must not have an accompanied private key"},
      {"not PEM", Database("text", "", false), "no PEM blocks in certificate"},
      {"no certificate block", Database(Pem("rsa.key"), "", false),
       "could not find any certificates block"},
      {"key not PEM", Database(Pem("rsa.crt"), "text", true), "no PEM blocks in private key"},
      {"no key", Database(Pem("rsa.crt"), Pem("ec.crt"), true), "could not find any private key"},
      {"two keys", Database(Pem("rsa.crt") + Pem("rsa.key") + Pem("ec.key"), "", false),
       "expecting exactly one private key"},
      {"mismatched key", Database(Pem("leaf.crt"), Pem("ec.key"), true),
       "tls: private key does not match public key"},
      {"disk", disk("/etc/c.pem", "", false), ""},
      {"disk relative", disk("etc/c.pem", "", false),
       "path: etc/c.pem is not a valid absolute path for certificate"},
      {"disk bad key path", disk("/c.pem", "/k y", true),
       "path: /k y is not a valid absolute path for private key"},
      {"disk key not expected", disk("/c.pem", "/k.pem", false),
       "private key path must not be set when private key is not expected"},
      {"ACME not obtained", acme, ""},
      {"ACME without account", acme_valid, "ACME ID must be set"},
      {"ACME with other details", acme_wrong,
       "wrong details type. Expected: " + String(CertificateLocation::DatabaseACME) +
           ", got: *ds.DiskDetails"},
      {"type 5", type5, "unexpected locationType: 5"},
  };
  // An empty expected text means Validate must succeed. Otherwise the whole error text must match,
  // unlike the prefix matching above.
  for (const auto& c : cases) {
    Status st = c.cert.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.error) << c.name;
    }
  }

  // Populate fills the names and validity from the leaf.
  CertificateTLS db = Database(Pem("leaf.crt") + Pem("ca.crt"), Pem("leaf.key"), true);
  ASSERT_TRUE(db.Populate().ok());
  EXPECT_EQ(db.CommonName, "leaf.example");
  EXPECT_FALSE(db.Serial.empty());
  ASSERT_TRUE(db.NotBefore.has_value() && db.NotAfter.has_value());
  // Two days, as the setup's -days 2, in the units Time::Sub returns: 2 × 86400 × 10^9 =
  // 172,800,000,000,000.
  EXPECT_EQ(db.NotAfter->Sub(*db.NotBefore), int64_t{2} * 86400 * 1000000000);
  // Shortly after setup, slightly under two days remain before NotAfter; whole days truncate that
  // to 1.
  EXPECT_EQ(db.RemainingDays(), 1);
  db.SAN = List<std::string>{"*.example.com", " Leaf.Example ", ""};
  // The common name comes first. " Leaf.Example " trims and lower-cases to a repeat of it and is
  // dropped, as is the empty entry, leaving one SAN.
  EXPECT_EQ(db.SNINames(), (std::vector<std::string>{"leaf.example", "*.example.com"}));
  EXPECT_TRUE(db.SupportHostname("a.example.com"));
  // The wildcard covers exactly one label: "a.example.com" matches, "a.b.example.com" does not.
  EXPECT_FALSE(db.SupportHostname("a.b.example.com"));
  Domain d1, d2;
  d1.FQDN = "x.example.com";
  d2.FQDN = "other.org";
  EXPECT_TRUE(db.SupportDomains(List<Domain>{d1}));
  EXPECT_FALSE(db.SupportDomains(List<Domain>{d1, d2}));
  // An empty domain list is supported.
  EXPECT_TRUE(db.SupportDomains(List<Domain>{}));

  // ACME: the renewal start at two thirds of the validity, the common name kept.
  acme_valid.CommonName = "kept";
  // The ACME path fills validity and renewal but leaves the preset common name untouched.
  ASSERT_TRUE(acme_valid.Populate().ok());
  EXPECT_EQ(acme_valid.CommonName, "kept");
  const auto& renewed = std::get<DatabaseACMEDetails>(acme_valid.LocationDetails.Details);
  ASSERT_TRUE(renewed.RenewStart.has_value());
  // Two thirds of two days: 4 × 86400 × 10^9 / 3 = 115,200,000,000,000, with no remainder.
  EXPECT_EQ(renewed.RenewStart->Sub(*acme_valid.NotBefore), int64_t{4} * 86400 * 1000000000 / 3);
  EXPECT_TRUE(*acme_valid.IsDeployable());
  EXPECT_FALSE(*acme.IsDeployable());
  // Details of the wrong kind under ACME make IsDeployable fail rather than return false.
  EXPECT_FALSE(acme_wrong.IsDeployable().ok());
  EXPECT_TRUE(*db.IsDeployable());

  // Materialize reads the files of a disk certificate into a database one.
  CertificateTLS on_disk = disk(WriteFile("m.crt", "CERT"), WriteFile("m.key", "KEY"), true);
  on_disk.Name = "m";
  auto m = on_disk.Materialize();
  ASSERT_TRUE(m.ok()) << m.error().Text();
  // The copy becomes a Database certificate; the separate flag carries over, and Name is kept.
  EXPECT_EQ(m->LocationType, CertificateLocation::Database);
  EXPECT_EQ(*m->GetDatabaseDetails(), (DatabaseDetails{"CERT", "KEY", true}));
  EXPECT_EQ(m->Name, "m");
  CertificateTLS gone = disk(Path("gone.crt"), "", false);
  ASSERT_FALSE(gone.ValidateMaterial().ok());
  // ValidateMaterial wraps the file error with "reading certificate <path>: ".
  EXPECT_EQ(gone.ValidateMaterial().error().Text(), "reading certificate " + Path("gone.crt") +
                                                        ": open " + Path("gone.crt") +
                                                        ": no such file or directory");
  EXPECT_EQ(Database("", "", false).ValidateMaterial().error().Text(), "certificate is empty");

  // The hash follows the defining members.
  CertificateTLS h1 = Database("C", "", false);
  // h2 is a copy, so changing its suites on the next line leaves h1's hash unchanged.
  CertificateTLS h2 = h1;
  EXPECT_EQ(h1.HashCode(), h2.HashCode());
  h2.CipherSuites = List<std::string>{"a", "b"};
  // The defining members are concatenated with no separators. The suites are joined by commas
  // ("a,b" directly after the leading "0"), then the location text, the certificate text and two
  // flag texts.
  EXPECT_EQ(h1.HashCode(), file::SHABuf("0" + loc + "falseCfalse"));
  EXPECT_EQ(h2.HashCode(), file::SHABuf("0a,b" + loc + "falseCfalse"));
}

TEST(CertificateRecordTest, DigestIsTheSHAOfTheJSONPair) {
  // sha256 of {"cpath":"a","pkpath":"b\n"}
  EXPECT_EQ(GenerateCertificateHash("a", "b\n"),
            file::SHABuf("{\"cpath\":\"a\",\"pkpath\":\"b\\n\"}"));
}

TEST(CertificateRecordTest, CipherSuitesAndVersions) {
  CertificateTLS c;
  // With no suites named, the result is absent, not empty.
  EXPECT_FALSE(c.GetCipherSuitesAsUint16().has_value());
  c.CipherSuites = List<std::string>{"TLS_AES_128_GCM_SHA256", "tls_aes_256_gcm_sha384",
                                     "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                                     "TLS_AES_128_GCM_SHA256", "TLS_RSA_WITH_RC4_128_SHA"};
  // The lower-case spelling matches nothing, so matching is case-sensitive. The repeated name
  // gives its number twice, and the RC4 suite is not among the accepted ones.
  EXPECT_EQ(*c.GetCipherSuitesAsUint16(), (std::vector<uint16_t>{0x1301, 0xCCA8, 0x1301}));
  c.CipherSuites = List<std::string>{"nothing", "TLS_ECDHE_RSA_WITH_RC4_128_SHA"};
  // When no name matches, the result is absent again, so the library's defaults apply.
  EXPECT_FALSE(c.GetCipherSuitesAsUint16().has_value());

  struct Case {
    std::string text;
    uint16_t version;
  };
  // Only the exact texts "TLSv1.1" and "TLSv1.2" map to their own numbers. "TLSv1.0", the empty
  // text and a lower-case spelling all fall to 0x0304.
  const Case cases[] = {{"TLSv1.1", 0x0302}, {"TLSv1.2", 0x0303}, {"TLSv1.3", 0x0304},
                        {"TLSv1.0", 0x0304}, {"", 0x0304},        {"tlsv1.2", 0x0304}};
  for (const auto& v : cases) {
    c.MinVersion = v.text;
    c.MaxVersion = v.text;
    EXPECT_EQ(c.GetMinVersionAsUint16(), v.version) << v.text;
    EXPECT_EQ(c.GetMaxVersionAsUint16(), v.version) << v.text;
  }
}

TEST(CertificateRecordTest, ReadingByLocationType) {
  const std::string disk_details =
      R"("locationDetails":{"details":{"certificatePath":"/c","privateKeyPath":"/k","separatePrivateKey":true}})";
  struct Case {
    std::string json;
    int kind;  // variant index: 0 none, 1 database, 2 disk, 3 ACME
  };
  // The kind is chosen by locationType, not by the shape of the details. Disk-shaped keys under
  // type 1 read as DatabaseDetails, with the unknown keys ignored. Null under type 3 gives empty
  // ACME details. Type 7 drops the details entirely. Upper-case key spellings are still
  // recognised.
  const Case cases[] = {
      {R"({"locationType":2,)" + disk_details + "}", 2},
      {R"({"locationType":1,)" + disk_details + "}", 1},
      {R"({"locationType":3,"locationDetails":null})", 3},
      {R"({"locationType":1,"locationDetails":{}})", 1},
      {R"({"locationType":0,"locationDetails":null})", 0},
      {R"({"locationType":7,)" + disk_details + "}", 0},
      {R"({"LOCATIONTYPE":2,"LocationDetails":{"Details":{"CertificatePath":"/c"}}})", 2},
  };
  for (const auto& c : cases) {
    CertificateTLS cert;
    Status st = FromJSON(c.json, cert);
    ASSERT_TRUE(st.ok()) << c.json << ": " << st.error().Text();
    EXPECT_EQ(cert.LocationDetails.Details.index(), static_cast<size_t>(c.kind)) << c.json;
  }
  CertificateTLS disk;
  ASSERT_TRUE(FromJSON(R"({"locationType":2,)" + disk_details + "}", disk).ok());
  auto d = disk.GetDiskDetails();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->CertificatePath, "/c");
  EXPECT_EQ(d->PrivateKeyPath, "/k");
  EXPECT_TRUE(d->SeparatePrivateKey);
  auto wrong = disk.GetDatabaseDetails();
  ASSERT_FALSE(wrong.ok());
  // The error names the record's actual type, Disk, in its text form.
  EXPECT_EQ(wrong.error().Text(), "wrong locationType: " + String(CertificateLocation::Disk));

  CertificateTLS db;
  ASSERT_TRUE(FromJSON(R"({"locationType":1,)" + disk_details + "}", db).ok());
  // Texts empty; the flag shares its key with the disk details.
  EXPECT_EQ(*db.GetDatabaseDetails(), (DatabaseDetails{"", "", true}));

  // Reading into a record with values: absent keys are cleared, the details are kept when
  // "locationDetails" is absent.
  CertificateTLS kept = disk;
  kept.Name = "old";
  kept.SHA = "abc";
  // Name and SHA are absent from the JSON, so they are reset. The details stay, because
  // "locationDetails" is absent and the type is still Disk.
  ASSERT_TRUE(FromJSON(R"({"locationType":2,"serial":"5"})", kept).ok());
  EXPECT_EQ(kept.Name, "");
  EXPECT_EQ(kept.SHA, "");
  EXPECT_EQ(kept.Serial, "5");
  EXPECT_EQ(kept.LocationDetails, disk.LocationDetails);

  // A null certificate reads like an empty object: members reset. Details that the new
  // location type does not call for are dropped, since no JSON could give them back.
  ASSERT_TRUE(FromJSON("null", kept).ok());
  EXPECT_EQ(kept.Serial, "");
  EXPECT_EQ(kept.LocationType, CertificateLocation{});
  EXPECT_FALSE(kept.HasDetails());
  Domain dom;
  dom.Certificate = disk;
  ASSERT_TRUE(FromJSON(R"({"id":3,"certificate":null})", dom).ok());
  EXPECT_EQ(dom.Certificate.LocationType, CertificateLocation{});
  EXPECT_FALSE(dom.Certificate.HasDetails());
  dom.Certificate = disk;
  // Type 1 calls for DatabaseDetails, so the existing DiskDetails cannot stay: they are dropped
  // rather than kept under the wrong kind.
  ASSERT_TRUE(FromJSON(R"({"id":3,"certificate":{"locationType":1}})", dom).ok());
  EXPECT_FALSE(dom.Certificate.HasDetails());

  struct Bad {
    std::string json;
  };
  // Each input has a value of the wrong JSON type where a member expects a string or an object,
  // and reading must fail.
  const Bad bad[] = {
      {R"({"locationType":2,"locationDetails":{"details":{"certificatePath":5}}})"},
      {R"({"locationType":2,"locationDetails":{"details":"x"}})"},
      {R"({"locationType":2,"locationDetails":7})"},
      {R"({"name":5})"},
  };
  for (const auto& b : bad) {
    CertificateTLS cert;
    EXPECT_FALSE(FromJSON(b.json, cert).ok()) << b.json;
  }
}

// What was read writes the same JSON and the same canonical bytes when read again, whatever
// the details and however often the certificate key stands in the document.
TEST(CertificateRecordTest, ReadingAndWritingIsAFixedPoint) {
  const std::string db =
      R"({"locationType":1,"locationDetails":{"details":{"certificate":"C","privateKey":"K"}}})";
  const std::string cases[] = {
      R"({"certificate":{"locationType":2,"serial":"5"}})",
      R"({"certificate":{"locationType":2,"locationDetails":{}}})",
      R"({"certificate":{"locationType":3,"locationDetails":null}})",
      R"({"certificate":{"locationType":0,"locationDetails":{"details":{"x":1}}}})",
      R"({"certificate":)" + db + "}",
      // A second key of another location type than the first's details.
      R"({"certificate":)" + db + R"(,"certificate":{"locationType":2}})",
      // A second key of the same type keeps the first's details.
      R"({"certificate":)" + db + R"(,"certificate":{"locationType":1,"name":"n"}})",
      R"({"certificate":)" + db + R"(,"certificate":null})",
  };
  // Each input is read, written, and read again. The two records, the two JSON texts and the two
  // byte encodings must all be equal, so no information is lost after the first reading.
  for (const std::string& json : cases) {
    Agent first;
    ASSERT_TRUE(FromJSON(json, first).ok()) << json;
    auto written = ToJSON(first);
    ASSERT_TRUE(written.ok());
    Agent second;
    ASSERT_TRUE(FromJSON(*written, second).ok()) << *written;
    EXPECT_EQ(second, first) << json;
    EXPECT_EQ(ToJSON(second).value(), *written) << json;
    EXPECT_EQ(ToBytes(second), ToBytes(first)) << json;
  }
  // Absent details leave the key out where {} would read back as empty details of the
  // location's kind; other location types write {}. Present details, even empty, are written.
  CertificateTLS none;
  // A type-0 record with no details writes "locationDetails":{}, which reads back as no details.
  EXPECT_NE(ToJSON(none).value().find(R"("locationType":0,"locationDetails":{})"),
            std::string::npos);
  none.LocationType = CertificateLocation::Disk;
  // Disk with no details leaves the key out, since {} would read back as empty DiskDetails.
  EXPECT_EQ(ToJSON(none).value().find("locationDetails"), std::string::npos);
  none.LocationDetails.Details = DiskDetails{};
  // Present details are written even when every member is empty.
  EXPECT_NE(ToJSON(none).value().find(R"("locationDetails":{"details":{"certificatePath":"")"),
            std::string::npos);
}

}  // namespace
}  // namespace helmix::ds
