// CertificateTLS: Quorvex's record of one TLS certificate (name, names covered, TLS versions and
// suites, where its material lives). It travels inside routing configurations (domains, the
// default certificate, agents and router records) and is loaded into key pairs at deployment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/ds/certload.h"
#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace helmix::ds {

// PEM texts inside the record.
struct DatabaseDetails {
  std::string Certificate;
  std::string PrivateKey;
  bool SeparatePrivateKey = false;
  bool operator==(const DatabaseDetails&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(
        F("Certificate", "certificate", &DatabaseDetails::Certificate),
        F("PrivateKey", "privateKey", &DatabaseDetails::PrivateKey),
        F("SeparatePrivateKey", "separatePrivateKey", &DatabaseDetails::SeparatePrivateKey));
  }
};

// File paths on the router's disk.
struct DiskDetails {
  std::string CertificatePath;
  std::string PrivateKeyPath;
  bool SeparatePrivateKey = false;
  bool operator==(const DiskDetails&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(
        F("CertificatePath", "certificatePath", &DiskDetails::CertificatePath),
        F("PrivateKeyPath", "privateKeyPath", &DiskDetails::PrivateKeyPath),
        F("SeparatePrivateKey", "separatePrivateKey", &DiskDetails::SeparatePrivateKey));
  }
};

// PEM texts obtained through ACME, with Quorvex's ACME bookkeeping.
struct DatabaseACMEDetails {
  std::string Certificate;
  std::string PrivateKey;
  bool SeparatePrivateKey = false;
  List<std::string> FQDNs;
  int64_t AcmeID = 0;
  std::optional<Time> RenewCheck;
  std::optional<Time> RenewStart;
  int64_t RetryCount = 0;
  bool Valid = false;
  AcmeState State{};
  std::string Error;
  bool HTTP = false;
  bool DNS = false;
  std::optional<Time> RenewedAt;
  std::optional<Time> UpdatedAt;
  int64_t MaxRetries = 0;
  bool operator==(const DatabaseACMEDetails&) const = default;
  static constexpr auto Fields() {
    using D = DatabaseACMEDetails;
    return std::make_tuple(
        F("Certificate", "certificate", &D::Certificate),
        F("PrivateKey", "privateKey", &D::PrivateKey),
        F("SeparatePrivateKey", "separatePrivateKey", &D::SeparatePrivateKey),
        F("FQDNs", "fqdns", &D::FQDNs), F("AcmeID", "acmeId", &D::AcmeID),
        F("RenewCheck", "renewCheck", &D::RenewCheck),
        F("RenewStart", "renewStart", &D::RenewStart),
        F("RetryCount", "retryCount", &D::RetryCount), F("Valid", "valid", &D::Valid),
        F("State", "state", &D::State), F("Error", "error", &D::Error),
        F("HTTP", "httpChallenge", &D::HTTP), F("DNS", "dnsChallenge", &D::DNS),
        F("RenewedAt", "renewed_at", &D::RenewedAt), F("UpdatedAt", "updated_at", &D::UpdatedAt),
        F("MaxRetries", "maxRetries", &D::MaxRetries));
  }
};

// Absent, or the details record of the certificate's location type.
struct CertificateLocationDetails {
  std::variant<std::monostate, DatabaseDetails, DiskDetails, DatabaseACMEDetails> Details;
  bool operator==(const CertificateLocationDetails&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(
        F("Details", "details", &CertificateLocationDetails::Details, kOmitEmpty));
  }
};

struct ExtendedInformation;  // pkg/ds/records.h: it lists agents, routers and domains
struct Domain;               // pkg/ds/records.h

