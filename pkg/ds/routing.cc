/*
 * Pairs each routing type declared in the header with its HELMIX_DS_DEFINE.
 */
#include "pkg/ds/routing.h"

#include "pkg/ds/codec.h"

namespace helmix::ds {

HELMIX_DS_DEFINE(RoutingRules)
HELMIX_DS_DEFINE(RoutingSet)
HELMIX_DS_DEFINE(RoutingConfig)

}  // namespace helmix::ds
