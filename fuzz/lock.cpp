// The library's lock under contention: two to four threads entering, entering again and leaving
// one tCriticalSection, holding it for a moment or a while, with failures of WaitOnAddress (a
// waiter woken early looks again) and of the lock's construction (a process whose processors
// cannot be told, a section that cannot be initialised). No two threads are ever inside at once,
// an owner's own entries count (heldOnce), every thread gets through, and nothing is left once
// the lock is gone.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzzSupport.h"
#include "fuzz/support/win32Errors.h"
#include "fuzz/support/win32Tap.h"
#include "simwin/machine.h"
#include "zyvela/quarks/synchronization/tCriticalSection.h"

namespace {

using kestrelFuzz::Schedule;
using kestrelFuzz::Win32;
using nKestrel_19_5::nZYVELA000::tCriticalSection;
using nKestrel_19_5::nZYVELA000::tCriticalSectionGuard;
using nKestrel_19_5::nZYVELA000::tStatus;
namespace tap = kestrelFuzz::tap;

constexpr const char* kTarget = "lock";
void fail(const std::string& what) { kestrelFuzz::fail(kTarget, what); }

simwin::OpenCounts gBaseline;

struct Visit {
  bool guarded;     // the first entry through a tCriticalSectionGuard
  unsigned depth;   // entries at once (1 to 3)
  unsigned hold;    // how long inside: 0 none, else pauses, yields or microseconds asleep
  unsigned how;     // 0 pauses, 1 yields, 2 sleep
};

void hold(const Visit& v) {
  if (v.hold == 0) return;
  if (v.how == 0) {
    for (unsigned i = 0; i < v.hold * 64; ++i) YieldProcessor();
  } else if (v.how == 1) {
    for (unsigned i = 0; i < v.hold; ++i) std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(v.hold * 10));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  simwin::setEmptyMachine();
  gBaseline = simwin::openCounts();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const unsigned threads = in.ConsumeIntegralInRange<unsigned>(2, 4);
  Schedule faults;
  const bool failed = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  const int construction = in.ConsumeIntegralInRange<int>(0, 7);
  if (construction == 0) faults.arm({Win32::GetProcessAffinityMask, 0, 1, kestrelFuzz::win32Error::kAccessDenied});
  if (construction == 1) faults.arm({Win32::InitializeCriticalSectionEx, 0, 1, kestrelFuzz::win32Error::kNotEnoughMemory});
  // Some waits fail, or all of them: then the waiters only look again and again, and the wait
  // of a called sleeper for the candidacy fails too.
  const int waits = in.ConsumeIntegralInRange<int>(0, 3);
  if (waits != 0) {
    faults.arm({Win32::WaitOnAddress, waits == 3 ? 0 : in.ConsumeIntegralInRange<uint32_t>(0, 8),
                waits == 3 ? UINT32_MAX : in.ConsumeIntegralInRange<uint32_t>(1, 64), kestrelFuzz::win32Error::kTimeout});
  }
  std::vector<std::vector<Visit>> plans(threads);
  for (auto& plan : plans) {
    for (int n = in.ConsumeIntegralInRange<int>(1, 24); n > 0; --n) {
      plan.push_back({in.ConsumeBool(), in.ConsumeIntegralInRange<unsigned>(1, 3), in.ConsumeIntegralInRange<unsigned>(0, 20),
                      in.ConsumeIntegralInRange<unsigned>(0, 2)});
    }
  }
  tap::setSchedule(faults);
  {
    tStatus status;
    if (failed) nKestrel_19_5::nZYVELA000::setStatus(status, -3, "fuzz", "fuzz", 1);
    tCriticalSection lock(status);
    const bool usable = !failed && construction != 1;
    if (failed && status.getCode() != -3) fail("a failed record was overwritten");
    if (!failed && status.getCode() != (construction == 1 ? -52000 : 0)) {
      fail("construction recorded " + std::to_string(status.getCode()));
    }
    if (lock.isInitialised() != usable) fail("isInitialised() differs from the construction's outcome");
    if (usable) {
      std::atomic<int> inside{0};
      std::atomic<unsigned> done{0};
      std::vector<std::thread> running;
      for (unsigned t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
          for (const Visit& v : plans[t]) {
            std::optional<tCriticalSectionGuard> guard;
            for (unsigned d = 0; d < v.depth; ++d) {
              if (d == 0 && v.guarded) {
                guard.emplace(lock);
              } else {
                lock.enter();
              }
              if (d == 0 && inside.fetch_add(1) != 0) fail("two threads inside the lock");
              if (lock.heldOnce() != (d == 0)) fail("heldOnce() at depth " + std::to_string(d + 1));
            }
            hold(v);
            for (unsigned d = v.depth; d > 0; --d) {
              if (d == 1) inside.fetch_sub(1);
              if (d == 1 && v.guarded) {
                guard.reset();
              } else {
                lock.leave();
              }
            }
          }
          done.fetch_add(1);
        });
      }
      for (std::thread& t : running) t.join();
      if (done.load() != threads) fail("a thread did not get through");
    }
  }
  tap::clearSchedule();
  if (simwin::openCounts() != gBaseline) fail("left open: " + simwin::openCounts().toString());
  return 0;
}
