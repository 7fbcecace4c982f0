// Privilege drop: a router started as root starts its own binary again as the configured user
// and group and waits for it. Files only root may read (the TLS certificate and key) are opened
// by the parent and inherited by the child as descriptors 3, 4 and 5; ReadFile in the child
// reads them from there. Used by the program's start-up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::priv {

// Set to "true" in the child's environment when files are handed over.
inline constexpr const char* kFDReadEnv = "CORVANE_HELMIX_FD_READ";

// The user and group IDs of the names (the system's databases, then the getent command).
Result<std::pair<uint32_t, uint32_t>> GetUserGroup(std::string_view user, std::string_view group);

// Re-executes the program as the user and group, with the user's supplementary groups, hands
// over `first` (when not empty) and the pair `second`, `third` (when both are not empty) as
// descriptors 3, 4 and 5 in that order, and waits for the child. `config`, when not empty, is
// the configuration file, handed over on the descriptor after those, whose number the child
// finds in args::kConfigFDEnv: so a child that may not open the file serves what it holds.
// The child starts with every signal at its default and none blocked, and is sent SIGTERM
// when this process dies. Returns when the child has ended: no error when it exited with
// status 0; an error with the code kCancelled when it ended by a stop signal (StopSignal()),
// whether passed on by this process or sent to the child itself; with the code kAborted when
// it ended otherwise ("exit status N", "signal: ..."). Any other error is a failure of the
// privilege drop itself, before the child ran the program.
Status dropPriv(uint32_t uid, uint32_t gid, const std::string& first, const std::string& second,
                const std::string& third, const std::string& config = "");

// The stop signal (SIGTERM, SIGINT, SIGHUP) that ended the last child of dropPriv, or 0.
int StopSignal();

// The whole content of a file: from the inherited descriptor in a child that was handed files,
// else from the path.
Result<std::string> ReadFile(const std::string& path, int fd);

// Whether this process can open the file for reading (opened and closed again): the error
// ReadFile gives for a path that cannot be opened ("could not open file ...") otherwise.
Status CheckReadable(const std::string& path);

// The ID text of a name in getent's output ("name:x:ID:..."): "not found" unless the output has
// more than three fields and the first is the name.
Result<std::string> ParseGetentOutput(std::string_view output, std::string_view name);

}  // namespace helmix::priv
