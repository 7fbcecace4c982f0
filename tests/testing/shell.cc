#include "tests/testing/shell.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace helmix::testing {

std::string SourcePath(std::string_view relative) {
  // Read while no other thread changes the environment (tests never do).
  const char* src = std::getenv("HELMIX_SOURCE_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (src != nullptr && *src != '\0') {
    return std::string(src) + "/" + std::string(relative);
  }
  // Else the first directory above the running program or the working directory that holds
  // it (a build tree inside the source tree), found at run time as the MaxMind fixtures do.
  std::error_code ec;
  for (std::filesystem::path start :
       {std::filesystem::read_symlink("/proc/self/exe", ec).parent_path(),
        std::filesystem::current_path(ec)}) {
    for (std::filesystem::path dir = start; !dir.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / relative, ec)) {
        return (dir / relative).string();
      }
      if (dir == dir.parent_path()) {
        break;
      }
    }
  }
  return std::string(relative);
}

ShellOutcome RunShell(const std::string& cmd) {
  ShellOutcome r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return r;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    r.out.append(buf, n);
  }
  const int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  }
  return r;
}

}  // namespace helmix::testing
