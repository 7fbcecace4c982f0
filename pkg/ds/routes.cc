/*
 * Provides the JSON operations declared in pkg/ds/routes.h, with one HELMIX_DS_DEFINE for each of
 * its fifteen route, tag and plugin records, listed in the order they are declared there.
 */
#include "pkg/ds/routes.h"

#include "pkg/ds/codec.h"

namespace helmix::ds {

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

}  // namespace helmix::ds
