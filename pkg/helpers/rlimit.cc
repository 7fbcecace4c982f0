#include "pkg/helpers/rlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace helmix {
namespace {

Error Errno(const char* what) { return Error(std::string(what), Error(std::strerror(errno))); }

// The kernel's ceiling for RLIMIT_NOFILE (fs.nr_open); 1048576 when it cannot be read.
uint64_t KernelMaxOpen() {
  uint64_t n = 1048576;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1 && v > 0) {
      n = v;
    }
    std::fclose(f);
  }
  return n;
}

}  // namespace

Result<NoFileLimit> CurrentNoFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Errno("getrlimit RLIMIT_NOFILE");
  }
  return NoFileLimit{static_cast<uint64_t>(rl.rlim_cur), static_cast<uint64_t>(rl.rlim_max)};
}

Result<NoFileLimit> RaiseNoFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Errno("getrlimit RLIMIT_NOFILE");
  }
  rlim_t target = rl.rlim_max;
  if (target == RLIM_INFINITY) {
    target = static_cast<rlim_t>(KernelMaxOpen());
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= target) {
    return NoFileLimit{static_cast<uint64_t>(rl.rlim_cur), static_cast<uint64_t>(rl.rlim_max)};
  }
  rlimit raised = rl;
  raised.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return Errno("setrlimit RLIMIT_NOFILE");
  }
  return NoFileLimit{static_cast<uint64_t>(target), static_cast<uint64_t>(rl.rlim_max)};
}

}  // namespace helmix
