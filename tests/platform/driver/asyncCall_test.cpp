// The asynchronous call of tDeviceInterfaceProxy on simwin: start, the running call, stop, and
// the failures of each step.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "codegen/kestrelProtocol.h"
#include "codegen/tInterfaceProxy_KestrelInterface.h"
#include "simwin/kestrelDriver.h"
#include "tests/platform/driver/driverTestSupport.h"
#include "zyvela/protons/driver/windowsU/tAsyncCall.h"

namespace driverTest {
namespace {

using nKestrel_19_5::tInterfaceProxy_KestrelInterface;
using nKestrel_19_5::nZYVELA000::tAsyncCall;

// Gives each test an open proxy on a machine with one device. A fatal failure in SetUp keeps the
// test body from running, so the bodies use the proxy without checking it again.
class AsyncCallTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    device = oneDevice();
    tStatus status;
    proxy.open(simwin::interfacePath(device).c_str(), status);
    ASSERT_TRUE(proxy.isOpen());
  }

  std::string device;
  tInterfaceProxy_KestrelInterface proxy;
  tAsyncCall call;
};

TEST_F(AsyncCallTest, RunsOnAWorkerUntilEnded) {
  tStatus status;
  const uint64_t handle = proxy.beginAsyncCall(0xBEEF, 0x12345678u, 0x5A, &call, status);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(call.callHandle, handle);
  EXPECT_EQ(status.getCode(), 0);
  EXPECT_NE(call.thread, nullptr);
  // The record refers to the proxy through its iInterfaceProxy base, whose address may differ from
  // that of the whole object; the cast makes the two pointers comparable.
  EXPECT_EQ(call.proxy, static_cast<nKestrel_19_5::nZYVELA000::iInterfaceProxy*>(&proxy));
  EXPECT_EQ(simwin::driver(device).pendingCount(), 1u);
  EXPECT_EQ(simwin::openCounts().threads, 1u);

  // The start request as the driver received it: the record's own 24 bytes.
  const std::vector<simwin::LoggedRequest> log = simwin::requestLog(device);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, 0x0022FC00u);
  EXPECT_EQ(log[0].inputSize, 24u);
  // The start request has no output buffer. The call handle comes back through callHandleAddress,
  // which is part of the input.
  EXPECT_EQ(log[0].outputSize, 0u);
  std::vector<uint8_t> input = log[0].input;
  // The fields fill 8 + 8 + 4 + 2 + 1 = 23 bytes. The last of the 24 is padding with no defined
  // value, so it is cleared before the comparison.
  input[23] = 0;  // padding
  std::vector<uint8_t> expected(24, 0);
  put<uint64_t>(expected, 0, call.request.callHandleAddress);
  put<uint64_t>(expected, 8, call.request.event);
  put<uint32_t>(expected, 16, 0x12345678u);
  put<uint16_t>(expected, 20, 0xBEEF);
  put<uint8_t>(expected, 22, 0x5A);
  EXPECT_EQ(input, expected);
  EXPECT_NE(call.request.event, 0u);

  // Other requests go through while the worker is blocked in the driver.
  char serial[64] = {};
  // Goes in as the capacity of the buffer and comes back as the length of the text including its
  // NUL.
  uint32_t size = sizeof serial;
  tStatus getStatus;
  proxy.getAttribute(simwin::attribute::kSerialNumber, serial, &size, getStatus);
  EXPECT_EQ(getStatus.getCode(), 0);
  EXPECT_EQ(size, std::strlen(serial) + 1);

  // Lets the worker report its pending request before the call is ended, because the warning 52011
  // is expected in its record below.
  waitForPendingAsserts(1);
  proxy.endAsyncCall(&call);
  EXPECT_EQ(call.callHandle, 0u);
  EXPECT_EQ(call.thread, nullptr);
  EXPECT_EQ(simwin::driver(device).pendingCount(), 0u);
  EXPECT_EQ(simwin::openCounts().threads, 0u);
  EXPECT_EQ(simwin::openCounts().events, 1u) << "only the event the proxy keeps for its requests";
  // The worker waited for its start request to finish (see the pending-request tests).
  EXPECT_EQ(originOf(call.status), fromProxy(52011, 110));

  const std::vector<simwin::LoggedRequest> after = simwin::requestLog(device);
  // The log now holds the start, the attribute request and the stop, in that order. The stop
  // carries nothing but the eight-byte call handle.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].code, 0x0022FC04u);
  std::vector<uint8_t> stop;
  put<uint64_t>(stop, 0, handle);
  EXPECT_EQ(after[2].input, stop);
}

