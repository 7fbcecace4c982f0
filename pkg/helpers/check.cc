/*
 * Reports a failed debug check on standard error with its place, condition and message, then
 * aborts.
 */
#include "pkg/helpers/check.h"

#include <cstdio>
#include <cstdlib>

namespace helmix::check_internal {

void DCheckFailed(const char* file, int line, const char* cond, const char* message) {
  if (message != nullptr) {
    std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", file, line, cond, message);
  } else {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, cond);
  }
  // std::abort does not flush stdio streams, so the report is flushed first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace helmix::check_internal