struct CertificateTLS {
  int64_t ID = 0;
  std::string Name;
  std::string Serial;
  std::string CommonName;
  List<std::string> SAN;
  List<std::string> CipherSuites;
  std::string MinVersion;
  std::string MaxVersion;
  std::string SHA;
  bool LoadAllSANs = false;
  std::optional<Time> NotBefore;
  std::optional<Time> NotAfter;
  List<std::string> UpstreamValidations;
  CertificateLocation LocationType{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  CertificateLocationDetails LocationDetails;
  Box<ExtendedInformation> Extended;

  bool operator==(const CertificateTLS&) const = default;

  // The record's own JSON reading: every member but the details is read afresh (absent keys
  // give zero values; null reads as an empty object); the details are read by the location
  // type, as DatabaseDetails (1), DiskDetails (2) or DatabaseACMEDetails (3), and an absent
  // "locationDetails" or another location type leaves them as they were, unless they are not
  // of the kind the new location type calls for: those are dropped, so that what was read
  // writes and reads back the same.
  static Status ReadJSONCustom(simdjson::dom::element v, CertificateTLS& out);

  // Details of the location type, or "wrong locationType: %s", "... details not set",
  // "LocationDetails does not match LocationType: %s".
  Result<DatabaseDetails> GetDatabaseDetails() const;
  Result<DiskDetails> GetDiskDetails() const;
  Result<DatabaseACMEDetails> GetDatabaseACMEDetails() const;
  bool HasDetails() const;
  // Absent details of a location type that has a details record leave "locationDetails" out
  // on writing: written as {}, they would read back as empty details of that kind. Other
  // location types write {}, which reads back as no details.
  static bool DetailsLeftOut(const CertificateTLS& c);

  // The key pair of the certificate's material and the digest of that material: PEM texts of
  // the record (Database, ACME-DB) or files on disk (Disk); "Could not parse certificate" for
  // other location types.
  Result<LoadableCertificate> ToLoadableCertificate() const;

  // The numbers of the named suites that are among the 13 secure ones, in the record's order;
  // absent when none is named or none matches (the library's defaults apply).
  std::optional<std::vector<uint16_t>> GetCipherSuitesAsUint16() const;
  // "TLSv1.1" 0x0302, "TLSv1.2" 0x0303, anything else 0x0304 (TLS 1.3).
  uint16_t GetMinVersionAsUint16() const;
  uint16_t GetMaxVersionAsUint16() const;

  // Operations of Quorvex (the router never calls them).
  // The record's consistency by location type (details kind, PEM material, key, expiry, names).
  Status Validate() const;
  // Fills validity, common name, serial and SAN from the certificate material (Database,
  // ACME-DB when valid, with RenewStart at two thirds of the validity when unset).
  Status Populate();
  // True for every location but ACME-DB, which is deployable once obtained.
  Result<bool> IsDeployable() const;
  // Whole days between now and NotAfter, counted positive either way; 0 without NotAfter.
  int64_t RemainingDays() const;
  // Every domain's name matches one SAN entry (an empty list is supported).
  bool SupportDomains(const List<Domain>& domains) const;
  bool SupportHostname(std::string_view name) const;
  // The common name and the SAN entries, trimmed and lower-cased, without empty ones and repeats.
  std::vector<std::string> SNINames() const;
  // The certificate material (reading the files of a disk certificate) must be present.
  Status ValidateMaterial() const;
  // A copy turned into a Database certificate holding the material, without Extended.
  Result<CertificateTLS> Materialize() const;
  // SHA-256 (lower-case hex) of the members that define the certificate.
  std::string HashCode() const;

  static constexpr auto Fields() {
    using C = CertificateTLS;
    return std::make_tuple(
        F("ID", "id", &C::ID), F("Name", "name", &C::Name), F("Serial", "serial", &C::Serial),
        F("CommonName", "commonName", &C::CommonName), F("SAN", "san", &C::SAN),
        F("CipherSuites", "cipherSuites", &C::CipherSuites),
        F("MinVersion", "minVersion", &C::MinVersion),
        F("MaxVersion", "maxVersion", &C::MaxVersion), F("SHA", "sha", &C::SHA, kOmitEmpty),
        F("LoadAllSANs", "loadAllSans", &C::LoadAllSANs),
        F("NotBefore", "notBefore", &C::NotBefore), F("NotAfter", "notAfter", &C::NotAfter),
        F("UpstreamValidations", "upstreamValidations", &C::UpstreamValidations),
        F("LocationType", "locationType", &C::LocationType),
        F("CreatedAt", "createdAt", &C::CreatedAt, kOmitEmpty),
        F("UpdatedAt", "updatedAt", &C::UpdatedAt, kOmitEmpty),
        F("LocationDetails", "locationDetails", &C::LocationDetails)
            .OmittedWhen(&C::DetailsLeftOut),
        F("Extended", "extended", &C::Extended, kOmitEmpty));
  }
};

// The first certificate block of a PEM text, parsed: "no PEM blocks in certificate", "could not
// find any public keys" (no certificate block) or the parser's error.
Result<std::shared_ptr<X509>> GetX509(std::string_view pem);

// The TLS protocol version of a version text, as GetMinVersionAsUint16 maps it.
uint16_t GetVersionAsUint16(std::string_view version);

}  // namespace helmix::ds