TEST_F(AsyncCallTest, RefusedStartMergesTheWorkersFailureAndLeavesTheCallIdle) {
  tStatus status;
  EXPECT_EQ(proxy.beginAsyncCall(1, simwin::asyncCall::kRefuse, 3, &call, status), 0u);
  EXPECT_EQ(originOf(status), fromProxy(-52002, 110));
  EXPECT_EQ(originOf(call.status), fromProxy(-52002, 110));
  EXPECT_EQ(call.callHandle, 0u);
  EXPECT_EQ(call.thread, nullptr);
  EXPECT_EQ(simwin::openCounts().threads, 0u);
  // No ordinary request was made, so the proxy has no event of its own yet, and those created for
  // the call must be closed again. This is why the count is 0 here and 1 after a call that was
  // stopped.
  EXPECT_EQ(simwin::openCounts().events, 0u);

  simwin::startCallRecording();
  // Ending an idle record must be harmless: with no handle and no thread in it, not a single
  // system call is made.
  proxy.endAsyncCall(&call);
  EXPECT_EQ(simwin::stopCallRecording(), std::vector<std::string>{});
}

TEST_F(AsyncCallTest, BeginResetsTheWorkersRecord) {
  // Stands for a failure left over from an earlier use of the record. If it survived the start,
  // the final code would be -52003 and not the pending warning.
  call.status = failedStatus(-52003);
  tStatus status;
  ASSERT_NE(proxy.beginAsyncCall(1, 2, 3, &call, status), 0u);
  waitForPendingAsserts(1);
  proxy.endAsyncCall(&call);
  EXPECT_EQ(status.getCode(), 0);
  EXPECT_EQ(call.status.getCode(), 52011);
}

TEST_F(AsyncCallTest, FailedStopCancelsTheStartAndWaitsForTheWorker) {
  tStatus status;
  ASSERT_NE(proxy.beginAsyncCall(1, 2, 3, &call, status), 0u);
  waitForPendingAsserts(1);
  // The driver already holds the start request at this point, so the scripted failure falls on the
  // stop request.
  simwin::driver(device).scriptCallFailure(ERROR_GEN_FAILURE);

  simwin::startCallRecording();
  proxy.endAsyncCall(&call);
  const std::vector<std::string> calls = simwin::stopCallRecording();
  // The count shows that the cancel path ran. The code alone could not, as ERROR_GEN_FAILURE and
  // the aborted start both map to -52003.
  EXPECT_EQ(countOf(calls, "CancelIoEx"), 1u);

  EXPECT_EQ(call.callHandle, 0u);
  EXPECT_EQ(call.thread, nullptr);
  EXPECT_EQ(simwin::openCounts().threads, 0u) << "the worker must have ended";
  EXPECT_EQ(simwin::driver(device).pendingCount(), 0u);
  // The cancelled start request (ERROR_OPERATION_ABORTED) is the worker's last word.
  EXPECT_EQ(originOf(call.status), fromProxy(-52003, 110));
}

TEST_F(AsyncCallTest, EndAfterTheDeviceWentAwayStillReleasesTheWorker) {
  tStatus status;
  ASSERT_NE(proxy.beginAsyncCall(1, 2, 3, &call, status), 0u);
  waitForPendingAsserts(1);
  // Removing the device also ends the pending start request, so the worker can finish although no
  // stop can reach the driver. Its record then holds the removal error.
  simwin::unplug(device);
  proxy.endAsyncCall(&call);
  EXPECT_EQ(call.callHandle, 0u);
  EXPECT_EQ(simwin::openCounts().threads, 0u);
  EXPECT_EQ(originOf(call.status), fromProxy(-52020, 110));
}

