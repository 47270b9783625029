// The library's lock: a Windows critical section (recursive for its owning thread) that records
// a failed initialisation in a platform status record instead of raising.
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

  // In line: every request enters and leaves once. A thread that finds the section taken spins
  // in enterContended before it waits in EnterCriticalSection.
  void enter() KESTREL_ACQUIRE() {
    if (!TryEnterCriticalSection(&criticalSection)) enterContended();
    if (++depth == 1) turn.store(turn.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void leave() KESTREL_RELEASE() {
    if (--depth == 0) turn.store(turn.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    LeaveCriticalSection(&criticalSection);
  }
  bool isInitialised() const { return initialised; }

 private:
  void enterContended();

  CRITICAL_SECTION criticalSection;
  bool initialised;
  // What spinning threads watch, beside the section; only the owner writes them, with plain
  // stores. turn is odd while the section is held and goes up by one at each entry and exit, so a
  // spinner tries to enter only when it may succeed, and sees whether the section changes hands.
  std::atomic<uint32_t> turn{0};
  int depth = 0;  // the owner's entries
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
