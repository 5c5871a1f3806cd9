// Lock rules the compiler checks: attributes for clang's thread-safety
// analysis (-Wthread-safety). A lock class is a capability, its scoped holder
// a scoped capability; a field names the lock that guards it, a function the
// locks it must be called with (REQUIRES) or without (EXCLUDES). Under other
// compilers every macro is empty, so the annotations cost nothing there.
//
// The analysis knows no recursive locks: a function that REQUIRES a lock must
// not take it again through a CAutoLock in the same scope, although the
// platform's critical sections would allow it at run time.
#pragma once

#if defined(__clang__)
#define VORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORN_THREAD_ANNOTATION(x)
#endif

#define VORN_CAPABILITY(x) VORN_THREAD_ANNOTATION(capability(x))
#define VORN_SCOPED_CAPABILITY VORN_THREAD_ANNOTATION(scoped_lockable)
#define VORN_GUARDED_BY(x) VORN_THREAD_ANNOTATION(guarded_by(x))
#define VORN_PT_GUARDED_BY(x) VORN_THREAD_ANNOTATION(pt_guarded_by(x))
#define VORN_ACQUIRED_BEFORE(...) VORN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VORN_ACQUIRED_AFTER(...) VORN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VORN_REQUIRES(...) VORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORN_REQUIRES_SHARED(...) VORN_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VORN_ACQUIRE(...) VORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORN_ACQUIRE_SHARED(...) VORN_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VORN_RELEASE(...) VORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORN_RELEASE_SHARED(...) VORN_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VORN_RELEASE_GENERIC(...) VORN_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VORN_TRY_ACQUIRE(...) VORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VORN_TRY_ACQUIRE_SHARED(...) VORN_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define VORN_EXCLUDES(...) VORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORN_ASSERT_CAPABILITY(x) VORN_THREAD_ANNOTATION(assert_capability(x))
#define VORN_RETURN_CAPABILITY(x) VORN_THREAD_ANNOTATION(lock_returned(x))
#define VORN_NO_THREAD_SAFETY_ANALYSIS VORN_THREAD_ANNOTATION(no_thread_safety_analysis)
