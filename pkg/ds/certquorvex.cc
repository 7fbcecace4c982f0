// The certificate operations that Quorvex uses: validation, filling from the material,
// deployability, names, material and the record's hash.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "pkg/ds/certificate.h"
#include "pkg/ds/records.h"
#include "pkg/file/file.h"
#include "pkg/helpers/patterns.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {
namespace {

// A missing time, or one ASN1_TIME_to_tm cannot convert, gives a default Time; timegm reads the
// broken-down time as UTC.
Time AsTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return Time();
  }
  return Time::FromUnix(timegm(&tm), 0);
}

// The serial number in decimal through a BIGNUM, or "<nil>" when it cannot be converted.
std::string Serial(X509* x) {
  const ASN1_INTEGER* s = X509_get0_serialNumber(x);
  BIGNUM* bn = s != nullptr ? ASN1_INTEGER_to_BN(s, nullptr) : nullptr;
  if (bn == nullptr) {
    return "<nil>";
  }
  char* dec = BN_bn2dec(bn);
  std::string out = dec != nullptr ? dec : "<nil>";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

// The subject's common name (the last one, when there are several).
std::string CommonNameOf(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  std::string cn;
  // Index -1 starts the search at the first entry; each common name found overwrites the previous
  // one, so the last is kept.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    const ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)),
              static_cast<size_t>(ASN1_STRING_length(d)));
  }
  return cn;
}

