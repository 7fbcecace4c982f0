// Shell commands of tests (curl, dig, openssl): run through /bin/sh, standard output captured.
#pragma once

#include <string>
#include <string_view>

namespace helmix::testing {

struct ShellOutcome {
  std::string out;  // standard output (the error stream goes where the command sends it)
  int status = -1;  // the exit status; -1 when the command could not start or was killed
};

ShellOutcome RunShell(const std::string& cmd);

// The standard output of `cmd`, whatever its status: for commands whose answer the test checks.
inline std::string Shell(const std::string& cmd) { return RunShell(cmd).out; }

// A path in the source tree (README.md, examples/...): under HELMIX_SOURCE_DIR (set by CTest),
// else the tree the test fixtures were built from.
std::string SourcePath(std::string_view relative);

}  // namespace helmix::testing
