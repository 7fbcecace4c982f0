// JSON operations of routing traces, the statistics report and the smaller answers (an ACME
// challenge's solution, a health check's answer).
#include "pkg/ds/codec.h"
#include "pkg/ds/reports.h"

namespace helmix::ds {

HELMIX_DS_DEFINE(RouterStatDescr)
HELMIX_DS_DEFINE(RouterTrace)
HELMIX_DS_DEFINE(ACMEChallengeSolution)
HELMIX_DS_DEFINE(HealthCheckResponse)

}  // namespace helmix::ds
