// The process's open-descriptor limit. Every long-running process of the product raises its
// soft RLIMIT_NOFILE to the hard limit once at start, so listeners, the bus client, files and
// the probes' connections share the whole allowance; the probes size their cap on attempts in
// flight from what is in force.
#pragma once

#include <cstdint>

#include "pkg/helpers/result.h"

namespace helmix {

struct NoFileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// Raises the soft limit of open descriptors to the hard limit (or, when the hard limit is
// unlimited, to the kernel's per-process maximum) and returns the limits now in force. A soft
// limit already at or above that target is left as it is.
Result<NoFileLimit> RaiseNoFileLimit();

// The limits in force now.
Result<NoFileLimit> CurrentNoFileLimit();

}  // namespace helmix
