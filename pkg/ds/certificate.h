// CertificateTLS: Quorvex's record of one TLS certificate (name, names covered, TLS versions and
// suites, where its material lives). It travels inside routing configurations (domains, the
// default certificate, agents and router records) and is loaded into key pairs at deployment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pkg/ds/enums.h"
#include "pkg/ds/record.h"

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
        F("LocationDetails", "locationDetails", &C::LocationDetails),
        F("Extended", "extended", &C::Extended, kOmitEmpty));
  }
};

}  // namespace helmix::ds
