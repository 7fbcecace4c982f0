// A writer-preferring reader-writer lock. glibc's default rwlock (and so std::shared_mutex)
// lets a steady stream of readers starve a writer; option overrides and deployments must get
// through while requests read, so every reader-writer lock of the system is this one.
// Never take it shared twice on one thread: a waiting writer would deadlock the second read.
// Take it through ReadGuard / WriteGuard, which the clang thread-safety analysis follows.
#pragma once

#include <pthread.h>

#include <mutex>
#include <shared_mutex>

#include "pkg/helpers/thread_annotations.h"

namespace helmix {

class CAPABILITY("rwlock") RWLock {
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

  // BasicLockable / SharedLockable, so std::unique_lock and std::shared_lock work too (but the
  // analysis does not see through those: prefer the guards below).
  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

  // For the analysis only: tells it the caller holds the lock (a function reached only from
  // code that does, e.g. a callback run under the lock). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  pthread_rwlock_t lock_;
};

// The lock held shared for the guard's scope.
class SCOPED_CAPABILITY ReadGuard {
 public:
  explicit ReadGuard(RWLock& lock) ACQUIRE_SHARED(lock) : lock_(lock) { lock_.lock_shared(); }
  ~ReadGuard() RELEASE() { lock_.unlock_shared(); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  RWLock& lock_;
};

// The lock held exclusively for the guard's scope.
class SCOPED_CAPABILITY WriteGuard {
 public:
  explicit WriteGuard(RWLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~WriteGuard() RELEASE() { lock_.unlock(); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  RWLock& lock_;
};

}  // namespace helmix
