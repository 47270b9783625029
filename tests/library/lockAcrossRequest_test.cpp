// The manager's lock is held across a driver request: while one request is held inside the
// driver, a call on another session and device, an OpenSession and a GetDevices all wait, and no
// second request reaches a driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "tests/library/support/libraryTest.h"

namespace kestrelTest {
namespace {

using LockAcrossRequestTest = LibraryTest;
using Clock = std::chrono::steady_clock;

template <typename Condition>
bool within(std::chrono::milliseconds limit, Condition condition) {
  const Clock::time_point end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A call on a thread of its own, with its result once it returns.
struct Call {
  std::atomic<bool> returned{false};
  int32_t result = 1;
  std::thread thread;
  template <typename F>
  void start(F call) {
    thread = std::thread([this, call] {
      result = call();
      returned = true;
    });
  }
};

TEST_F(LockAcrossRequestTest, EveryOtherCallWaitsWhileARequestIsInTheDriver) {
  const std::vector<std::string> devices = installDevices({{1, 0, 0}, {2, 0, 0}});
  const uint16_t first = 0x0100, second = 0x0200;
  const uint32_t one = openSession();
  const uint32_t two = openSession();
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(one, first));
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(two, second));
  simwin::clearRequestLogs();
  simwin::DriverControl firstDriver = simwin::driver(devices[0]);
  simwin::DriverControl secondDriver = simwin::driver(devices[1]);
  firstDriver.holdRequests(true);
  secondDriver.holdRequests(true);  // a request that reached it would be counted there too

  Call held;
  uint32_t value = 0;
  held.start([&] { return k().getAttributeU32(one, first, simwin::attribute::kVendorId, &value); });
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return firstDriver.heldRequests() == 1; }));

  Call otherDevice, newSession, devicesList;
  uint32_t otherValue = 0, session = 0, count = 4;
  uint16_t identifiers[4] = {};
  otherDevice.start([&] { return k().getAttributeU32(two, second, simwin::attribute::kVendorId, &otherValue); });
  newSession.start([&] { return k().openSession(&session); });
  devicesList.start([&] { return k().getDevices(two, identifiers, &count); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(otherDevice.returned) << "a call on another session and device did not wait";
  EXPECT_FALSE(newSession.returned) << "OpenSession did not wait";
  EXPECT_FALSE(devicesList.returned) << "GetDevices did not wait";
  EXPECT_EQ(firstDriver.heldRequests(), 1u);
  EXPECT_EQ(secondDriver.heldRequests(), 0u) << "a second request reached a driver";
  EXPECT_TRUE(simwin::requestLog(devices[1]).empty());

  firstDriver.holdRequests(false);
  secondDriver.holdRequests(false);
  for (Call* call : {&held, &otherDevice, &newSession, &devicesList}) call->thread.join();
  EXPECT_EQ(0, held.result);
  EXPECT_EQ(0x1E7Au, value);
  EXPECT_EQ(0, otherDevice.result);
  EXPECT_EQ(0x1E7Au, otherValue);
  EXPECT_EQ(0, newSession.result);
  EXPECT_EQ(3u, session);
  EXPECT_EQ(0, devicesList.result);
  EXPECT_EQ(2u, count);
  k().closeSession(one);
  k().closeSession(two);
  k().closeSession(session);
}

}  // namespace
}  // namespace kestrelTest
