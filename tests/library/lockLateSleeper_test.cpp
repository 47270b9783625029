// The lock while a sleeper it has called cannot run (no processor for it: one core, or cores busy
// with other work). This program exports its own WaitOnAddress, which holds the called sleeper
// back after its wake-up until the test lets it go, and its own QueryPerformanceCounter, a clock
// that stands still until the test moves it on; the lock, linked in, calls them in front of
// simwin's.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "simwin/windows.h"
#include "tests/support/simwinFixture.h"
#include "zyvela/quarks/synchronization/tCriticalSection.h"
#include "zyvela/status/tStatus.h"

namespace {

template <typename Function>
Function next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

std::atomic<LONGLONG> gClock{1000000000};  // ticks of simwin's 10 MHz counter

// A thread marked held stops after its first wake-up until released.
thread_local bool tHeld = false;
std::mutex gGateMutex;
std::condition_variable gGateChanged;
bool gGateOpen = false;
std::atomic<bool> gHeldBack{false};

void openGate() {
  {
    const std::lock_guard<std::mutex> guard(gGateMutex);
    gGateOpen = true;
  }
  gGateChanged.notify_all();
}

}  // namespace

extern "C" BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* counter) {
  counter->QuadPart = gClock.load();
  return TRUE;
}

extern "C" BOOL WINAPI WaitOnAddress(volatile VOID* address, PVOID compare, SIZE_T size, DWORD milliseconds) {
  static const auto simwinCall = next<decltype(&WaitOnAddress)>("WaitOnAddress");
  const BOOL result = simwinCall(address, compare, size, milliseconds);
  if (tHeld) {
    tHeld = false;
    gHeldBack = true;
    std::unique_lock<std::mutex> lock(gGateMutex);
    gGateChanged.wait(lock, [] { return gGateOpen; });
  }
  return result;
}

namespace nKestrel_19_5 {
namespace {

using nZYVELA000::tCriticalSection;
using nZYVELA000::tCriticalSectionGuard;
using nZYVELA000::tStatus;
using namespace std::chrono_literals;

using LockLateSleeperTest = simwin::SimwinFixture;

template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A thread that keeps coming back takes the free section while the sleeper it called is on its
// way, but once that sleeper is overdue, with another behind it, it goes in line too: the section
// and the processor are left to the late sleeper, and the line is served in order.
TEST_F(LockLateSleeperTest, AThreadThatKeepsComingBackStopsOnceTheSleeperCalledInIsOverdue) {
  tStatus status;
  tCriticalSection lock(status);
  ASSERT_TRUE(lock.isInitialised());
  std::atomic<long> comebacks{0};
  std::atomic<bool> stop{false};
  std::vector<int> order;  // written under the lock

  lock.enter();
  std::thread comingBack([&] {
    while (!stop) {
      tCriticalSectionGuard guard(lock);
      ++comebacks;
    }
  });
  // No time passes for the lock until the clock is moved: nobody in line is called in for having
  // waited, only when the section changes hands with nobody lined up.
  std::this_thread::sleep_for(100ms);  // waiting in the section for the main thread to leave
  std::vector<std::thread> sleepers;
  for (int s = 0; s < 2; ++s) {
    sleepers.emplace_back([&, s] {
      tHeld = s == 0;
      tCriticalSectionGuard guard(lock);
      order.push_back(s);
    });
    std::this_thread::sleep_for(100ms);  // in line before the next one comes
  }
  lock.leave();

  // The first sleeper is called once the section has changed hands, and held back; meanwhile the
  // thread coming back uses the section.
  const bool called = within(5000ms, [&] { return gHeldBack.load() && comebacks.load() > 1000; });
  EXPECT_TRUE(called) << "the first sleeper was not called, or the section was left idle (" << comebacks
                      << " entries)";
  gClock += 10000000;  // a second later: the call is overdue
  long seen = comebacks.load();
  const bool stopped = within(5000ms, [&] {
    std::this_thread::sleep_for(50ms);
    const long now = comebacks.load();
    return std::exchange(seen, now) == now;
  });
  const long whileLate = comebacks.load();
  openGate();
  EXPECT_TRUE(stopped) << "the section stayed with the thread that keeps coming back ("
                       << whileLate << " entries) while the sleeper it called was overdue";
  for (std::thread& sleeper : sleepers) sleeper.join();
  stop = true;
  comingBack.join();
  EXPECT_EQ((std::vector<int>{0, 1}), order);
}

}  // namespace
}  // namespace nKestrel_19_5
