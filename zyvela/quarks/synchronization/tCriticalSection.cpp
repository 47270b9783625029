#include "zyvela/quarks/synchronization/tCriticalSection.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {

// How a thread that finds the section taken waits (measured: doc/performance.md, "The lock").
#if defined(_WIN32)
// Wine's section spins only while no thread sleeps on it and hands itself to a sleeper on leave,
// so once one waiter sleeps every hand-over costs a wake-up, and its spin cannot tell a short hold
// from a long one. The waiter spins here instead, as long as the section keeps changing hands,
// and waits in the section, which then does not spin, only once it has stopped changing hands.
constexpr DWORD kSpinCount = 0;
constexpr uint32_t kStalledRounds = 4;  // rounds without a hand-over before a waiter sleeps (about 10 us)
#else
// simwin's section, like Windows' since Vista, leaves a released section to whichever thread
// takes it first, and its own spin on its lock word measured best: the waiter leaves the waiting
// to it.
constexpr DWORD kSpinCount = 4000;
constexpr uint32_t kStalledRounds = 0;
#endif
// A round: the processor given to other ready threads (a preempted owner among them), then this
// many tries, a pause apart (about 1.5 us on the development machine).
constexpr uint32_t kTriesPerRound = 64;
// A waiter that keeps losing to others sleeps after this many rounds all the same (about 20 ms; at
// 2.5 ms, 16 threads on a 2 us driver lost a tenth of their requests to the sleepers' wake-ups).
constexpr uint32_t kMostRounds = 8192;

}  // namespace

void tCriticalSection::enterContended() {
  uint32_t seen = turn.load(std::memory_order_relaxed);
  uint32_t stalled = 0;
  for (uint32_t round = 0; round < kMostRounds && stalled < kStalledRounds; ++round) {
    SwitchToThread();
    for (uint32_t n = 0; n < kTriesPerRound; ++n) {
      // Only a section that looks free is tried: a failing try would still take its cache line.
      if ((turn.load(std::memory_order_relaxed) & 1u) == 0 && TryEnterCriticalSection(&criticalSection)) return;
      YieldProcessor();
    }
    const uint32_t now = turn.load(std::memory_order_relaxed);
    stalled = now == seen ? stalled + 1 : 0;
    seen = now;
  }
  EnterCriticalSection(&criticalSection);
}

tCriticalSection::tCriticalSection(tStatus& status) : criticalSection(), initialised(false) {
  if (status.getCode() < 0) return;
  // InitializeCriticalSectionEx reports a shortage of memory by its result, where the older call
  // raises a structured exception that MinGW's compiler cannot catch.
  if (!InitializeCriticalSectionEx(&criticalSection, kSpinCount, 0)) {
    setStatus(status, -52000, kComponent, __FILE__, __LINE__);
    return;
  }
  initialised = true;
}

tCriticalSection::~tCriticalSection() {
  if (!initialised) return;
  DeleteCriticalSection(&criticalSection);
  initialised = false;
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
