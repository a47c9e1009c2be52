#pragma once

// Thread-safety annotations: what each mutex guards, written where the
// members are declared.
//
//   std::mutex mu_;
//   int count_ GUARDED_BY(mu_);           // read and written under mu_
//   std::unique_ptr<T> t_ PT_GUARDED_BY(mu_);  // the pointee under mu_
//   void drainLocked() REQUIRES(mu_);     // the caller holds mu_
//   void Stop() EXCLUDES(mu_);            // takes mu_ itself
//   std::mutex outer_ ACQUIRED_BEFORE(mu_);
//
// Under clang the macros are clang's thread-safety attributes and `make tsa`
// checks them against every lock site (clang reading the tree with libc++,
// whose std::mutex, std::shared_mutex and std::lock_guard carry the
// capability attributes). Under GCC, which builds the program, they expand
// to nothing. Members that are atomics, or set once before any thread
// starts, carry no annotation.
//
// clang does not follow std::unique_lock, std::shared_lock,
// std::scoped_lock or a condition variable's wait, so a function that locks
// that way is marked NO_THREAD_SAFETY_ANALYSIS with the reason beside it.

#if defined(__clang__)
#define MORVALIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MORVALIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MORVALIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MORVALIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MORVALIN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MORVALIN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MORVALIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MORVALIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MORVALIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MORVALIN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MORVALIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MORVALIN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MORVALIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MORVALIN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) MORVALIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MORVALIN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MORVALIN_THREAD_ANNOTATION(no_thread_safety_analysis)
