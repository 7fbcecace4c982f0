/*
 * Defines the codec operations of the domain and certificate records, and a domain's wildcard
 * test.
 */
#include "pkg/ds/domain.h"

#include "pkg/ds/codec.h"
#include "pkg/helpers/patterns.h"

namespace helmix::ds {

// Looks at FQDN only.
bool Domain::IsWildcard() const { return IsWildcardFQDN(FQDN); }

HELMIX_DS_DEFINE(Domain)
HELMIX_DS_DEFINE(ExtendedInformation)
HELMIX_DS_DEFINE(CertificateTLS)
HELMIX_DS_DEFINE(DatabaseDetails)
HELMIX_DS_DEFINE(DiskDetails)
HELMIX_DS_DEFINE(DatabaseACMEDetails)

}  // namespace helmix::ds
