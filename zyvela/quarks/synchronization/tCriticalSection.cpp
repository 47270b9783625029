#include "zyvela/quarks/synchronization/tCriticalSection.h"

// How threads wait for the section (measured: doc/performance.md, "The lock under contention").
//
// Every request holds the section for its whole length, and a thread that has just left it is
// back for it a few tens of nanoseconds later. Left to itself a critical section serves that
// thread again and again (Windows' since Vista leaves a free section to whoever takes it first),
// or, as Wine's does once a waiter sleeps in it, makes every hand-over a wake-up. So the section
// is waited for in line:
//  - At most one thread, the candidate, waits in EnterCriticalSection. Its spin count lets it spin
//    first when the process may run on more than one processor, never on one.
//  - Every other waiter sleeps on a word of its own (WaitOnAddress) in the order it came, and is
//    called in to become the candidate when nobody else is lined up, or when the first in line
//    has slept for kRotation: the threads that are awake, however fast they come back, then give
//    their place to it. So a caller waits at most about one kRotation per thread ahead of it.
//  - A thread that comes back while a candidate is lined up goes in line behind it, and leaves
//    the section to the candidate even when it is free.
//  - While a called sleeper is on its way the threads awake keep using the section rather than
//    leave it idle, but when others wait behind it only until the call is overdue: a sleeper that
//    is slow to arrive has no processor (one core, or cores busy with other work), and the thread
//    that keeps the section would otherwise make every request meanwhile, for milliseconds, while
//    the whole line waits. Then they go in line too, which leaves the section and their
//    processors to it.
// The words are read with the ordering of x86-64, the only target: each thread counts itself in
// `waiters` with an interlocked operation before it looks at the section, and the owner reads
// `waiters` after the interlocked operation of its LeaveCriticalSection, so one of the two sees
// the other.

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {

#if defined(KESTREL_PLAIN_CRITICAL_SECTION)
constexpr DWORD kSpinCount = 4000;  // the benchmark's reference build: the section alone
#else
// The candidate's spin before it sleeps in the section: about 10 us at a pause's 20 to 40 ns.
constexpr DWORD kSpinCount = 400;
#endif
// How long the first sleeper in line waits before it is called in, in microseconds.
constexpr int64_t kRotationMicroseconds = 1000;
// How long a thread waits, spinning, for a candidate that is about to enter to make room (the few
// hundred nanoseconds between the section's release and the candidate's entry), in pauses.
constexpr unsigned kTurnoverPauses = 64;
// How long the threads awake keep the section for themselves while a called sleeper with others
// behind it has not arrived, in microseconds. A sleeper called to a free processor arrives within
// tens of microseconds; one that waits for a processor, a scheduler's time slice (milliseconds).
constexpr int64_t kOverdueMicroseconds = 100;

int64_t now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

// Spinning is worth it only where the owner may run meanwhile: the processors this process may
// use (taskset, a one-processor virtual machine). When that cannot be told, it does not spin.
bool moreThanOneProcessor() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
  return (process & (process - 1)) != 0;
}

}  // namespace

tCriticalSection::tCriticalSection(tStatus& status) : criticalSection(), initialised(false) {
  if (status.getCode() < 0) return;
  spinning = moreThanOneProcessor();
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  rotationTicks = frequency.QuadPart * kRotationMicroseconds / 1000000;
  overdueTicks = frequency.QuadPart * kOverdueMicroseconds / 1000000;
  // InitializeCriticalSectionEx reports a shortage of memory by its result, where the older call
  // raises a structured exception that MinGW's compiler cannot catch.
  if (!InitializeCriticalSectionEx(&criticalSection, spinning ? kSpinCount : 0, 0)) {
    setStatus(status, -52000, kComponent, __FILE__, __LINE__);
    return;
  }
  initialised = true;
}

tCriticalSection::~tCriticalSection() { deleteSection(); }

void tCriticalSection::enterContended() {
  if (enterAgainOrFree()) return;
  waiters.fetch_add(1);
  // A candidate that is taking the section now makes room at once.
  for (unsigned n = 0; spinning && n < kTurnoverPauses && candidacy.load(std::memory_order_relaxed) != 0; ++n) {
    YieldProcessor();
  }
  if (rotationDue()) callNext();
  uint32_t none = 0;
  if (calling.load() == 0 && candidacy.compare_exchange_strong(none, 1)) {
    becomeCandidate();
  } else if (calling.load() != 0 && candidacy.load() == 0 && !callOverdue() &&
             TryEnterCriticalSection(&criticalSection)) {
    // A called sleeper is on its way and nobody else is lined up: the section is used meanwhile
    // rather than left idle until it arrives, unless it is overdue.
  } else {
    waitInLine();
  }
  waiters.fetch_sub(1);
}

