// Happens-before edges that ThreadSanitizer cannot see for itself: a hand-off through a library
// built without it (a tag that goes through a grpc completion queue, a callback that grpc runs on
// its own threads). TsanRelease before the hand-off on the giving thread, TsanAcquire after it on
// the taking one, both on the same address; TsanHandoff carries a callback's state that way.
// Under any other build they compile to nothing.
#pragma once

#include <utility>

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

// The state a callback captures when a library runs it on a thread of its own: the library
// copies the callback before it takes it over, and runs and destroys it later on its threads.
// Each copy releases on its own address once it is made, Take() acquires there before it moves
// the value out (and releases again), and the destructor acquires, so what the giving thread
// wrote before the hand-off is ordered before what the callback reads, and the callback's moves
// before the destruction. The address is known without reading the object, which an access
// before the acquire would be.
template <class T>
class TsanHandoff {
 public:
  explicit TsanHandoff(T value) : value_(std::move(value)) { TsanRelease(this); }
  TsanHandoff(const TsanHandoff& other) : value_(other.Read()) { TsanRelease(this); }
  TsanHandoff(TsanHandoff&& other) noexcept : value_(other.Take()) { TsanRelease(this); }
  TsanHandoff& operator=(const TsanHandoff&) = delete;
  TsanHandoff& operator=(TsanHandoff&&) = delete;
  ~TsanHandoff() { TsanAcquire(this); }

  // The value, leaving a moved-from one behind.
  T Take() {
    TsanAcquire(this);
    T value = std::move(value_);
    TsanRelease(this);
    return value;
  }

 private:
  const T& Read() const {
    TsanAcquire(const_cast<TsanHandoff*>(this));
    return value_;
  }

  T value_;
};

}  // namespace helmix
