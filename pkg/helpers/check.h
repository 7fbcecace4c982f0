// Invariant assertions. HELMIX_DCHECK(cond) states what must hold at that point whatever the
// input: debug builds (without NDEBUG, e.g. the CI's sanitizer build) print the condition with
// its place and abort when it does not; release builds neither evaluate nor pay for it. Never
// use it for what a peer or an operator can cause: that is an Error.
#pragma once

namespace helmix::check_internal {

// Prints "file:line: check failed: cond[: message]" to standard error and aborts.
[[noreturn]] void DCheckFailed(const char* file, int line, const char* cond, const char* message);

}  // namespace helmix::check_internal

#ifndef NDEBUG
#define HELMIX_DCHECK_IS_ON 1
#define HELMIX_DCHECK(cond)      \
  ((cond) ? static_cast<void>(0) \
          : ::helmix::check_internal::DCheckFailed(__FILE__, __LINE__, #cond, nullptr))
// With a constant message that says what broke.
#define HELMIX_DCHECK_MSG(cond, message) \
  ((cond) ? static_cast<void>(0)         \
          : ::helmix::check_internal::DCheckFailed(__FILE__, __LINE__, #cond, (message)))
#else
#define HELMIX_DCHECK_IS_ON 0
// Unevaluated, but still compiled, so the condition cannot rot.
#define HELMIX_DCHECK(cond) static_cast<void>(sizeof(!(cond)))
#define HELMIX_DCHECK_MSG(cond, message) static_cast<void>(sizeof(!(cond)))
#endif
