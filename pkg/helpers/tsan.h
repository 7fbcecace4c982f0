// Happens-before edges that ThreadSanitizer cannot see for itself: a hand-off through a library
// built without it (a tag that goes through a grpc completion queue). TsanRelease before the
// hand-off on the giving thread, TsanAcquire after it on the taking one, both on the same
// address. Under any other build they compile to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define HELMIX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HELMIX_TSAN 1
#endif
#endif

#if defined(HELMIX_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace helmix {

inline void TsanRelease([[maybe_unused]] void* addr) {
#if defined(HELMIX_TSAN)
  __tsan_release(addr);
#endif
}

inline void TsanAcquire([[maybe_unused]] void* addr) {
#if defined(HELMIX_TSAN)
  __tsan_acquire(addr);
#endif
}

}  // namespace helmix
