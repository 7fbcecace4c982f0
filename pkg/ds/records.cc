/*
 * Defines what the routing records need beyond their declarations. That is the wildcard check on
 * Domain, plus one HELMIX_DS_DEFINE expansion for each record type, from Tag through
 * RoutingConfig.
 */
#include "pkg/ds/records.h"

#include "pkg/ds/codec.h"
#include "pkg/ds/reports.h"
#include "pkg/helpers/patterns.h"

namespace helmix::ds {

// Delegates to IsWildcardFQDN. As the DomainWildcards test checks, "*.example.com" counts, while
// "*.com", "*." and "*.a.*.com" do not.
bool Domain::IsWildcard() const { return IsWildcardFQDN(FQDN); }

// A record type left out of this list gets no HELMIX_DS_DEFINE expansion from this file.
HELMIX_DS_DEFINE(Tag)
HELMIX_DS_DEFINE(LoadedCCL)
HELMIX_DS_DEFINE(AgentConfig)
HELMIX_DS_DEFINE(Agent)
HELMIX_DS_DEFINE(RouterConfig)
HELMIX_DS_DEFINE(RoutingHealth)
HELMIX_DS_DEFINE(PluginGRPCHealth)
HELMIX_DS_DEFINE(RouterRecord)
HELMIX_DS_DEFINE(Domain)
HELMIX_DS_DEFINE(ExtendedInformation)
HELMIX_DS_DEFINE(CertificateTLS)
HELMIX_DS_DEFINE(DatabaseDetails)
HELMIX_DS_DEFINE(DiskDetails)
HELMIX_DS_DEFINE(DatabaseACMEDetails)
HELMIX_DS_DEFINE(HealthCheck)
HELMIX_DS_DEFINE(ExternalRoute)
HELMIX_DS_DEFINE(RejectRoute)
HELMIX_DS_DEFINE(TagRoute)
HELMIX_DS_DEFINE(ASNTag)
HELMIX_DS_DEFINE(CIDRTag)
HELMIX_DS_DEFINE(RegExpTag)
HELMIX_DS_DEFINE(GeolocationTag)
HELMIX_DS_DEFINE(DomainMap)
HELMIX_DS_DEFINE(ASNRoute)
HELMIX_DS_DEFINE(CIDRRoute)
HELMIX_DS_DEFINE(RegExpRoute)
HELMIX_DS_DEFINE(GeolocationRoute)
HELMIX_DS_DEFINE(PluginGRPC)
HELMIX_DS_DEFINE(RoutingPlugin)
HELMIX_DS_DEFINE(RoutingRules)
HELMIX_DS_DEFINE(RoutingSet)
HELMIX_DS_DEFINE(RoutingConfig)

}  // namespace helmix::ds
