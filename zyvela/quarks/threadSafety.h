// Lock annotations for clang's thread-safety analysis (-Wthread-safety): which type is a lock,
// which guard holds one, what each lock guards and which functions need it held. They expand to
// nothing on other compilers (g++, MinGW), which do not know them.
#pragma once

#if defined(__clang__)
#define KESTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTREL_THREAD_ANNOTATION(x)
#endif

#define KESTREL_CAPABILITY(name) KESTREL_THREAD_ANNOTATION(capability(name))
#define KESTREL_SCOPED_CAPABILITY KESTREL_THREAD_ANNOTATION(scoped_lockable)
#define KESTREL_GUARDED_BY(lock) KESTREL_THREAD_ANNOTATION(guarded_by(lock))
#define KESTREL_REQUIRES(...) KESTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KESTREL_EXCLUDES(...) KESTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KESTREL_ACQUIRE(...) KESTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KESTREL_RELEASE(...) KESTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For the few functions whose lock the analysis cannot name (a guard's destructor that runs
// inside a region another guard holds).
#define KESTREL_NO_THREAD_SAFETY_ANALYSIS KESTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
