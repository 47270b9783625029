/*
 * Exercises DeviceIoControl and its companions against one simulated kestrel device, from requests
 * that finish at once to ones that stay pending until they are stopped, cancelled, unplugged or
 * closed. The fixture opens an overlapped handle to the device; one helper sends a request that
 * completes immediately, another starts one that stays pending, and a third stops it by the call
 * handle the driver wrote. The tests then compare the return value, the last error, the OVERLAPPED
 * and the events, since each outcome must agree across them.
 */
#include <cstring>

#include "codegen/kestrelProtocol.h"
#include "tests/simwin/machine/helpers.h"

namespace simwin {
namespace {

class Io : public SimwinFixture {
 protected:
  MachineSpec machine() const override { return test::oneDevice(); }
  // The base fixture is set up first because the device list and path are looked up in its
  // machine. If the open fails, the ASSERT keeps the test body from running.
  void SetUp() override {
    SimwinFixture::SetUp();
    id_ = kestrelDevices()[0];
    file_ = std::make_unique<test::Handle>(test::openDevice(interfacePath(id_)));
    ASSERT_TRUE(file_->valid());
  }
  void TearDown() override {
    // The device handle closes before the base teardown, while the fixture it belongs to still
    // stands.
    file_.reset();
    SimwinFixture::TearDown();
  }
  BOOL getSerial(HANDLE h, OVERLAPPED* ov, DWORD* returned, kestrelGetAttributeReply& reply, char* value) {
    kestrelAttributeRequest request = {};
    request.attribute = 1;
    // The request carries the address of the text buffer, so the serial number lands in value and
    // not in reply. The caller must supply at least the 32 bytes promised in size.
    request.buffer = reinterpret_cast<uintptr_t>(value);
    request.size = 32;
    // The request log gives this number back, which lets the first test check that it was picked
    // out of the input.
    request.callerStatus = 52011;
    return DeviceIoControl(h, KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, returned, ov);
  }
  // Starts an asynchronous call; the request stays pending in the driver.
  BOOL startCall(OVERLAPPED& ov, uint64_t& callHandle, HANDLE ready) {
    zyvelaAsyncStartRequest start = {};
    // The driver writes the call handle through this address and signals the event, so callHandle
    // and ov must both outlive the pending request. Wait for the event before reading callHandle.
    start.callHandleAddress = reinterpret_cast<uintptr_t>(&callHandle);
    start.event = reinterpret_cast<uintptr_t>(ready);
    return DeviceIoControl(file_->get(), ZYVELA_IOCTL_ASYNC_START, &start, sizeof start, nullptr, 0, nullptr, &ov);
  }
  // Needs the value that the started call stored. The local OVERLAPPED is enough because a stop
  // completes before DeviceIoControl returns, which is why callers expect TRUE.
  BOOL stopCall(uint64_t callHandle) {
    OVERLAPPED ov = {};
    return DeviceIoControl(file_->get(), ZYVELA_IOCTL_ASYNC_STOP, &callHandle, 8, nullptr, 0, nullptr, &ov);
  }
  std::string id_;
  std::unique_ptr<test::Handle> file_;
};

TEST_F(Io, ARequestCompletedAtOnceReturnsTrueAndFillsTheOverlapped) {
  test::Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov = {};
  ov.hEvent = event.get();
  kestrelGetAttributeReply reply = {};
  char value[32] = {};
  DWORD returned = 0;
  ASSERT_TRUE(getSerial(file_->get(), &ov, &returned, reply, value));
  // The count covers the reply structure, whose size is 8 as the log shows below. The text written
  // through the request's pointer is not part of it.
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(ov.InternalHigh, 8u);
  // A zero timeout only polls, so this passes only if the event was already set when the request
  // returned.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_STREQ(value, "KST-ONE");
  DWORD n = 0;
  // Asking for the result of a finished request is allowed even with waiting on, and gives the
  // same count again.
  EXPECT_TRUE(GetOverlappedResult(file_->get(), &ov, &n, TRUE));
  EXPECT_EQ(n, 8u);

  const std::vector<LoggedRequest> log = requestLog(id_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, KESTREL_IOCTL_GET_ATTRIBUTE);
  EXPECT_EQ(log[0].inputSize, 24u);
  EXPECT_EQ(log[0].input.size(), 24u);
  EXPECT_EQ(log[0].outputSize, 8u);
  EXPECT_EQ(log[0].callerStatus, 52011);
}

TEST_F(Io, AFailedRequestLeavesTheOverlappedPending) {
  // This style runs the death test in a freshly executed process, which avoids forking a process
  // that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  driver(id_).scriptCallFailure(ERROR_GEN_FAILURE);
  OVERLAPPED ov = {};
  kestrelGetAttributeReply reply = {};
  char value[32];
  // A recognisable value shows that a failed request leaves the byte count untouched.
  DWORD returned = 0xAAAA;
  EXPECT_FALSE(getSerial(file_->get(), &ov, &returned, reply, value));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(returned, 0xAAAAu);
  EXPECT_EQ(ov.Internal, STATUS_PENDING);
  DWORD n;
  EXPECT_FALSE(GetOverlappedResult(file_->get(), &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  // No request is in flight that could ever complete this OVERLAPPED, so a waiting call would
  // hang. The simulation ends the process with a message instead.
  EXPECT_DEATH(GetOverlappedResult(file_->get(), &ov, &n, TRUE), "misuse of GetOverlappedResult");
}

TEST_F(Io, BadHandlesAndMissingPaths) {
  OVERLAPPED ov = {};
  kestrelGetAttributeReply reply;
  char value[32];
  for (HANDLE bad : {HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(uintptr_t(0x4444))}) {
    EXPECT_FALSE(getSerial(bad, &ov, nullptr, reply, value));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(ov.Internal, STATUS_PENDING);
  }
  // A device path with no device behind it and an ordinary path with no directory behind it give
  // different errors.
  EXPECT_EQ(test::openDevice("\\\\?\\root#nosuch#0000#{18fa3e16-aa1a-43df-bef5-c5c9198fc205}"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(test::openDevice("C:\\no\\such\\file"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  std::string upper = interfacePath(id_);
  // Device paths match without regard to case. The cast to unsigned char matters because toupper
  // is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  test::Handle again(test::openDevice(upper));
  EXPECT_TRUE(again.valid());
  // Starting from 5 shows that the refused read sets the count to zero.
  DWORD n = 5;
  EXPECT_FALSE(ReadFile(file_->get(), value, 16, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(n, 0u);
}

TEST_F(Io, APendingRequestCompletesThroughTheOverlapped) {
  test::Handle ready(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  test::Handle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov = {};
  ov.hEvent = done.get();
  uint64_t callHandle = 0;
  // FALSE together with ERROR_IO_PENDING means the request was started, not that it failed.
  EXPECT_FALSE(startCall(ov, callHandle, ready.get()));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The call handle is meaningful only after this wait, and stopCall below depends on it.
  EXPECT_EQ(WaitForSingleObject(ready.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(callHandle, 0u);
  EXPECT_EQ(openCounts().pendingRequests, 1u);
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(file_->get(), &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  OVERLAPPED other = {};
  // Requests are matched by the address of their OVERLAPPED, so naming another one must leave the
  // real request running. The stop that follows relies on that.
  EXPECT_FALSE(CancelIoEx(file_->get(), &other));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));  // not a pending OVERLAPPED
  EXPECT_TRUE(stopCall(callHandle));
  EXPECT_TRUE(GetOverlappedResult(file_->get(), &ov, &n, TRUE));
  EXPECT_EQ(ov.Internal, 0u);
  EXPECT_EQ(WaitForSingleObject(done.get(), 0), WAIT_OBJECT_0);
}

TEST_F(Io, CancelIoExFinishesPendingRequestsOrReportsNotFound) {
  EXPECT_FALSE(CancelIoEx(file_->get(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  test::Handle ready(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov = {};  // no event: completion signals the file
  uint64_t callHandle = 0;
  EXPECT_FALSE(startCall(ov, callHandle, ready.get()));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(file_->get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the start reset the file";
  // A null OVERLAPPED asks for everything pending on this file to be cancelled, in contrast to the
  // call above that found nothing.
  EXPECT_TRUE(CancelIoEx(file_->get(), nullptr));
  EXPECT_EQ(WaitForSingleObject(file_->get(), 0), WAIT_OBJECT_0) << "the pending request's completion signals the file";
  DWORD n = 0;
  // The request has already finished, so the wait returns at once, but it reports FALSE because
  // the outcome was a cancellation.
  EXPECT_FALSE(GetOverlappedResult(file_->get(), &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(CancelIoEx(INVALID_HANDLE_VALUE, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Io, UnplugFailsRequestsAndFinishesPendingOnes) {
  test::Handle ready(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED pendingOv = {};
  uint64_t callHandle = 0;
  ASSERT_FALSE(startCall(pendingOv, callHandle, ready.get()));
  // Unplugging has to finish the pending request, otherwise the waiting GetOverlappedResult below
  // would never return.
  unplug(id_);
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(file_->get(), &pendingOv, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  OVERLAPPED ov = {};
  kestrelGetAttributeReply reply;
  char value[32];
  EXPECT_FALSE(getSerial(file_->get(), &ov, nullptr, reply, value));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(test::openDevice(interfacePath(id_)), INVALID_HANDLE_VALUE);
  test::DevSet gone;
  SP_DEVICE_INTERFACE_DATA data;
  EXPECT_FALSE(gone.interfaceAt(0, data));

  plug(id_);
  EXPECT_FALSE(getSerial(file_->get(), &ov, nullptr, reply, value));  // the old handle stays dead
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  // The device keeps its id after it is plugged back in, but only a handle opened afterwards
  // reaches it.
  test::Handle fresh(test::openDevice(interfacePath(id_)));
  EXPECT_TRUE(getSerial(fresh.get(), &ov, nullptr, reply, value));
}

TEST_F(Io, ClosingTheFileCancelsWhatItHasPending) {
  test::Handle ready(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  test::Handle done(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov = {};
  ov.hEvent = done.get();
  uint64_t callHandle = 0;
  ASSERT_FALSE(startCall(ov, callHandle, ready.get()));
  // The OVERLAPPED and the done event stay alive past the close because the cancelled request
  // still reports through them.
  file_->reset();
  EXPECT_EQ(WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
  // Internal holds an NTSTATUS rather than a Win32 error code, so the value differs in kind from
  // what GetLastError gives.
  EXPECT_EQ(ov.Internal, 0xC0000120u);  // STATUS_CANCELLED
}

TEST_F(Io, ASynchronousHandleWaitsForAPendingRequest) {
  test::Handle sync(test::openDevice(interfacePath(id_), 0));
  test::Handle ready(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  uint64_t callHandle = 0;
  // On a synchronous handle with no OVERLAPPED the start blocks until the call is stopped, so it
  // needs a thread of its own.
  std::thread worker([&] {
    zyvelaAsyncStartRequest start = {};
    start.callHandleAddress = reinterpret_cast<uintptr_t>(&callHandle);
    start.event = reinterpret_cast<uintptr_t>(ready.get());
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(sync.get(), ZYVELA_IOCTL_ASYNC_START, &start, sizeof start, nullptr, 0, &n, nullptr));
  });
  WaitForSingleObject(ready.get(), INFINITE);
  // The stop goes through the fixture's other handle, since sync is busy with the blocked request.
  EXPECT_TRUE(stopCall(callHandle));
  // The worker uses sync, ready and callHandle by reference, so it must end before they go out of
  // scope.
  worker.join();
}

TEST_F(Io, ReplacingTheMachineRemovesTheOldDevices) {
  // The new machine has the same description, yet the open handle belongs to the old device and
  // must not carry over.
  setMachine(test::oneDevice());
  OVERLAPPED ov = {};
  kestrelGetAttributeReply reply;
  char value[32];
  EXPECT_FALSE(getSerial(file_->get(), &ov, nullptr, reply, value));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
}

}  // namespace
}  // namespace simwin
