// The simulated driver under requests from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/simwin/driver/driverRequests.h"

namespace {

using namespace driverTest;
class DriverConcurrency : public NothingLeftOpen {};
namespace attr = simwin::attribute;
namespace st = simwin::driverStatus;

TEST_F(DriverConcurrency, ReadersAndWritersSeeWholeValues) {
  KestrelDriver driver(identityAt(0, 0, 0));
  // The two aliases differ in letter and in length, so a value mixed from both, or cut short,
  // equals neither.
  const std::string a(40, 'a');
  const std::string b(20, 'b');
  constexpr int kRounds = 2000;
  // The threads count problems here and the main thread makes the one assertion after joining
  // them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // In the same round the two writers pick opposite aliases, because t shifts the parity.
        const int32_t s1 = setText(driver, attr::kAlias, (i + t) % 2 ? a : b).status;
        const int32_t s2 = setU32(driver, attr::kBeacon, static_cast<uint32_t>(i % 2)).status;
        // kValueUnchanged is no failure: the other writer may have just stored the same value.
        if ((s1 != st::kOk && s1 != st::kValueUnchanged) || (s2 != st::kOk && s2 != st::kValueUnchanged)) ++failures;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string alias = getText(driver, attr::kAlias);
        // The empty alias is the default, seen until the first write lands.
        if (alias != "" && alias != a && alias != b) ++failures;
        if (getU32(driver, attr::kBeacon) > 1) ++failures;
        if (getU32(driver, attr::kLinkSpeed) != 16) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Each starter hands its call handle to a stopper thread, which finishes the start.
TEST_F(DriverConcurrency, CallsStartedOnOneThreadAndStoppedOnAnother) {
  KestrelDriver driver(identityAt(0, 0, 0));
  constexpr int kCalls = 200;
  // Sized up front, because the driver writes through the address of an element and the vector
  // must not reallocate.
  std::vector<uint64_t> words(kCalls, 0);
  std::vector<std::atomic<int>> finished(kCalls);
  std::atomic<int> published{0};
  std::atomic<int> stopFailures{0};

  std::thread starter([&] {
    for (int i = 0; i < kCalls; ++i) {
      HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      const zyvelaAsyncStartRequest request{addressOf(&words[i]),
                                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event)),
                                             static_cast<uint32_t>(i), 0, 0, 0};
      IoRequest io;
      io.code = ZYVELA_IOCTL_ASYNC_START;
      io.input = &request;
      io.inputSize = sizeof request;
      io.file = 1;
      // A success adds 1 and an error 100, so a final 1 means exactly one successful completion; 2
      // would mean it ran twice.
      driver.dispatch(io, [&finished, i](DWORD error, DWORD) { finished[i] += error == 0 ? 1 : 100; });
      WaitForSingleObject(event, INFINITE);
      // The start is still pending here; the event has served its purpose once it was signalled.
      CloseHandle(event);
      // Storing i + 1 with release order publishes words[i]; the stopper's acquire load then sees
      // the handle before it uses it.
      published.store(i + 1, std::memory_order_release);
    }
  });
  std::thread stopper([&] {
    for (int i = 0; i < kCalls; ++i) {
      while (published.load(std::memory_order_acquire) <= i) std::this_thread::yield();
      if (stop(driver, words[i]).error != 0) ++stopFailures;
    }
  });
  // Meanwhile a third thread keeps the attribute path busy.
  std::thread reader([&] {
    while (published.load(std::memory_order_acquire) < kCalls) (void)getU32(driver, attr::kLinkWidth);
  });
  starter.join();
  stopper.join();
  reader.join();
  EXPECT_EQ(stopFailures.load(), 0);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(finished[i].load(), 1) << i;
  EXPECT_EQ(driver.pendingCount(), 0u);
}

}  // namespace
