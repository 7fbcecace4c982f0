// Clang thread-safety annotations (-Wthread-safety): which lock guards which member, which
// functions need a lock held, and which types are locks. Under g++ they compile to nothing; the
// CI's clang build checks them. Annotate every member that a lock guards:
//
//   mutable RWLock mu_;
//   std::string name_ GUARDED_BY(mu_);
//   void RenameLocked(std::string n) REQUIRES(mu_);
//
// and take locks through the scoped guards of rwlock.h and mutex.h, which the analysis sees
// (std::unique_lock and std::shared_lock it does not).
#pragma once

// Abseil's legacy header (reached through grpc++) defines GUARDED_BY, PT_GUARDED_BY,
// ACQUIRED_BEFORE/AFTER and NO_THREAD_SAFETY_ANALYSIS with the same meaning: whichever header
// comes first defines them.
#if defined(__clang__)
#define HELMIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define HELMIX_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex", "rwlock"), and a type whose objects hold one for their scope.
#define CAPABILITY(x) HELMIX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY HELMIX_THREAD_ANNOTATION(scoped_lockable)

// Members read and written only with the lock held (shared for reads, exclusive for writes);
// PT_GUARDED_BY is for what a pointer member points to.
#ifndef GUARDED_BY
#define GUARDED_BY(x) HELMIX_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) HELMIX_THREAD_ANNOTATION(pt_guarded_by(x))
#endif

// Lock order: this lock is taken before / after the named ones.
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) HELMIX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) HELMIX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// The caller holds the locks (exclusive or shared) when calling, and still holds them after.
#define REQUIRES(...) HELMIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HELMIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes / releases the locks (no argument: the object itself, for lock types).
#define ACQUIRE(...) HELMIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HELMIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HELMIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HELMIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) HELMIX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HELMIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) HELMIX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the locks (the function takes them itself).
#define EXCLUDES(...) HELMIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// A run-time check that the lock is held; afterwards the analysis assumes it is.
#define ASSERT_CAPABILITY(x) HELMIX_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) HELMIX_THREAD_ANNOTATION(assert_shared_capability(x))

// A function that returns a reference to the named lock.
#define RETURN_CAPABILITY(x) HELMIX_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function: for code whose locking it cannot follow (a lock
// handed between functions, locks taken in a loop). Say why beside it.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS HELMIX_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