// The owner entering again; or a free section that nobody is lined up for, kept.
bool tCriticalSection::enterAgainOrFree() {
  if (owner.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
    EnterCriticalSection(&criticalSection);
    return true;
  }
  if (candidacy.load() != 0 || callOverdue() || !TryEnterCriticalSection(&criticalSection)) return false;
  if (rotationDue()) callNext();
  return true;
}

void tCriticalSection::becomeCandidate() {
  EnterCriticalSection(&criticalSection);
  candidacy.store(0);
  // The called sleeper waits for the candidacy.
  if (calling.load() != 0) WakeByAddressSingle(&candidacy);
}

// Sleeps in line until called, then becomes the candidate and enters.
void tCriticalSection::waitInLine() {
  const uint32_t ticket = tail.fetch_add(1);
  std::atomic<uint32_t>& grant = grants[ticket % kGrants];
  asleepSince[ticket % kGrants].store(now(), std::memory_order_relaxed);
  // Nobody lined up who would call the line later: the first in line (perhaps this one) is
  // called now.
  if (candidacy.load() == 0 && calling.load() == 0) callNext();
  for (;;) {
    uint32_t seen = grant.load(std::memory_order_acquire);
    if (seen == ticket + 1) break;
    // A failed or early return only means looking again.
    WaitOnAddress(&grant, &seen, sizeof seen, INFINITE);
  }
  for (;;) {
    uint32_t taken = 0;
    if (candidacy.compare_exchange_strong(taken, 1)) break;
    WaitOnAddress(&candidacy, &taken, sizeof taken, INFINITE);
  }
  callRetakes.store(0, std::memory_order_relaxed);
  calling.store(0);
  becomeCandidate();
}

// Calls the first sleeper in line, unless a call is under way; whether this one made it.
bool tCriticalSection::callNext() {
  uint32_t idle = 0;
  if (!calling.compare_exchange_strong(idle, 1)) return false;
  for (;;) {
    const uint32_t next = head.load(std::memory_order_relaxed);
    if (next != tail.load()) {
      head.store(next + 1, std::memory_order_relaxed);
      callRetakes.store(0, std::memory_order_relaxed);
      calledAt.store(now(), std::memory_order_relaxed);
      grants[next % kGrants].store(next + 1, std::memory_order_release);
      // Tickets kGrants apart share a word; each looks whether the call is its own.
      WakeByAddressAll(&grants[next % kGrants]);
      return true;
    }
    // Nobody in line after all; made again if someone lined up meanwhile.
    calling.store(0);
    if (tail.load() == next) return false;
    idle = 0;
    if (!calling.compare_exchange_strong(idle, 1)) return false;
  }
}

// The first sleeper has waited its turn: the threads awake give their place to it.
bool tCriticalSection::rotationDue() {
  if (calling.load(std::memory_order_relaxed) != 0) return false;
  const uint32_t next = head.load(std::memory_order_relaxed);
  if (next == tail.load(std::memory_order_relaxed)) return false;
  return now() - asleepSince[next % kGrants].load(std::memory_order_relaxed) >= rotationTicks;
}

// Whether the sleeper called last is overdue with others behind it; asked by a thread about to take
// the free section while it is on its way. The clock is read at the 1st, 2nd, 4th, 8th... of these
// entries only: a late sleeper is found within twice kOverdueMicroseconds whatever the requests'
// length, and short requests pay for a few readings per call, not one per request. Once overdue, it
// stays so until the next call.
bool tCriticalSection::callOverdue() {
  if (calling.load(std::memory_order_relaxed) == 0) return false;
  if (head.load(std::memory_order_relaxed) == tail.load(std::memory_order_relaxed)) return false;
  const uint32_t entries = callRetakes.load(std::memory_order_relaxed);
  if (entries == kLate) return true;
  const uint32_t n = entries + 1;
  callRetakes.store(n, std::memory_order_relaxed);
  if ((n & (n - 1)) != 0) return false;
  if (now() - calledAt.load(std::memory_order_relaxed) < overdueTicks) return false;
  callRetakes.store(kLate, std::memory_order_relaxed);
  return true;
}

void tCriticalSection::forgetOtherThreads() {
  waiters.store(0);
  candidacy.store(0);
  calling.store(0);
  callRetakes.store(0, std::memory_order_relaxed);
  head.store(tail.load());
}

void tCriticalSection::deleteSection() {
  if (!initialised) return;
  DeleteCriticalSection(&criticalSection);
  initialised = false;
}

void tCriticalSection::leaveContended() {
  // Sleepers, and nobody lined up to take the section next: the first in line is called.
  if (head.load() != tail.load() && candidacy.load() == 0 && calling.load() == 0) callNext();
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
