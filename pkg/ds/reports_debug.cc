// JSON operations of the debug reports (the common part, the router's, its memory figures).
#include "pkg/ds/codec.h"
#include "pkg/ds/reports.h"

namespace helmix::ds {

HELMIX_DS_DEFINE(Memory)
HELMIX_DS_DEFINE(Debug)
HELMIX_DS_DEFINE(RouterDebug)

}  // namespace helmix::ds
