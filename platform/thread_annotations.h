// Clang thread-safety annotations; empty under other compilers.
#pragma once

#if defined(__clang__)
// Under Clang the annotations become attributes that -Wthread-safety checks. Elsewhere they expand
// to nothing, so annotated code compiles unchanged.
#define TS_ATTR(x) __attribute__((x))
#else
#define TS_ATTR(x)
#endif

#define CAPABILITY(x) TS_ATTR(capability(x))
#define SCOPED_CAPABILITY TS_ATTR(scoped_lockable)
#define GUARDED_BY(x) TS_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) TS_ATTR(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TS_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TS_ATTR(acquired_after(__VA_ARGS__))
// REQUIRES marks functions the caller must enter holding the named capability. ACQUIRE and RELEASE
// mark functions that take or drop it.
#define REQUIRES(...) TS_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TS_ATTR(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) TS_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TS_ATTR(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TS_ATTR(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TS_ATTR(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TS_ATTR(assert_capability(x))
#define RETURN_CAPABILITY(x) TS_ATTR(lock_returned(x))
// Turns the analysis off for one function whose locking the checker cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS TS_ATTR(no_thread_safety_analysis)
