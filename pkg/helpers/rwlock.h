// A writer-preferring reader-writer lock. glibc's default rwlock (and so std::shared_mutex)
// lets a steady stream of readers starve a writer; option overrides and deployments must get
// through while requests read, so every reader-writer lock of the system is this one.
// Never take it shared twice on one thread: a waiting writer would deadlock the second read.
#pragma once

#include <pthread.h>

#include <mutex>
#include <shared_mutex>

namespace helmix {

class RWLock {
 public:
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&lock_); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  // BasicLockable / SharedLockable, so std::unique_lock and std::shared_lock work too.
  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

using ReadGuard = std::shared_lock<RWLock>;
using WriteGuard = std::unique_lock<RWLock>;

}  // namespace helmix