// Only dNSName entries of the subject alternative name extension are returned, in order; other
// entry kinds are ignored, and a certificate without the extension gives an empty list.
List<std::string> DNSNames(X509* x) {
  List<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) {
    return out;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const ASN1_STRING* d = g->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)),
                       static_cast<size_t>(ASN1_STRING_length(d)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Certificate and key texts; with separate false, the key is expected among the certificate text's
// blocks and key stays empty.
struct Material {
  std::string certificate;
  std::string key;
  bool separate = false;
};

// The PEM, key-pair and expiry checks shared by the database and ACME-DB details.
Status CheckPEMMaterial(const Material& m, bool sni_check) {
  std::vector<PEMBlock> blocks = GetPEMBlocks(m.certificate);
  if (blocks.empty()) {
    return Error("no PEM blocks in certificate");
  }
  const PEMBlock* first_cert = nullptr;
  for (const PEMBlock& b : blocks) {
    if (b.type.find("CERTIFICATE") != std::string::npos) {
      first_cert = &b;
      break;
    }
  }
  if (first_cert == nullptr) {
    return Error("could not find any certificates block");
  }
  // Without a separate key, the key is searched for among the certificate text's own blocks.
  std::vector<PEMBlock> key_blocks = blocks;
  if (m.separate) {
    key_blocks = GetPEMBlocks(m.key);
    if (key_blocks.empty()) {
      return Error("no PEM blocks in private key");
    }
  }
  int keys = 0;
  // Any type containing PRIVATE KEY counts, so an RSA key next to a PKCS#8 key gives 2 and is
  // refused.
  for (const PEMBlock& b : key_blocks) {
    if (b.type.find("PRIVATE KEY") != std::string::npos) {
      ++keys;
    }
  }
  if (keys == 0) {
    return Error("could not find any private key");
  }
  if (keys > 1) {
    return Error("expecting exactly one private key");
  }
  // The leaf is the first block whose type contains CERTIFICATE; its expiry and names are checked
  // below.
  auto leaf = GetX509(m.certificate);
  if (!leaf.ok()) {
    return leaf.error();
  }
  // The key pair of the first certificate block and the key.
  auto pair = X509KeyPair(m.certificate, m.separate ? m.key : m.certificate);
  if (!pair.ok()) {
    return pair.error();
  }
  Time not_after = AsTime(X509_get0_notAfter(leaf->get()));
  if (not_after.Before(Time::Now())) {
    return Errorf("certificate is invalid, expired: %v", not_after);
  }
  // Only callers passing sni_check require every DNS name to pass IsSafeSNI; the first failing
  // name is quoted in the error.
  if (sni_check) {
    for (const std::string& name : DNSNames(leaf->get())) {
      if (!IsSafeSNI(name)) {
        return Errorf(
            "certificate contains a subject alternative name that is not a usable hostname: %q",
            name);
      }
    }
  }
  return OkStatus();
}

// The presence checks of certificate, flag and key.
Status CheckPresence(const Material& m, std::string_view loc) {
  // A key must be present exactly when separate is set: separate false with a non-empty key is
  // refused as well as separate true without one.
  if (m.certificate.empty()) {
    return Errorf("type: %s, must have accompanied certificate", loc);
  }
  if (m.separate && m.key.empty()) {
    return Errorf("type: %s and separatePrivateKey: %t, must have an accompanied private key", loc,
                  m.separate);
  }
  if (!m.separate && !m.key.empty()) {
    return Errorf("type: %s and separatePrivateKey: %t, must not have an accompanied private key",
                  loc, m.separate);
  }
  return OkStatus();
}

bool IsAbsolutePath(const std::string& p) {
  // The leading-slash test returns before the regex runs for relative paths.
  return !p.empty() && p[0] == '/' && re2::RE2::FullMatch(p, GetPatterns().AbsPath);
}

std::string_view DetailsTypeName(const CertificateLocationDetails& d) {
  // Maps the details variant's index to a type name for error text; index 0 and any unlisted index
  // give "<nil>".
  switch (d.Details.index()) {
    case 1:
      return "*ds.DatabaseDetails";
    case 2:
      return "*ds.DiskDetails";
    case 3:
      return "*ds.DatabaseACMEDetails";
    default:
      return "<nil>";
  }
}

Result<Material> ReadMaterial(const CertificateTLS& c) {
  switch (c.LocationType) {
    case CertificateLocation::Database: {
      auto d = c.GetDatabaseDetails();
      if (!d.ok()) {
        return d.error();
      }
      return Material{d->Certificate, d->PrivateKey, d->SeparatePrivateKey};
    }
    case CertificateLocation::DatabaseACME: {
      auto d = c.GetDatabaseACMEDetails();
      if (!d.ok()) {
        return d.error();
      }
      return Material{d->Certificate, d->PrivateKey, d->SeparatePrivateKey};
    }
    case CertificateLocation::Disk: {
      auto d = c.GetDiskDetails();
      if (!d.ok()) {
        return d.error();
      }
      Material m;
      m.separate = d->SeparatePrivateKey;
      // Disk files are read on every call; the key file is read only when separate is set, and
      // read errors name the failing path.
      auto cert = ReadCertificateFile(d->CertificatePath);
      if (!cert.ok()) {
        return Errorf("reading certificate %s: %w", d->CertificatePath, cert.error());
      }
      m.certificate = std::move(*cert);
      if (m.separate) {
        auto key = ReadCertificateFile(d->PrivateKeyPath);
        if (!key.ok()) {
          return Errorf("reading private key %s: %w", d->PrivateKeyPath, key.error());
        }
        m.key = std::move(*key);
      }
      return m;
    }
  }
  // Reached for a LocationType outside the three handled values.
  return Errorf("unknown certificate location type: %s", String(c.LocationType));
}

// The material, which must hold a certificate and, with the separate-key flag, a key.
Result<Material> PresentMaterial(const CertificateTLS& c) {
  auto m = ReadMaterial(c);
  if (!m.ok()) {
    return m.error();
  }
  // Applied after reading for all three location types, so empty stored texts and empty file
  // contents fail alike.
  if (m->certificate.empty()) {
    return Error("certificate is empty");
  }
  if (m->separate && m->key.empty()) {
    return Error("private key is empty");
  }
  return m;
}

}  // namespace

