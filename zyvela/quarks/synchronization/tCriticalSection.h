// The library's lock: a Windows critical section (recursive for its owning thread) that records
// a failed initialisation in a platform status record instead of raising, with a way of waiting
// of its own around it so that it is fair and frugal under contention (tCriticalSection.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "zyvela/os/windows.h"
#include "zyvela/quarks/threadSafety.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

class KESTREL_CAPABILITY("critical section") tCriticalSection {
 public:
  // Does nothing when status already holds an error; records -52000 when the system cannot
  // initialise the critical section (the lock is then unusable and must not be entered).
  explicit tCriticalSection(tStatus& status);
  ~tCriticalSection();
  tCriticalSection(const tCriticalSection&) = delete;
  tCriticalSection& operator=(const tCriticalSection&) = delete;
  tCriticalSection(tCriticalSection&&) = delete;
  tCriticalSection& operator=(tCriticalSection&&) = delete;

  // In line: every request enters and leaves once. With no thread waiting, an entry is one
  // TryEnterCriticalSection and a leave one LeaveCriticalSection; the rest is enterContended
  // and leaveContended.
  void enter() KESTREL_ACQUIRE() {
#if !defined(KESTREL_PLAIN_CRITICAL_SECTION)
    if (waiters.load(std::memory_order_relaxed) != 0 || !TryEnterCriticalSection(&criticalSection)) {
      enterContended();
    }
#else
    EnterCriticalSection(&criticalSection);
#endif
    if (++depth == 1) owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
  }
  void leave() KESTREL_RELEASE() {
    const bool last = --depth == 0;
    if (last) owner.store(0, std::memory_order_relaxed);
    LeaveCriticalSection(&criticalSection);
#if !defined(KESTREL_PLAIN_CRITICAL_SECTION)
    // The leave's interlocked operation orders this load after the section's release, so a
    // thread that counted itself before the release is seen here (x86-64; see enterContended).
    if (last && waiters.load(std::memory_order_relaxed) != 0) leaveContended();
#else
    (void)last;
#endif
  }
  bool isInitialised() const { return initialised; }
  // Whether the owner holds it once: no call of its own is under way beneath the current one.
  bool heldOnce() const { return depth == 1; }
  // Whether the calling thread holds it.
  bool heldByCaller() const { return owner.load(std::memory_order_relaxed) == GetCurrentThreadId(); }
  // In a process made by fork, by its one thread, which holds the lock (it took it before the
  // fork): the threads that were waiting for it are not in this process, so their places go.
  void forgetOtherThreads();
  // Deletes the section, also one held by a thread the process does not have (a process made by
  // fork that never uses the lock again); once only, the destructor included.
  void deleteSection();

 private:
  void enterContended();
  void leaveContended();
  // The waiting of enterContended, each step in turn.
  bool enterAgainOrFree();
  void becomeCandidate();
  void waitInLine();
  bool callNext();
  bool rotationDue();
  bool callOverdue();

  CRITICAL_SECTION criticalSection;
  bool initialised;
  int depth = 0;  // the owner's entries; only the owner touches it
  // The owner's thread identifier, 0 while the section is free: a waiter tells from it whether it
  // is the owner entering again without touching a section that is promised to the candidate.
  std::atomic<DWORD> owner{0};

  // Threads inside enterContended. Zero is the common case, which the inline paths test.
  std::atomic<uint32_t> waiters{0};
  // The one thread that waits in EnterCriticalSection (spinning there first on a machine with
  // more than one processor), 1 while there is one.
  std::atomic<uint32_t> candidacy{0};
  // 1 from the moment a sleeper is called to be the next candidate until it has become it.
  std::atomic<uint32_t> calling{0};
  // The sleepers' line: each takes a ticket from tail and sleeps until its grant word holds its
  // ticket + 1; head is the next ticket to call, moved only by the thread that set calling.
  static constexpr uint32_t kGrants = 16;
  std::atomic<uint32_t> tail{0};
  std::atomic<uint32_t> head{0};
  std::atomic<uint32_t> grants[kGrants] = {};
  std::atomic<int64_t> asleepSince[kGrants] = {};  // QueryPerformanceCounter when each went to sleep
  // When the sleeper on its way was called, and how often the section was taken meanwhile
  // (kLate once it is overdue).
  std::atomic<int64_t> calledAt{0};
  std::atomic<uint32_t> callRetakes{0};
  static constexpr uint32_t kLate = ~uint32_t(0);
  int64_t overdueTicks = 0;  // how long a called sleeper may take to arrive while others wait
  int64_t rotationTicks = 0;  // how long the first sleeper may wait before it is called in
  bool spinning = false;      // more than one processor: the candidate spins before it sleeps
};

// Holds a tCriticalSection from construction to the end of the scope, on every way out.
class KESTREL_SCOPED_CAPABILITY tCriticalSectionGuard {
 public:
  explicit tCriticalSectionGuard(tCriticalSection& lock) KESTREL_ACQUIRE(lock) : lock(lock) { lock.enter(); }
  ~tCriticalSectionGuard() KESTREL_RELEASE() { lock.leave(); }
  tCriticalSectionGuard(const tCriticalSectionGuard&) = delete;
  tCriticalSectionGuard& operator=(const tCriticalSectionGuard&) = delete;

 private:
  tCriticalSection& lock;
};

// Lets an owner construct its lock from a temporary tStatusScope in a member initialiser:
// the scope ends with the full expression, right after the lock's construction, and raises a
// failed initialisation there.
inline tStatus& statusOf(tStatus&& status) { return status; }

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
