// The JSON operations of the CCL, deployment and invalidation records (a file of their own, so
// that no one file of the package compiles for long).
#include "pkg/ds/codec.h"
#include "pkg/ds/quorvex_records.h"

namespace helmix::ds {

HELMIX_DS_DEFINE(GitRepo)
HELMIX_DS_DEFINE(GitConfig)
HELMIX_DS_DEFINE(File)
HELMIX_DS_DEFINE(FileVersion)
HELMIX_DS_DEFINE(CGState)
HELMIX_DS_DEFINE(RouterState)
HELMIX_DS_DEFINE(CCLGroup)
HELMIX_DS_DEFINE(DeployState)
HELMIX_DS_DEFINE(Deploy)
HELMIX_DS_DEFINE(DeployLog)
HELMIX_DS_DEFINE(RollingUpgradeAgent)
HELMIX_DS_DEFINE(RollingUpgrade)
HELMIX_DS_DEFINE(Command)
HELMIX_DS_DEFINE(ConfigValue)
HELMIX_DS_DEFINE(ConfigSet)
HELMIX_DS_DEFINE(BasicInvalidationRequest)
HELMIX_DS_DEFINE(InvalidationError)
HELMIX_DS_DEFINE(AgentInvalidation)
HELMIX_DS_DEFINE(Invalidation)

}  // namespace helmix::ds
