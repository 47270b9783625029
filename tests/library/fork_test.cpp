// fork in a process whose other threads are calling the library (a test runner that forks while
// a poller runs, Python's multiprocessing): the new process has only the forking thread, and its
// calls must not wait for the locks that the threads it does not have held or waited for. Each
// child finds the parent's device refused, opens a session of its own and makes a request with
// it, unloads the library (which must close all it had open, the parent's sessions and devices
// among them) and exits; it is given 10 s.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/libraryTest.h"

namespace kestrelTest {
namespace {

namespace attribute = simwin::attribute;

using ForkTest = LibraryTest;

// What a child ends with.
enum Outcome { kServed = 0, kRequestFailed = 3, kStillLoaded = 4, kLeftOpen = 5, kParentsDeviceServed = 6 };

TEST_F(ForkTest, AProcessForkedWhileOtherThreadsCallTheLibraryCanCallIt) {
  installDevices({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}});
  const uint32_t session = openSession();
  const std::vector<uint16_t> devices = {0x0100, 0x0200, 0x0300, 0x0400};
  for (uint16_t device : devices) ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, device));

  // Four threads make requests in a loop, so that at a fork one of them holds the lock and
  // others wait for it, in the section or asleep in line.
  std::atomic<bool> stop{false};
  std::atomic<long> requests{0};
  std::vector<std::thread> callers;
  for (uint16_t device : devices) {
    callers.emplace_back([&, device] {
      while (!stop) {
        uint32_t value = 0;
        if (k().getAttributeU32(session, device, attribute::kVendorId, &value) == 0) ++requests;
      }
    });
  }
  while (requests.load() < 1000) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::vector<std::string> failures;
  for (int i = 0; i < 40 && failures.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      uint32_t value = 0;
      // The parent's device is not the new process's (the machine's handles are per process):
      // a clear failure, at once. A session of its own is served.
      if (k().getAttributeU32(session, devices[0], attribute::kVendorId, &value) == 0) _exit(kParentsDeviceServed);
      uint32_t own = 0;
      if (k().openSession(&own) != 0 || k().openDeviceByDeviceIdentifier(own, devices[0]) != 0 ||
          k().getAttributeU32(own, devices[0], attribute::kVendorId, &value) != 0) {
        _exit(kRequestFailed);
      }
      if (!k().unload()) _exit(kStillLoaded);
      _exit(simwin::openCounts() == simwin::OpenCounts{} ? kServed : kLeftOpen);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      failures.push_back("child " + std::to_string(i) + " waited for ever");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != kServed) {
      failures.push_back("child " + std::to_string(i) + " ended with " + std::to_string(status));
    }
  }
  stop = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  // The parent goes on as before.
  uint32_t value = 0;
  EXPECT_EQ(0, k().getAttributeU32(session, devices[0], attribute::kVendorId, &value));
  k().closeSession(session);
}

// A fork does not wait for another thread's request: a slow device (a request held in the driver
// until the test lets it go) keeps the lock of the parent's sessions for as long as it takes, and
// a process forked meanwhile has none of the parent's handles to use it with anyway. The fork
// returns while the request is still held; the child is served through a session of its own.
TEST_F(ForkTest, AForkDoesNotWaitForAnotherThreadsRequestInASlowDevice) {
  const std::vector<std::string> ids = installDevices({{1, 0, 0}});
  const uint32_t session = openSession();
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, 0x0100));
  simwin::DriverControl driver = simwin::driver(ids[0]);
  driver.holdRequests(true);
  std::thread caller([&] {
    uint32_t value = 0;
    EXPECT_EQ(0, k().getAttributeU32(session, 0x0100, attribute::kVendorId, &value));
  });
  while (driver.heldRequests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The request is let go after 10 s at the latest, so that a fork that waits for it ends too.
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    for (int i = 0; i < 1000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    released = true;
    driver.holdRequests(false);
  });
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    uint32_t own = 0, value = 0;
    if (k().openSession(&own) != 0 || k().openDeviceByDeviceIdentifier(own, 0x0100) != 0) _exit(kRequestFailed);
    // The parent's session, closed here as a binding's finalised session object would close it,
    // is none of the child's own.
    k().closeSession(session);
    if (k().getAttributeU32(own, 0x0100, attribute::kVendorId, &value) != 0) _exit(kRequestFailed);
    if (!k().unload()) _exit(kStillLoaded);
    _exit(simwin::openCounts() == simwin::OpenCounts{} ? kServed : kLeftOpen);
  }
  const bool forkWaited = released.exchange(true);
  releaser.join();
  caller.join();
  ASSERT_GT(child, 0);
  EXPECT_FALSE(forkWaited) << "the fork waited for the other thread's request";
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kServed) << "child ended with " << status;
  k().closeSession(session);
}

}  // namespace
}  // namespace kestrelTest
