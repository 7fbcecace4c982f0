/*
 * Implements the CCL records' methods: a file version's relative path, zero-time defaults for a
 * group state's times and a group's git repository checks.
 */
#include "pkg/ds/ccl.h"

#include <optional>
#include <string>
#include <string_view>

#include "pkg/ds/codec.h"
#include "pkg/file/file.h"

namespace helmix::ds {

std::string FileVersion::FilePath() const {
  // An empty directory returns the name uncleaned, while a directory of just "/" becomes empty
  // below and the name is cleaned. Example: directory "/a/b" and name "x" give CleanPath("a/b/x").
  if (Directory.empty()) {
    return Name;
  }
  std::string_view dir = Directory;
  if (dir.front() == '/') {
    dir.remove_prefix(1);
  }
  if (dir.empty()) {
    return file::CleanPath(Name);
  }
  return file::CleanPath(std::string(dir) + "/" + Name);
}

namespace {

Time OrZero(const std::optional<Time>& t) { return t.value_or(Time()); }

}  // namespace

Time CGState::GetLastFailed() const { return OrZero(LastFailed); }
Time CGState::GetLastRetry() const { return OrZero(LastRetry); }
Time CGState::GetDeployedAt() const { return OrZero(DeployedAt); }

bool CCLGroup::HasGitRepo() const { return GitConfig && GitConfig->GitRepoID > 0; }

// A missing GitConfig and a repository ID of 0 both give 0.
int64_t CCLGroup::GitRepoID() const { return HasGitRepo() ? GitConfig->GitRepoID : 0; }

HELMIX_DS_DEFINE(UniqID)
HELMIX_DS_DEFINE(GitRepo)
HELMIX_DS_DEFINE(GitConfig)
HELMIX_DS_DEFINE(File)
HELMIX_DS_DEFINE(FileVersion)
HELMIX_DS_DEFINE(CGState)
HELMIX_DS_DEFINE(RouterState)
HELMIX_DS_DEFINE(CCLGroup)

}  // namespace helmix::ds
