// Domains with their certificates, and the extended information of a certificate (the
// agents, routers and domains linked to it). The JSON operations of the certificate records
// are declared here, since a certificate holds that information.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pkg/ds/agent.h"
#include "pkg/ds/certificate.h"
#include "pkg/ds/record.h"
#include "pkg/ds/router_record.h"

namespace helmix::ds {

struct Domain {
  int64_t ID = 0;
  std::string FQDN;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  CertificateTLS Certificate;
  // "*." followed by a valid multi-label name without a further "*".
  bool IsWildcard() const;
  bool operator==(const Domain&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(F("ID", "id", &Domain::ID), F("FQDN", "fqdn", &Domain::FQDN, kOmitEmpty),
                           F("CreatedAt", "createdAt", &Domain::CreatedAt, kOmitEmpty),
                           F("UpdatedAt", "updatedAt", &Domain::UpdatedAt, kOmitEmpty),
                           F("Certificate", "certificate", &Domain::Certificate));
  }
};

// Quorvex's cross references of a certificate; carried, never read by the router.
struct ExtendedInformation {
  List<Agent> LinkedAgents;
  List<Agent> PossibleAgents;
  List<RouterRecord> LinkedRouters;
  List<RouterRecord> PossibleRouters;
  List<Domain> LinkedDomains;
  List<Domain> PossibleDomains;
  List<std::string> PossibleFQDNs;
  bool operator==(const ExtendedInformation&) const = default;
  static constexpr auto Fields() {
    using E = ExtendedInformation;
    return std::make_tuple(F("LinkedAgents", "linkedAgents", &E::LinkedAgents),
                           F("PossibleAgents", "possibleAgents", &E::PossibleAgents),
                           F("LinkedRouters", "linkedRouters", &E::LinkedRouters),
                           F("PossibleRouters", "possibleRouters", &E::PossibleRouters),
                           F("LinkedDomains", "linkedDomains", &E::LinkedDomains),
                           F("PossibleDomains", "possibleDomains", &E::PossibleDomains),
                           F("PossibleFQDNs", "possibleFQDNs", &E::PossibleFQDNs));
  }
};

HELMIX_DS_DECLARE(Domain)
HELMIX_DS_DECLARE(ExtendedInformation)
HELMIX_DS_DECLARE(CertificateTLS)
HELMIX_DS_DECLARE(DatabaseDetails)
HELMIX_DS_DECLARE(DiskDetails)
HELMIX_DS_DECLARE(DatabaseACMEDetails)

}  // namespace helmix::ds
