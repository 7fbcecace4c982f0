#include "tests/testing/shell.h"

#include <sys/wait.h>

#include <cstdio>

namespace helmix::testing {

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
