/*
 * Defines the codec operations declared for Command, ConfigValue and ConfigSet.
 */
#include "pkg/ds/commands.h"

#include "pkg/ds/codec.h"

namespace helmix::ds {

HELMIX_DS_DEFINE(Command)
HELMIX_DS_DEFINE(ConfigValue)
HELMIX_DS_DEFINE(ConfigSet)

}  // namespace helmix::ds
