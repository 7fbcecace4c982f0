/*
 * Reads a TLS certificate record from JSON while keeping its location details in line with its
 * location type, gives typed access to those details, converts cipher suite names and version
 * texts to numeric codes, and builds a loadable key pair with its hash. ReadJSONCustom first reads
 * every other member afresh, keeps the old details only when their kind still fits the new type,
 * and then reads any "locationDetails" member by that type. The detail accessors check the type,
 * the presence and the kind of the details in that order, and ToLoadableCertificate goes through
 * them before it reads PEM texts held in the record or files it names.
 */
#include "pkg/ds/certificate.h"

#include <array>
#include <utility>

#include "pkg/ds/codec.h"
#include "pkg/ds/records.h"
#include "pkg/helpers/strings.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {
namespace {

// The member for `name`: the exact key first, else a key equal ignoring case.
bool FindMember(simdjson::dom::object obj, std::string_view name, simdjson::dom::element& out) {
  // `found` remembers a case-insensitive match, but the loop keeps going in case an exact key
  // comes later; keys LOCATIONDETAILS then locationDetails give the second value.
  bool found = false;
  for (simdjson::dom::key_value_pair kv : obj) {
    if (kv.key == name) {
      out = kv.value;
      return true;
    }
    if (!found && EqualFoldASCII(kv.key, name)) {
      out = kv.value;
      found = true;
    }
  }
  return found;
}

template <typename D>
Status ReadDetails(simdjson::dom::element details, bool present, CertificateLocationDetails& out) {
  // Absent details still store an empty D, so the kind held follows the location type.
  D d{};
  if (present) {
    // On a read error `out` keeps its previous details; only a successful read or absent details
    // replace them.
    if (Status st = codec::ReadValue(details, d, "details"); !st.ok()) {
      return st;
    }
  }
  out.Details = std::move(d);
  return OkStatus();
}

// Whether held details are of the kind a location type calls for (absent details always are).
bool KindMatches(const CertificateLocationDetails& d, CertificateLocation type) {
  // Relies on the alternative order of Details: empty first, then database, disk, and ACME details
  // last.
  switch (d.Details.index()) {
    case 0:
      return true;
    case 1:
      return type == CertificateLocation::Database;
    case 2:
      return type == CertificateLocation::Disk;
    default:
      return type == CertificateLocation::DatabaseACME;
  }
}

struct Suite {
  std::string_view name;
  uint16_t number;
};

// Cipher suite names with their numeric codes; GetCipherSuitesAsUint16 ignores any name outside
// this table.
constexpr std::array<Suite, 13> kSecureSuites = {{
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xCCA9},
}};

template <typename D>
Result<D> DetailsOf(const CertificateTLS& c, CertificateLocation want, const char* not_set) {
  // The checks run in order: wrong type, then no details, then details of another kind.
  if (c.LocationType != want) {
    return Errorf("wrong locationType: %s", String(c.LocationType));
  }
  if (!c.HasDetails()) {
    return Error(not_set);
  }
  if (const D* d = std::get_if<D>(&c.LocationDetails.Details)) {
    return *d;
  }
  return Errorf("LocationDetails does not match LocationType: %s", String(c.LocationType));
}

// Builds the key pair of PEM texts held in the record (database and ACME locations).
template <typename D>
Result<LoadableCertificate> LoadHeld(const Result<D>& details) {
  if (!details.ok()) {
    return details.error();
  }
  const D& d = *details;
  // With SeparatePrivateKey the key comes from its own member; otherwise Certificate must hold
  // both in one PEM text.
  Result<KeyPair> pair = d.SeparatePrivateKey ? X509KeyPair(d.Certificate, d.PrivateKey)
                                              : LoadFromConcatenatedPEM(d.Certificate);
  if (!pair.ok()) {
    return pair.error();
  }
  // The hash takes the PrivateKey member in both branches.
  return LoadableCertificate{std::move(*pair),
                             GenerateCertificateHash(d.Certificate, d.PrivateKey)};
}

}  // namespace

