#include "pkg/ds/reports.h"

#include "pkg/ds/codec.h"

namespace helmix::ds {

HELMIX_DS_DEFINE(Heartbeat)
HELMIX_DS_DEFINE(Message)
HELMIX_DS_DEFINE(RouterStatDescr)
HELMIX_DS_DEFINE(Memory)
HELMIX_DS_DEFINE(Debug)
HELMIX_DS_DEFINE(RouterDebug)
HELMIX_DS_DEFINE(RouterTrace)
HELMIX_DS_DEFINE(ACMEChallengeSolution)
HELMIX_DS_DEFINE(HealthCheckResponse)

}  // namespace helmix::ds