Result<std::shared_ptr<X509>> GetX509(std::string_view pem) {
  std::vector<PEMBlock> blocks = GetPEMBlocks(pem);
  if (blocks.empty()) {
    return Error("no PEM blocks in certificate");
  }
  // Only the first block whose type contains CERTIFICATE is parsed; when it fails, later
  // certificate blocks are not tried.
  for (const PEMBlock& b : blocks) {
    if (b.type.find("CERTIFICATE") == std::string::npos) {
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(b.bytes.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(b.bytes.size()));
    if (x == nullptr) {
      return Error("x509: malformed certificate");
    }
    return std::shared_ptr<X509>(x, X509_free);
  }
  // Reached when the text has PEM blocks but none with a certificate type.
  return Error("could not find any public keys");
}

// Each location type is checked against its own details variant: database material gets presence,
// PEM, key-pair, expiry and SNI checks, disk details only path checks without reading the files,
// and ACME details checks only once marked Valid.
Status CertificateTLS::Validate() const {
  const std::string loc = String(LocationType);
  switch (LocationType) {
    case CertificateLocation::Database: {
      if (!HasDetails()) {
        return Errorf("Type: %s, must have accompanied certificate details", loc);
      }
      const auto* d = std::get_if<DatabaseDetails>(&LocationDetails.Details);
      if (d == nullptr) {
        return Errorf("details not of expected(%s) type", loc);
      }
      Material m{d->Certificate, d->PrivateKey, d->SeparatePrivateKey};
      if (Status st = CheckPresence(m, loc); !st.ok()) {
        return st;
      }
      return CheckPEMMaterial(m, true);
    }
    case CertificateLocation::Disk: {
      if (!HasDetails()) {
        return Errorf("Type: %s, must have accompanied certificate details", loc);
      }
      const auto* d = std::get_if<DiskDetails>(&LocationDetails.Details);
      if (d == nullptr) {
        return Errorf("details not of expected(%s) type", loc);
      }
      if (!IsAbsolutePath(d->CertificatePath)) {
        return Errorf("path: %s is not a valid absolute path for certificate", d->CertificatePath);
      }
      if (d->SeparatePrivateKey && !IsAbsolutePath(d->PrivateKeyPath)) {
        return Errorf("path: %s is not a valid absolute path for private key", d->PrivateKeyPath);
      }
      if (!d->SeparatePrivateKey && !d->PrivateKeyPath.empty()) {
        return Error("private key path must not be set when private key is not expected");
      }
      return OkStatus();
    }
    case CertificateLocation::DatabaseACME: {
      if (!HasDetails()) {
        return Errorf("Type: %s, must have accompanied certificate details", loc);
      }
      const auto* d = std::get_if<DatabaseACMEDetails>(&LocationDetails.Details);
      if (d == nullptr) {
        return Errorf("wrong details type. Expected: %s, got: %s", loc,
                      DetailsTypeName(LocationDetails));
      }
      // ACME details not marked Valid pass with no further checks; Populate and IsDeployable treat
      // them the same way.
      if (!d->Valid) {
        return OkStatus();
      }
      Material m{d->Certificate, d->PrivateKey, d->SeparatePrivateKey};
      if (Status st = CheckPresence(m, "ACME-DB"); !st.ok()) {
        return st;
      }
      if (d->AcmeID == 0) {
        return Error("ACME ID must be set");
      }
      // Only the first FQDN has to be non-empty.
      if (d->FQDNs.empty() || d->FQDNs.front().empty()) {
        return Error("at least one fqdn must be set");
      }
      // ACME material is checked like database material but without the SNI check on its DNS
      // names.
      return CheckPEMMaterial(m, false);
    }
  }
  return Errorf("unexpected locationType: %d", static_cast<int64_t>(LocationType));
}

Status CertificateTLS::Populate() {
  // Copies validity, serial and DNS names from the leaf; keep_cn keeps a CommonName that is
  // already set, otherwise the subject's replaces it.
  auto fill = [this](X509* x, bool keep_cn) {
    NotBefore = AsTime(X509_get0_notBefore(x));
    NotAfter = AsTime(X509_get0_notAfter(x));
    if (!keep_cn || CommonName.empty()) {
      CommonName = CommonNameOf(x);
    }
    Serial = ds::Serial(x);
    SAN = DNSNames(x);
  };
  switch (LocationType) {
    case CertificateLocation::Database: {
      auto d = GetDatabaseDetails();
      if (!d.ok()) {
        return d.error();
      }
      auto x = GetX509(d->Certificate);
      if (!x.ok()) {
        return x.error();
      }
      fill(x->get(), false);
      return OkStatus();
    }
    case CertificateLocation::DatabaseACME: {
      auto d = GetDatabaseACMEDetails();
      if (!d.ok()) {
        return d.error();
      }
      if (!d->Valid) {
        return OkStatus();
      }
      auto x = GetX509(d->Certificate);
      if (!x.ok()) {
        return x.error();
      }
      fill(x->get(), true);
      // An unset or zero RenewStart is placed two thirds into the validity: a 90-day certificate
      // gets a renew start 60 days after NotBefore.
      if (!d->RenewStart.has_value() || d->RenewStart->IsZero()) {
        int64_t span = NotAfter->Sub(*NotBefore);
        d->RenewStart = NotBefore->Add(span * 2 / 3);
        // The updated details are stored back into the variant so the record keeps the computed
        // start.
        LocationDetails.Details = *d;
      }
      return OkStatus();
    }
    // Disk certificates are left unchanged.
    default:
      return OkStatus();
  }
}

Result<bool> CertificateTLS::IsDeployable() const {
  // Only ACME certificates can be held back; they deploy once Valid.
  if (LocationType != CertificateLocation::DatabaseACME) {
    return true;
  }
  auto d = GetDatabaseACMEDetails();
  if (!d.ok()) {
    return d.error();
  }
  return d->Valid;
}

int64_t CertificateTLS::RemainingDays() const {
  if (!NotAfter.has_value() || NotAfter->IsZero()) {
    return 0;
  }
  // Nanoseconds become whole hours, then whole days, each truncated toward zero: 50 hours left
  // gives 2, and a certificate expired 36 hours ago gives -1, returned as 1 by llabs.
  int64_t ns = NotAfter->Sub(Time::Now());
  int64_t hours = ns / 3600000000000LL;
  return std::llabs(hours / 24);
}

bool CertificateTLS::SupportHostname(std::string_view name) const {
  // Only SAN entries are matched; CommonName is not consulted.
  for (const std::string& san : SAN) {
    if (ValidFQDNMatch(san, name)) {
      return true;
    }
  }
  return false;
}

bool CertificateTLS::SupportDomains(const List<Domain>& domains) const {
  // Every domain must be supported; an empty list gives true.
  for (const Domain& d : domains) {
    if (!SupportHostname(d.FQDN)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> CertificateTLS::SNINames() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Names are trimmed and lower-cased before deduplication, so CN " Example.COM" and SAN
  // "example.com" give one entry; empty names are dropped and CommonName comes first.
  auto add = [&](std::string_view n) {
    std::string name = ToLowerASCII(TrimSpace(n));
    if (!name.empty() && seen.insert(name).second) {
      out.push_back(std::move(name));
    }
  };
  add(CommonName);
  for (const std::string& san : SAN) {
    add(san);
  }
  return out;
}

// Reads the material, disk files included, and checks only that it is present, without parsing any
// PEM.
Status CertificateTLS::ValidateMaterial() const {
  auto m = PresentMaterial(*this);
  if (!m.ok()) {
    return m.error();
  }
  return OkStatus();
}

Result<CertificateTLS> CertificateTLS::Materialize() const {
  auto m = PresentMaterial(*this);
  if (!m.ok()) {
    return m.error();
  }
  // The copy carries the read texts inline as database details, so it no longer refers to disk
  // paths; Extended is cleared on it.
  CertificateTLS c = *this;
  c.LocationType = CertificateLocation::Database;
  c.LocationDetails.Details = DatabaseDetails{m->certificate, m->key, m->separate};
  c.Extended.reset();
  return c;
}

std::string CertificateTLS::HashCode() const {
  // Fields are concatenated without separators, except commas between cipher suites, and the whole
  // string is hashed.
  std::string s = std::to_string(ID);
  s += Name;
  s += MinVersion;
  s += MaxVersion;
  for (size_t i = 0; i < CipherSuites.size(); ++i) {
    if (i != 0) {
      s += ',';
    }
    s += CipherSuites[i];
  }
  s += String(LocationType);
  s += LoadAllSANs ? "true" : "false";
  auto flag = [](bool b) { return b ? "true" : "false"; };
  switch (LocationType) {
    case CertificateLocation::Database: {
      // Details that cannot be read are hashed as empty defaults instead of failing.
      DatabaseDetails d = GetDatabaseDetails().value_or(DatabaseDetails{});
      // Database hashing covers the certificate text and the flag but not the private key; disk
      // hashing covers the paths, not the file contents.
      s += d.Certificate;
      s += flag(d.SeparatePrivateKey);
      break;
    }
    case CertificateLocation::Disk: {
      DiskDetails d = GetDiskDetails().value_or(DiskDetails{});
      s += d.CertificatePath;
      s += d.PrivateKeyPath;
      s += flag(d.SeparatePrivateKey);
      break;
    }
    case CertificateLocation::DatabaseACME: {
      DatabaseACMEDetails d = GetDatabaseACMEDetails().value_or(DatabaseACMEDetails{});
      // ACME hashing covers the certificate, every FQDN and the ACME ID, but not the key or the
      // Valid flag.
      s += d.Certificate;
      for (const std::string& f : d.FQDNs) {
        s += f;
      }
      s += std::to_string(d.AcmeID);
      break;
    }
  }
  return file::SHABuf(s);
}

}  // namespace helmix::ds
