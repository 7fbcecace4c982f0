#include "pkg/ds/agent.h"

#include "pkg/ds/codec.h"
#include "pkg/ds/domain.h"  // a certificate's extended information, complete

namespace helmix::ds {

HELMIX_DS_DEFINE(Tag)
HELMIX_DS_DEFINE(LoadedCCL)
HELMIX_DS_DEFINE(AgentConfig)
HELMIX_DS_DEFINE(Agent)

}  // namespace helmix::ds
