/*
 * Defines the codec operations declared for Config and ConfigResp.
 */
#include "pkg/ds/config.h"

#include "pkg/ds/codec.h"

namespace helmix::ds {

HELMIX_DS_DEFINE(Config)
HELMIX_DS_DEFINE(ConfigResp)

}  // namespace helmix::ds