TEST_F(AsyncCallTest, ACancelThatFailsLeavesTheWorkerToFinishOnItsOwn) {
  // Allocated separately so that it can be freed while the worker is still running.
  auto record = std::make_unique<tAsyncCall>();
  tStatus status;
  ASSERT_NE(proxy.beginAsyncCall(1, simwin::asyncCall::kStopRefused, 3, record.get(), status), 0u);
  waitForPendingAsserts(1);
  // The driver refuses the stop and the cancel fails too, so nothing ends the start request and
  // the wait for the worker has to time out.
  simwin::injectFailure("CancelIoEx", ERROR_INVALID_HANDLE);
  simwin::startCallRecording();
  proxy.endAsyncCall(record.get());
  const std::vector<std::string> calls = simwin::stopCallRecording();
  EXPECT_EQ(countOf(calls, "CancelIoEx"), 1u);
  EXPECT_EQ(countOf(calls, "WaitForSingleObject"), 1u) << "one bounded wait, after the cancel";
  // The timeout is written to the record before it is given up. The thread handle is cleared as
  // well, so the caller has nothing left to wait on.
  EXPECT_EQ(originOf(record->status), fromProxy(-52007, 240));
  EXPECT_EQ(record->thread, nullptr);
  EXPECT_EQ(record->callHandle, 0u);
  EXPECT_EQ(simwin::openCounts().threads, 1u) << "the worker is still in the driver";

  // The record goes; the worker must not touch it when its request ends at the file's cleanup
  // (ASan would see it). It then lets go of its two events and ends.
  record.reset();
  // Closing the file makes the driver finish the request it still holds, which releases the
  // worker.
  proxy.close();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // There is no thread handle to wait for, so the counts are polled. The steady clock keeps the
  // limit of ten seconds independent of changes to the system time.
  while ((simwin::openCounts().threads != 0 || simwin::openCounts().events != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(simwin::openCounts().threads, 0u) << "the worker did not end after its request did";
  EXPECT_EQ(simwin::openCounts().events, 0u);
}

TEST_F(AsyncCallTest, EndingOneCallCancelsNoOtherCallOfTheProxy) {
  tAsyncCall refused, other;
  tStatus status;
  ASSERT_NE(proxy.beginAsyncCall(1, simwin::asyncCall::kStopRefused, 3, &refused, status), 0u);
  ASSERT_NE(proxy.beginAsyncCall(1, 2, 3, &other, status), 0u);
  waitForPendingAsserts(2);
  // The stop is refused, so this call has to be cancelled. The cancel must name this one request:
  // CancelIoEx without an OVERLAPPED would end both starts, since they share the file handle.
  proxy.endAsyncCall(&refused);
  EXPECT_EQ(originOf(refused.status), fromProxy(-52003, 110));
  EXPECT_EQ(simwin::driver(device).pendingCount(), 1u) << "the other call's start request went too";
  proxy.endAsyncCall(&other);
  EXPECT_EQ(originOf(other.status), fromProxy(52011, 110));
}

struct StartStepFailure {
  const char* name;
  const char* function;
  DWORD error;
  int32_t code;
  // Source line the status must name, which tells apart steps that fail with the same code.
  uint32_t line;
  unsigned skip = 0;  // calls of the function that succeed first
};

class StartStepFailureTest : public AsyncCallTest, public ::testing::WithParamInterface<StartStepFailure> {};

TEST_P(StartStepFailureTest, IsRecordedAndStartsNothing) {
  const StartStepFailure& failure = GetParam();
  // The expectations below make sense only if simwin can make this function fail, so a name it
  // does not support stops the case here.
  ASSERT_TRUE(simwin::canInjectFailure(failure.function));
  simwin::injectFailure(failure.function, failure.error, 1, failure.skip);
  tStatus status;
  EXPECT_EQ(proxy.beginAsyncCall(1, 2, 3, &call, status), 0u);
  EXPECT_EQ(originOf(status), fromProxy(failure.code, failure.line));
  EXPECT_EQ(call.callHandle, 0u);
  EXPECT_TRUE(simwin::requestLog(device).empty());
  // Covers what earlier steps created: one event when the second CreateEventA fails, two when the
  // thread cannot be started.
  EXPECT_EQ(simwin::openCounts().events, 0u);
  EXPECT_EQ(simwin::openCounts().threads, 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, StartStepFailureTest,
                         ::testing::Values(StartStepFailure{"CreateEvent", "CreateEventA", ERROR_NOT_ENOUGH_MEMORY,
                                                            -52000, 205},
                                           StartStepFailure{"RequestEvent", "CreateEventA", ERROR_NOT_ENOUGH_MEMORY,
                                                            -52000, 206, 1},
                                           StartStepFailure{"ModuleReference", "GetModuleHandleExA",
                                                            ERROR_MOD_NOT_FOUND, -52003, 207},
                                           StartStepFailure{"StartThread", "_beginthreadex",
                                                            ERROR_NOT_ENOUGH_MEMORY, -52000, 212}),
                         [](const ::testing::TestParamInfo<StartStepFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace driverTest
