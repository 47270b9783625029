// The library's small units: device identifiers, the boundary's exception translation and the
// lock type.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "source/user/makeDeviceIdentifier.h"
#include "source/user/translateCurrentException.h"
#include "zyerr/Exception.h"
#include "zyvela/quarks/synchronization/tCriticalSection.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace {

using nZYVELA000::setStatus;
using nZYVELA000::tCriticalSection;
using nZYVELA000::tCriticalSectionGuard;
using nZYVELA000::tStatus;

// The parts are wider than the uint8_t parameters so that a failure message prints them as
// numbers, not as characters.
struct IdentifierCase {
  unsigned bus, device, function;
  uint16_t identifier;
};

// The parts are ORed as bus << 8, device << 3 and function: 1:2.3 gives 0x0100 | 0x0010 | 0x0003 =
// 0x0113. Nothing is masked to its field, so device 40 gives 0x0140, which overlaps bus 1 and
// leaves 0x0140, where a sum would give 0x0240.
TEST(MakeDeviceIdentifier, CombinesTheLocationBits) {
  const IdentifierCase cases[] = {
      {0, 0, 0, 0x0000},       {1, 2, 3, 0x0113},     {3, 0, 0, 0x0300},   {1, 0, 1, 0x0101},
      {0xFF, 31, 7, 0xFFFF},   {1, 40, 0, 0x0140},    {0, 255, 0, 0x07F8}, {0, 0, 255, 0x00FF},
      {255, 255, 255, 0xFFFF}, {0x80, 0, 0, 0x8000},
  };
  for (const IdentifierCase& c : cases) {
    EXPECT_EQ(c.identifier, makeDeviceIdentifier(static_cast<uint8_t>(c.bus), static_cast<uint8_t>(c.device),
                                                 static_cast<uint8_t>(c.function)))
        << c.bus << ":" << c.device << "." << c.function;
  }
  // This is checked when the test is compiled, so it stops the build if the function is no longer
  // constexpr.
  static_assert(makeDeviceIdentifier(1, 2, 3) == 0x0113, "usable in constant expressions");
}

struct TranslationCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*raise)();
  int32_t code;
};

// Shows that the translation matches by base class and not by the exact type.
struct DerivedOutOfRange : std::out_of_range {
  DerivedOutOfRange() : std::out_of_range("index") {}
};

// The error is recorded in a scope instead of being thrown by hand; it must still leave this
// function as an exception that carries -52006.
void raiseRecord() {
  nZYVELA000::tStatusScope scope;
  setStatus(scope, -52006, "kestrel", "zyvela/somewhere.cpp", 12);
}

TEST(TranslateCurrentException, MapsEachKindToItsCode) {
  // Exceptions that carry a code keep it, out_of_range and its subclasses become -388831, and the
  // rest become -388832, even a thrown int that has no std::exception base.
  const TranslationCase cases[] = {
      {"library raise", [] { zyerr::throwError(-388839, "(-388830-9)", "source/user/x.cpp", 418); }, -388839},
      {"driver code", [] { zyerr::throwError(-20005, "l_Status.getCode()", "source/user/x.cpp", 273); }, -20005},
      {"platform record", raiseRecord, -52006},
      {"out_of_range", [] { throw std::out_of_range("at"); }, -388831},
      {"derived out_of_range", [] { throw DerivedOutOfRange(); }, -388831},
      {"bad_alloc", [] { throw std::bad_alloc(); }, -388832},
      {"length_error", [] { throw std::length_error("long"); }, -388832},
      {"runtime_error", [] { throw std::runtime_error("x"); }, -388832},
      {"int", [] { throw 5; }, -388832},
  };
  for (const TranslationCase& c : cases) {
    // No case expects 0, so a case that raises nothing fails as well.
    int32_t code = 0;
    try {
      c.raise();
    } catch (...) {
      // The function takes no argument and works on the exception being handled, so it has to be
      // called inside the handler.
      code = translateCurrentException();
    }
    EXPECT_EQ(c.code, code) << c.name;
  }
}

TEST(CriticalSection, InitialisesAndIsRecursiveForItsOwner) {
  tStatus status;
  tCriticalSection lock(status);
  EXPECT_EQ(0, status.getCode());
  EXPECT_TRUE(lock.isInitialised());
  {
    tCriticalSectionGuard outer(lock);
    // With a lock that is not recursive, this second entry by the same thread would block forever.
    tCriticalSectionGuard inner(lock);
  }
  // Released twice: another thread gets it.
  bool entered = false;
  // The check needs a second thread: the owner could enter again even if one of its two releases
  // had been lost.
  std::thread other([&] {
    tCriticalSectionGuard guard(lock);
    entered = true;
  });
  other.join();
  EXPECT_TRUE(entered);
}

