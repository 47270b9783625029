// The device interface proxy against a driver that keeps requests pending: on simwin, and in the
// MinGW build under Wine with the kestrel test driver (scripts/wine-e2e). A running asynchronous
// call while other requests come and go on the same proxy, a stop that fails, a cancel that does
// not end the request, and reads and writes that wait in the driver.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "simwin/kestrelDriver.h"
#include "tests/platform/driver/proxyOnDriver.h"
#include "zyvela/protons/driver/windowsU/tAsyncCall.h"

namespace {

using nKestrel_19_5::tInterfaceProxy_KestrelInterface;
using nKestrel_19_5::nZYVELA000::tAsyncCall;
using nKestrel_19_5::nZYVELA000::tStatus;
using Clock = std::chrono::steady_clock;

constexpr const char* kProxySource = "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.cpp";
constexpr long kWorkerWaitMilliseconds = 5000;  // endAsyncCall's bound on its wait for a worker
constexpr uint32_t kCapacity = simwin::byteQueue::kCapacity;

struct Origin {
  int32_t code;
  uint32_t line;
  std::string file;
  bool operator==(const Origin& o) const { return code == o.code && line == o.line && file == o.file; }
};

std::ostream& operator<<(std::ostream& out, const Origin& o) { return out << o.code << " at " << o.file << ":" << o.line; }

Origin originOf(const tStatus& status) { return {status.code, status.line, status.file}; }
Origin fromProxy(int32_t code, uint32_t line) { return {code, line, kProxySource}; }

long millisecondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Polls until condition holds or the time is up; says whether it held.
template <typename Condition>
bool within(long milliseconds, Condition condition) {
  const Clock::time_point start = Clock::now();
  while (!condition()) {
    if (millisecondsSince(start) > milliseconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ProxyOnDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = proxyOnDriver::prepareDevice();
    ASSERT_FALSE(path.empty()) << "no kestrel device";
    objectsBefore = proxyOnDriver::openObjects();
    objectsBeforeNamed = proxyOnDriver::describeOpenObjects();
    tStatus status;
    proxy.open(path.c_str(), status);
    ASSERT_TRUE(proxy.isOpen()) << status.code;
  }
  void TearDown() override {
    proxy.close();
    // A thread that has just been joined may still be letting go of its own objects: a short
    // while is given, a leak stays.
    EXPECT_TRUE(within(1000, [&] { return proxyOnDriver::openObjects() == objectsBefore; }))
        << "the proxy left something open: " << proxyOnDriver::openObjects() << " objects, " << objectsBefore
        << " before\nbefore: " << objectsBeforeNamed << "\nafter:  " << proxyOnDriver::describeOpenObjects();
    proxyOnDriver::finishTest();
  }

  // The worker of a running call is still waiting in the driver after `milliseconds`.
  static bool workerRunning(const tAsyncCall& call, DWORD milliseconds = 0) {
    return WaitForSingleObject(call.thread, milliseconds) == WAIT_TIMEOUT;
  }

  uint32_t vendorId(tStatus& status) {
    uint32_t value = 0;
    uint32_t size = sizeof value;
    proxy.getAttribute(simwin::attribute::kVendorId, &value, &size, status);
    return value;
  }

  long objectsBefore = 0;
  std::string objectsBeforeNamed;
  tInterfaceProxy_KestrelInterface proxy;
};

TEST_F(ProxyOnDriver, ACallStaysRunningWhileAHundredOtherRequestsCompleteAndEndsOnlyAtItsStop) {
  tAsyncCall call;
  tStatus status;
  ASSERT_NE(proxy.beginAsyncCall(1, 7, 2, &call, status), 0u);
  EXPECT_EQ(status.getCode(), 0);
  int completed = 0;
  for (; completed < 100; ++completed) {
    tStatus requestStatus;
    ASSERT_EQ(vendorId(requestStatus), 0x1E7Au);
    ASSERT_EQ(requestStatus.getCode(), 0);
    if (!workerRunning(call)) break;
  }
  EXPECT_EQ(completed, 100) << "the call's worker left its wait after " << completed << " other requests";
  EXPECT_TRUE(workerRunning(call, 200)) << "the call's worker left its wait before the stop";

  proxy.endAsyncCall(&call);
  EXPECT_EQ(call.callHandle, 0u);
  EXPECT_EQ(call.thread, nullptr);
  // The worker's record: its start request went pending, then finished at the stop.
  EXPECT_EQ(originOf(call.status), fromProxy(52011, 110));
}

TEST_F(ProxyOnDriver, AStopThatFailsCancelsOnlyThatCallsRequest) {
  tAsyncCall refused;
  tAsyncCall other;
  tStatus status;
  ASSERT_NE(proxy.beginAsyncCall(1, simwin::asyncCall::kStopRefused, 0, &refused, status), 0u);
  ASSERT_NE(proxy.beginAsyncCall(1, 7, 0, &other, status), 0u);

  const Clock::time_point start = Clock::now();
  proxy.endAsyncCall(&refused);
  EXPECT_LT(millisecondsSince(start), kWorkerWaitMilliseconds) << "the cancel did not end the worker at once";
  EXPECT_EQ(refused.callHandle, 0u);
  EXPECT_EQ(refused.thread, nullptr);
  // Its start request was cancelled (ERROR_OPERATION_ABORTED).
  EXPECT_EQ(originOf(refused.status), fromProxy(-52003, 110));

  EXPECT_TRUE(workerRunning(other, 200)) << "ending one call ended the other";
  proxy.endAsyncCall(&other);
  EXPECT_EQ(originOf(other.status), fromProxy(52011, 110));
}

TEST_F(ProxyOnDriver, ACancelThatDoesNotEndTheRequestLeavesTheWorkerToFinishOnItsOwn) {
  auto call = std::make_unique<tAsyncCall>();
  tStatus status;
  ASSERT_NE(proxy.beginAsyncCall(1, simwin::asyncCall::kStubborn, 0, call.get(), status), 0u);

  // On a thread of its own, so that an endAsyncCall that waited for ever fails here.
  std::atomic<bool> returned{false};
  const Clock::time_point start = Clock::now();
  std::thread ender([&] {
    proxy.endAsyncCall(call.get());
    returned = true;
  });
  if (!within(3 * kWorkerWaitMilliseconds, [&] { return returned.load(); })) {
    ADD_FAILURE() << "endAsyncCall still waits for the worker after " << 3 * kWorkerWaitMilliseconds << " ms";
    proxy.close();  // the file's cleanup ends the request, and so the wait
    ender.join();
    return;
  }
  ender.join();
  EXPECT_GE(millisecondsSince(start), kWorkerWaitMilliseconds - 50) << "it did not wait for the worker first";
  EXPECT_EQ(call->callHandle, 0u);
  EXPECT_EQ(call->thread, nullptr);
  EXPECT_EQ(originOf(call->status), fromProxy(-52007, 240)) << "the record must say the worker outlived the wait";

  // The caller may free the record now; the worker is still in the driver and must never touch
  // it again. Closing the handle is the file's cleanup, which ends the request and the worker.
  call.reset();
  proxy.close();
  EXPECT_TRUE(within(10000, [&] { return proxyOnDriver::openObjects() == objectsBefore; }))
      << "the worker did not finish and let go of its events after its request ended";
}

TEST_F(ProxyOnDriver, ReadsAndWritesGoThroughTheDriversQueue) {
  tStatus status;
  EXPECT_EQ(proxy.write("hello", 5, status), 5u);
  char buffer[16] = {};
  EXPECT_EQ(proxy.read(buffer, sizeof buffer, status), 5u);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(status.getCode(), 0);
}

// One read or write on a thread of its own, which the driver keeps pending.
struct Waiting {
  std::atomic<bool> issuing{false};
  std::atomic<bool> done{false};
  uint32_t count = 0xFFFFFFFFu;
  tStatus status;
  std::thread thread;

  template <typename Operation>
  void start(Operation operation) {
    thread = std::thread([this, operation] {
      issuing = true;
      count = operation(status);
      done = true;
    });
    within(5000, [this] { return issuing.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the driver, and waiting there
  }
};

TEST_F(ProxyOnDriver, APendingReadWaitsForItsOwnCompletionWhileOtherRequestsComplete) {
  char buffer[8] = {};
  Waiting read;
  read.start([&](tStatus& status) { return proxy.read(buffer, sizeof buffer, status); });
  EXPECT_FALSE(read.done) << "a read of the empty queue did not wait";
  for (int i = 0; i < 20; ++i) {
    tStatus status;
    EXPECT_EQ(vendorId(status), 0x1E7Au);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(read.done) << "another request's completion ended the read's wait";

  tStatus writeStatus;
  EXPECT_EQ(proxy.write("abc", 3, writeStatus), 3u);
  read.thread.join();
  EXPECT_EQ(read.count, 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(originOf(read.status), fromProxy(52011, 138)) << "the read went pending and then succeeded";
}

TEST_F(ProxyOnDriver, APendingWriteWaitsForRoom) {
  std::string fill(kCapacity + 4, 'x');
  tStatus status;
  EXPECT_EQ(proxy.write(fill.data(), static_cast<uint32_t>(fill.size()), status), kCapacity);
  Waiting write;
  write.start([&](tStatus& writeStatus) { return proxy.write("zz", 2, writeStatus); });
  EXPECT_FALSE(write.done) << "a write into the full queue did not wait";

  char buffer[kCapacity + 8];
  EXPECT_EQ(proxy.read(buffer, 3, status), 3u);
  write.thread.join();
  EXPECT_EQ(write.count, 2u);
  EXPECT_EQ(originOf(write.status), fromProxy(52011, 169));
  EXPECT_EQ(proxy.read(buffer, sizeof buffer, status), kCapacity - 1);
  EXPECT_EQ(std::string(buffer + kCapacity - 3, 2), "zz");
  EXPECT_EQ(status.getCode(), 0);
}

}  // namespace
