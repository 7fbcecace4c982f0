#include "pkg/ds/router_record.h"

#include "pkg/ds/codec.h"
#include "pkg/ds/domain.h"  // a certificate's extended information, complete

namespace helmix::ds {

HELMIX_DS_DEFINE(RouterConfig)
HELMIX_DS_DEFINE(RoutingHealth)
HELMIX_DS_DEFINE(PluginGRPCHealth)
HELMIX_DS_DEFINE(RouterRecord)

}  // namespace helmix::ds
