// Many threads at once through the exports: one manager, distinct handles, no deadlock, every
// request reaching its driver exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/libraryTest.h"

namespace kestrelTest {
namespace {

namespace attribute = simwin::attribute;

// Releases every waiting thread at once, so the calls really overlap.
class StartLine {
 public:
  // The count must match the number of threads that will call arriveAndWait: with one thread too
  // few it stays above 0 and the others spin forever. Nothing sets it back, so an object serves
  // for a single start.
  explicit StartLine(int threads) : waiting_(threads) {}
  void arriveAndWait() {
    // The last arrival brings the count to 0 and so frees the rest: with 8 threads, the eighth
    // fetch_sub turns 1 into 0.
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

using ConcurrencyTest = LibraryTest;

TEST_F(ConcurrencyTest, SimultaneousFirstSessionsShareOneManager) {
  installDevices({{1, 2, 3}, {4, 0, 0}});
  constexpr int kThreads = 8;
  StartLine start(kThreads);
  // Both vectors get their full size before a thread starts and are not resized, so each thread
  // writes its own element without a lock. The 1 in results is not a success code.
  std::vector<uint32_t> handles(kThreads, 0);
  std::vector<int32_t> results(kThreads, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arriveAndWait();
      results[i] = k().openSession(&handles[i]);
    });
  }
  // The joins come before the checks, since they make the threads' plain writes visible here.
  for (auto& thread : threads) thread.join();

  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(0, results[i]) << "thread " << i;
  std::set<uint32_t> distinct(handles.begin(), handles.end());
  // Eight distinct handles with smallest 1 and largest 8 can only be 1 to 8, so none was skipped
  // or given twice.
  EXPECT_EQ(static_cast<std::size_t>(kThreads), distinct.size());
  EXPECT_EQ(1u, *distinct.begin());
  EXPECT_EQ(static_cast<uint32_t>(kThreads), *distinct.rbegin());
  EXPECT_EQ(2u, simwin::openCounts().criticalSections) << "one manager besides the process-wide lock";
}

TEST_F(ConcurrencyTest, AttributeTrafficWhileSessionsAndDevicesComeAndGo) {
  // The order matches identifiers below, bus 1 giving 0x0100, so one index d names the same device
  // in both arrays.
  const auto devices = installDevices({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}});
  const uint16_t identifiers[] = {0x0100, 0x0200, 0x0300, 0x0400};
  constexpr std::size_t kDevices = 4;

  // Two sessions with every device open, used by the attribute threads.
  const uint32_t shared[2] = {openSession(), openSession()};
  for (uint32_t session : shared)
    for (uint16_t identifier : identifiers) ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, identifier));
  // The logs must hold just what the threads send, because they are compared with requests at the
  // end. Opens and closes are not counted there, so the comparison also expects them to log
  // nothing.
  simwin::clearRequestLogs();

  constexpr int kAttributeThreads = 6;
  constexpr int kChurnThreads = 3;
  constexpr int kRounds = 60;
  std::atomic<unsigned> requests[kDevices] = {};
  std::atomic<unsigned> failures{0};
  StartLine start(kAttributeThreads + kChurnThreads);
  std::vector<std::thread> threads;

  for (int t = 0; t < kAttributeThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arriveAndWait();
      for (int round = 0; round < kRounds; ++round) {
        // Thread 1 in round 5 takes device 6 % 4 = 2 and session 6 % 2 = 0. Neighbouring threads
        // are thus on different devices in the same round.
        const std::size_t d = static_cast<std::size_t>(t + round) % kDevices;
        const uint32_t session = shared[(t + round) % 2];
        int32_t result;
        if (round % 3 == 0) {
          result = k().setAttributeU32(session, identifiers[d], attribute::kBeacon, static_cast<uint32_t>(round & 1));
        } else if (round % 3 == 1) {
          uint32_t value = 0;
          result = k().getAttributeU32(session, identifiers[d], attribute::kTemperature, &value);
        } else {
          char text[64];
          // The size goes in by address, so it is set to the full 64 again before each call.
          uint64_t size = sizeof text;
          result = k().getAttributeUTF8(session, identifiers[d], attribute::kModelName, text, &size);
        }
        // A beacon set to its current value is a warning, which also returns 0.
        if (result == 0) requests[d].fetch_add(1); else failures.fetch_add(1);
      }
    });
  }
  for (int t = 0; t < kChurnThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arriveAndWait();
      for (int round = 0; round < kRounds / 3; ++round) {
        uint32_t session = 0;
        // Without a session there is nothing to use or close, so the round ends here.
        if (k().openSession(&session) != 0) { failures.fetch_add(1); continue; }
        const std::size_t d = static_cast<std::size_t>(t + round) % kDevices;
        if (k().openDeviceByDeviceIdentifier(session, identifiers[d]) != 0) failures.fetch_add(1);
        uint32_t value = 0;
        if (k().getAttributeU32(session, identifiers[d], attribute::kVendorId, &value) == 0) requests[d].fetch_add(1);
        else failures.fetch_add(1);
        // Even rounds close the device themselves and odd rounds leave it to closeSession, which
        // exercises both ways of ending a connection.
        if (round % 2 == 0) k().closeDevice(session, identifiers[d]);
        k().closeSession(session);  // closes the device when it is still open
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(0u, failures.load());
  for (std::size_t d = 0; d < kDevices; ++d)
    EXPECT_EQ(requests[d].load(), requestsOf(devices[d]).size()) << "device " << identifiers[d];
  for (uint32_t session : shared) k().closeSession(session);
  // The two shared sessions held 2 x 4 = 8 connections. A count above 0 means that one of these,
  // or one from a churn round, was left open.
  EXPECT_EQ(0u, simwin::openCounts().files);
}

}  // namespace
}  // namespace kestrelTest