TEST(CriticalSection, LeavesAnErrorRecordAlone) {
  tStatus status;
  setStatus(status, -52003, "kestrel", "earlier.cpp", 7);
  // A status that already holds an error makes the constructor leave both alone: the lock stays
  // uninitialised and the earlier code and file survive.
  tCriticalSection lock(status);
  EXPECT_FALSE(lock.isInitialised());
  EXPECT_EQ(-52003, status.getCode());
  EXPECT_STREQ("earlier.cpp", status.file);
}

TEST(CriticalSection, GuardReleasesWhenAnExceptionPasses) {
  tStatus status;
  tCriticalSection lock(status);
  try {
    // Unwinding destroys the guard before the handler below runs. If the lock were still held, the
    // other thread would block and join would hang.
    tCriticalSectionGuard guard(lock);
    throw std::runtime_error("midway");
  } catch (const std::runtime_error&) {
  }
  bool entered = false;
  std::thread other([&] {
    tCriticalSectionGuard guard(lock);
    entered = true;
  });
  other.join();
  EXPECT_TRUE(entered);
}

// Waiters that get the lock while spinning (short holds) and ones that sleep through a long hold
// alike: one owner at a time, each entry counted, the owner's second entry recursive.
TEST(CriticalSection, ExcludesOtherThreadsWhetherTheyWaitSpinningOrSleeping) {
  tStatus status;
  tCriticalSection lock(status);
  ASSERT_TRUE(lock.isInitialised());
  constexpr int kThreads = 6;
  constexpr int kEntries = 3000;
  // These three are plain variables on purpose of the check: the lock alone orders access to them,
  // so a second owner can show up as an overlap or as a lost increment.
  long counter = 0;
  bool inside = false;
  int overlaps = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t sleeps at entries t, 1000 + t and 2000 + t, so the 6 threads make 18 long holds
      // of 20 ms, about 360 ms in total.
      for (int i = 0; i < kEntries; ++i) {
        tCriticalSectionGuard guard(lock);
        tCriticalSectionGuard again(lock);
        if (inside) ++overlaps;
        inside = true;
        ++counter;
        // Now and then a long hold, as a slow request makes: the others stop spinning and sleep.
        if (i % 1000 == t) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Cleared while both guards are still held, since they release at the end of the loop
        // body; the next owner must find it false.
        inside = false;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kEntries);
  EXPECT_EQ(overlaps, 0);
}

// Ends the process with a message if the scope it guards has not ended within the limit: a lock
// that makes a thread wait for ever would otherwise hang the test run.
class Watchdog {
 public:
  Watchdog(const char* what, std::chrono::seconds limit)
      : thread_([this, what, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "still waiting after %lld s: %s\n", static_cast<long long>(limit.count()), what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ended_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// Waiters that came one after another while the lock was held get it in that order, each of them
// while the owner keeps taking it back the moment it has left it; also more of them than the
// line has words to sleep on, so that tickets share a word.
class CriticalSectionOrder : public ::testing::TestWithParam<int> {};

TEST_P(CriticalSectionOrder, ServesWaitersInTheOrderTheyCameWhileTheOwnerKeepsComingBack) {
  tStatus status;
  tCriticalSection lock(status);
  ASSERT_TRUE(lock.isInitialised());
  const int kWaiters = GetParam();
  std::vector<int> order;  // written under the lock
  std::atomic<int> served{0};
  const Watchdog watchdog("waiters behind an owner that keeps coming back", std::chrono::seconds(30));
  lock.enter();
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, w] {
      tCriticalSectionGuard guard(lock);
      order.push_back(w);
      ++served;
    });
    // In line before the next one comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaiters > 4 ? 50 : 100));
  }
  lock.leave();
  long comebacks = 0;
  while (served.load() < kWaiters) {
    tCriticalSectionGuard guard(lock);
    ++comebacks;
  }
  for (std::thread& waiter : waiters) waiter.join();
  std::vector<int> arrival(kWaiters);
  for (int w = 0; w < kWaiters; ++w) arrival[w] = w;
  EXPECT_EQ(arrival, order) << "after " << comebacks << " entries of the owner";
}

INSTANTIATE_TEST_SUITE_P(Waiters, CriticalSectionOrder, ::testing::Values(4, 24));

// The owner entering again does not queue behind the threads waiting for it to leave.
TEST(CriticalSection, ItsOwnerEntersAgainWhileOthersWait) {
  tStatus status;
  tCriticalSection lock(status);
  ASSERT_TRUE(lock.isInitialised());
  std::atomic<int> entered{0};
  const Watchdog watchdog("the owner entering again while others wait", std::chrono::seconds(20));
  lock.enter();
  std::vector<std::thread> waiters;
  for (int w = 0; w < 3; ++w) {
    waiters.emplace_back([&] {
      tCriticalSectionGuard guard(lock);
      ++entered;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // one waits in the section, two in line
  {
    tCriticalSectionGuard again(lock);
    tCriticalSectionGuard third(lock);
    EXPECT_EQ(0, entered.load());
  }
  EXPECT_EQ(0, entered.load()) << "a waiter entered while the owner still held the lock once";
  lock.leave();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(3, entered.load());
}

}  // namespace
}  // namespace nKestrel_19_5
