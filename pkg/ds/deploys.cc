/*
 * Defines the deployment records' codec operations and DeployLog's file comparison.
 */
#include "pkg/ds/deploys.h"

#include <algorithm>

#include "pkg/ds/codec.h"

namespace helmix::ds {

bool DeployLog::MatchesFiles(const UniqID& main, const std::vector<UniqID>& includes) const {
  if (!(MainFile == main) || includes.size() != Includes.size()) {
    return false;
  }
  // Membership only: given includes {a, a} match a log holding {a, b}, since the counts agree and
  // each a is found.
  return std::all_of(includes.begin(), includes.end(), [&](const UniqID& want) {
    return std::find(Includes.begin(), Includes.end(), want) != Includes.end();
  });
}

HELMIX_DS_DEFINE(DeployState)
HELMIX_DS_DEFINE(Deploy)
HELMIX_DS_DEFINE(DeployLog)
HELMIX_DS_DEFINE(RollingUpgradeAgent)
HELMIX_DS_DEFINE(RollingUpgrade)

}  // namespace helmix::ds