Status CertificateTLS::ReadJSONCustom(simdjson::dom::element v, CertificateTLS& out) {
  // Every member but the details is read afresh: absent keys give zero values.
  CertificateTLS fresh;
  if (!v.is_null()) {
    if (Status st = codec::ReadRecordFields(v, fresh, ""); !st.ok()) {
      return st;
    }
  }
  // The old details are moved out before `out` is overwritten, so they can survive a read that has
  // no locationDetails.
  CertificateLocationDetails kept = std::move(out.LocationDetails);
  out = std::move(fresh);
  // Kept only if they fit the new type; held disk details are dropped when the type read is
  // Database, leaving empty details until the member below fills them.
  if (KindMatches(kept, out.LocationType)) {
    out.LocationDetails = std::move(kept);
  }
  if (v.is_null()) {
    return OkStatus();
  }

  simdjson::dom::element location;
  if (!FindMember(v.get_object().value_unsafe(), "locationDetails", location)) {
    return OkStatus();  // absent: the details stay as they were
  }
  // A null "locationDetails", or one without "details", gives empty details of the location's
  // kind; the generic reading above has already refused values that are not objects.
  simdjson::dom::element details;
  bool present = false;
  if (location.is_object()) {
    // A present but null details member counts as absent.
    present =
        FindMember(location.get_object().value_unsafe(), "details", details) && !details.is_null();
  }
  switch (out.LocationType) {
    case CertificateLocation::Database:
      return ReadDetails<DatabaseDetails>(details, present, out.LocationDetails);
    case CertificateLocation::Disk:
      return ReadDetails<DiskDetails>(details, present, out.LocationDetails);
    case CertificateLocation::DatabaseACME:
      return ReadDetails<DatabaseACMEDetails>(details, present, out.LocationDetails);
    default:
      return OkStatus();  // other types leave the details as they were
  }
}

bool CertificateTLS::HasDetails() const {
  // An empty variant means no details.
  return !std::holds_alternative<std::monostate>(LocationDetails.Details);
}

// True only for a detail-carrying type whose details are empty; other types never count as leaving
// them out.
bool CertificateTLS::DetailsLeftOut(const CertificateTLS& c) {
  switch (c.LocationType) {
    case CertificateLocation::Database:
    case CertificateLocation::Disk:
    case CertificateLocation::DatabaseACME:
      return !c.HasDetails();
    default:
      return false;
  }
}

Result<DatabaseDetails> CertificateTLS::GetDatabaseDetails() const {
  return DetailsOf<DatabaseDetails>(*this, CertificateLocation::Database,
                                    "database details not set");
}

Result<DiskDetails> CertificateTLS::GetDiskDetails() const {
  return DetailsOf<DiskDetails>(*this, CertificateLocation::Disk, "disk details not set");
}

Result<DatabaseACMEDetails> CertificateTLS::GetDatabaseACMEDetails() const {
  return DetailsOf<DatabaseACMEDetails>(*this, CertificateLocation::DatabaseACME,
                                        "ACME details not set");
}

std::optional<std::vector<uint16_t>> CertificateTLS::GetCipherSuitesAsUint16() const {
  std::vector<uint16_t> out;
  // The order and duplicates of CipherSuites carry over; TLS_AES_128_GCM_SHA256 followed by an
  // unknown name gives {0x1301}.
  for (const std::string& name : CipherSuites) {
    for (const Suite& s : kSecureSuites) {
      if (s.name == name) {
        out.push_back(s.number);
        break;
      }
    }
  }
  // No known names, an empty list included, give nullopt rather than an empty vector.
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

// TLSv1.1 and TLSv1.2 get their own codes; any other text, empty or misspelled included, gives
// 0x0304.
uint16_t GetVersionAsUint16(std::string_view version) {
  if (version == "TLSv1.1") {
    return 0x0302;
  }
  if (version == "TLSv1.2") {
    return 0x0303;
  }
  return 0x0304;
}

uint16_t CertificateTLS::GetMinVersionAsUint16() const { return GetVersionAsUint16(MinVersion); }

uint16_t CertificateTLS::GetMaxVersionAsUint16() const { return GetVersionAsUint16(MaxVersion); }

Result<LoadableCertificate> CertificateTLS::ToLoadableCertificate() const {
  switch (LocationType) {
    case CertificateLocation::Database:
      return LoadHeld(GetDatabaseDetails());
    case CertificateLocation::DatabaseACME:
      return LoadHeld(GetDatabaseACMEDetails());
    case CertificateLocation::Disk: {
      auto d = GetDiskDetails();
      if (!d.ok()) {
        return d.error();
      }
      // Disk details hold paths, so the files are read at load time and any error from reading
      // comes back unchanged.
      auto cert = ReadCertificateFile(d->CertificatePath);
      if (!cert.ok()) {
        return cert.error();
      }
      if (d->SeparatePrivateKey) {
        auto key = ReadCertificateFile(d->PrivateKeyPath);
        if (!key.ok()) {
          return key.error();
        }
        auto pair = X509KeyPair(*cert, *key);
        if (!pair.ok()) {
          return pair.error();
        }
        return LoadableCertificate{std::move(*pair), GenerateCertificateHash(*cert, *key)};
      }
      auto pair = LoadFromConcatenatedPEM(*cert);
      if (!pair.ok()) {
        return pair.error();
      }
      // Concatenated PEM has no separate key text, so the hash is taken with an empty key.
      return LoadableCertificate{std::move(*pair), GenerateCertificateHash(*cert, "")};
    }
  }
  // Reached for any location type without a case above.
  return Error("Could not parse certificate");
}

}  // namespace helmix::ds
