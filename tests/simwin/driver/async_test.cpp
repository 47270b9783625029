// The asynchronous call of the simulated driver: the start stays pending until its stop, a
// cancel of its file or the device's removal.
#include <gtest/gtest.h>

#include "tests/simwin/driver/driverRequests.h"

namespace {

using namespace driverTest;
class DriverAsyncCall : public NothingLeftOpen {};

// One start request and what became of it.
struct StartedCall {
  // The driver writes word through its address and the callback writes completion through a
  // reference, so a StartedCall must stay in place until its start has finished. Tests that
  // declare the driver first therefore finish their calls before the scope ends.
  Event event;
  uint64_t word = 0;
  Completion completion;
};

// Builds a well-formed request; the malformed cases below take a fresh one and spoil a single
// field. value32 can also script the driver, as kRefuse does.
zyvelaAsyncStartRequest startRequest(StartedCall& call, uint32_t value32) {
  return zyvelaAsyncStartRequest{addressOf(&call.word),
                                  static_cast<uint64_t>(reinterpret_cast<uintptr_t>(call.event.handle)),
                                  value32, 0x1234, 0x56, 0};
}

// The request and io die when this returns, although the start may still be pending. After that
// just the members of call remain valid for the driver to touch.
void start(KestrelDriver& driver, StartedCall& call, uint64_t file = 1, uint32_t value32 = 0) {
  const zyvelaAsyncStartRequest request = startRequest(call, value32);
  IoRequest io;
  io.code = ZYVELA_IOCTL_ASYNC_START;
  io.input = &request;
  io.inputSize = sizeof request;
  io.file = file;
  driver.dispatch(io, recordInto(call.completion));
}

TEST_F(DriverAsyncCall, StartStaysPendingUntilItsStop) {
  KestrelDriver driver(identityAt(0, 0, 0));
  StartedCall call;
  ASSERT_NE(call.event.handle, nullptr);
  start(driver, call);
  // The handle word and the event are delivered when the call starts, not when its request
  // completes, so both are checked while completion.calls is still 0.
  EXPECT_NE(call.word, 0u);
  EXPECT_TRUE(call.event.isSet());
  EXPECT_EQ(call.completion.calls, 0);
  EXPECT_EQ(driver.pendingCount(), 1u);

  // Other requests are answered meanwhile.
  EXPECT_EQ(getU32(driver, simwin::attribute::kLinkWidth), 16u);

  // Two requests complete here: the stop itself, recorded in stopped, and the pending start,
  // recorded in call.completion.
  const Completion stopped = stop(driver, call.word);
  EXPECT_EQ(stopped.calls, 1);
  EXPECT_EQ(stopped.error, 0u);
  EXPECT_EQ(call.completion.calls, 1);
  EXPECT_EQ(call.completion.error, 0u);
  EXPECT_EQ(call.completion.bytes, 0u);
  EXPECT_EQ(driver.pendingCount(), 0u);

  // The handle is spent.
  EXPECT_EQ(stop(driver, call.word).error, static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_EQ(call.completion.calls, 1);
}

TEST_F(DriverAsyncCall, EachCallHasItsOwnHandle) {
  KestrelDriver driver(identityAt(0, 0, 0));
  StartedCall a, b;
  start(driver, a);
  start(driver, b);
  EXPECT_NE(a.word, b.word);
  EXPECT_EQ(driver.pendingCount(), 2u);
  // Stopping the later call first shows that the handle selects the call, not the order of
  // starting.
  EXPECT_EQ(stop(driver, b.word).error, 0u);
  EXPECT_EQ(a.completion.calls, 0);
  EXPECT_EQ(b.completion.calls, 1);
  EXPECT_EQ(stop(driver, a.word).error, 0u);
  EXPECT_EQ(a.completion.calls, 1);
}

TEST_F(DriverAsyncCall, RefusedAndMalformedStartsFailAtOnce) {
  KestrelDriver driver(identityAt(0, 0, 0));
  {
    StartedCall call;
    // A refusal completes the start inside dispatch and leaves the handle word and the event
    // untouched.
    start(driver, call, 1, simwin::asyncCall::kRefuse);
    EXPECT_EQ(call.completion.calls, 1);
    EXPECT_EQ(call.completion.error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(call.word, 0u);
    EXPECT_FALSE(call.event.isSet());
  }
  {
    StartedCall call;
    zyvelaAsyncStartRequest request = startRequest(call, 0);
    request.callHandleAddress = 0;
    EXPECT_EQ(send(driver, ZYVELA_IOCTL_ASYNC_START, &request, 24, nullptr, 0).error,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    request = startRequest(call, 0);
    request.event = 0;
    EXPECT_EQ(send(driver, ZYVELA_IOCTL_ASYNC_START, &request, 24, nullptr, 0).error,
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    request = startRequest(call, 0);
    // Just the length is wrong here: 16 bytes instead of the 24 sent in the other cases.
    EXPECT_EQ(send(driver, ZYVELA_IOCTL_ASYNC_START, &request, 16, nullptr, 0).error,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A start returns nothing through the output buffer, so supplying one is an error in itself.
    unsigned char output[4];
    EXPECT_EQ(send(driver, ZYVELA_IOCTL_ASYNC_START, &request, 24, output, 4).error,
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(call.word, 0u);
    EXPECT_FALSE(call.event.isSet());
  }
  // An event handle that is no event: the call fails and the handle word is cleared again.
  {
    StartedCall call;
    zyvelaAsyncStartRequest request = startRequest(call, 0);
    request.event = 0x7FFF0000;
    EXPECT_EQ(send(driver, ZYVELA_IOCTL_ASYNC_START, &request, 24, nullptr, 0).error,
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(call.word, 0u);
  }
  EXPECT_EQ(driver.pendingCount(), 0u);
}

TEST_F(DriverAsyncCall, StopRequestRules) {
  KestrelDriver driver(identityAt(0, 0, 0));
  StartedCall call;
  start(driver, call);
  EXPECT_EQ(stop(driver, 0).error, static_cast<DWORD>(ERROR_NOT_FOUND));
  // One call was started, so a word 1000 higher matches no pending call.
  EXPECT_EQ(stop(driver, call.word + 1000).error, static_cast<DWORD>(ERROR_NOT_FOUND));
  // The handle is valid but 4 of its 8 bytes are sent, which is a malformed request rather than an
  // unknown handle.
  EXPECT_EQ(send(driver, ZYVELA_IOCTL_ASYNC_STOP, &call.word, 4, nullptr, 0).error,
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A failed stop, scripted or not, leaves the call running.
  driver.scriptCallFailure(ERROR_GEN_FAILURE);
  // This stop uses up the scripted error: the stop from file 2 below succeeds without a reset.
  EXPECT_EQ(stop(driver, call.word).error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(call.completion.calls, 0);
  // Any file of the device may stop it.
  EXPECT_EQ(stop(driver, call.word, 2).error, 0u);
  EXPECT_EQ(call.completion.calls, 1);
}

TEST_F(DriverAsyncCall, CancelFinishesOnlyThatFilesCalls) {
  KestrelDriver driver(identityAt(0, 0, 0));
  StartedCall a1, a2, b;
  start(driver, a1, 1);
  start(driver, a2, 1);
  start(driver, b, 2);
  // cancel returns how many calls it finished: 0 for file 3, which started none, and 2 for file 1.
  EXPECT_EQ(driver.cancel(3, nullptr), 0u);
  EXPECT_EQ(driver.cancel(1, nullptr), 2u);
  EXPECT_EQ(a1.completion.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(a2.completion.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(b.completion.calls, 0);
  EXPECT_EQ(driver.pendingCount(), 1u);
  EXPECT_EQ(stop(driver, a1.word).error, static_cast<DWORD>(ERROR_NOT_FOUND));

  // Removal ignores which file started a call. It finishes b with a different error from a cancel,
  // and a1, already finished, is not completed a second time.
  driver.removeAll();
  EXPECT_EQ(b.completion.calls, 1);
  EXPECT_EQ(b.completion.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(driver.pendingCount(), 0u);
  EXPECT_EQ(a1.completion.calls, 1);
}

TEST_F(DriverAsyncCall, DestroyingTheDriverFinishesPendingCalls) {
  // Declared outside the inner scope because the driver's destructor runs the callback, which
  // writes into this object.
  StartedCall call;
  {
    KestrelDriver driver(identityAt(0, 0, 0));
    start(driver, call);
  }
  EXPECT_EQ(call.completion.calls, 1);
  EXPECT_EQ(call.completion.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
}

}  // namespace
