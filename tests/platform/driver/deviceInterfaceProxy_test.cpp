// tDeviceInterfaceProxy on simwin: open and close, synchronous requests, failures and the
// request the driver leaves pending.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "codegen/kestrelProtocol.h"
#include "tests/platform/driver/driverTestSupport.h"
#include "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.h"

namespace driverTest {
namespace {

using nKestrel_19_5::nZYVELA000::tAsyncCall;
using nKestrel_19_5::nZYVELA000::tDeviceInterfaceProxy;
using nKestrel_19_5::nZYVELA000::tDevicePathBuffer;

using ProxyTest = MachineTest;

// The attribute value does not travel in the reply. The driver writes it through the address
// stored here, so the buffer must stay alive until the request has finished.
kestrelAttributeRequest getRequest(void* buffer, uint32_t size) {
  kestrelAttributeRequest request = {};
  request.attribute = simwin::attribute::kVendorId;
  request.buffer = addressOf(buffer);
  request.size = size;
  return request;
}

TEST_F(ProxyTest, OpenOfAMissingPathRecordsNotFoundAndLeavesNothingToClose) {
  oneDevice();
  simwin::startCallRecording();
  {
    // The inner scope runs the destructor while calls are still being recorded, so a close of the
    // handle that was not obtained would be counted.
    tDeviceInterfaceProxy proxy;
    tStatus status;
    proxy.open("\\\\?\\root#nosuch#0000#{18fa3e16-aa1a-43df-bef5-c5c9198fc205}", status);
    EXPECT_EQ(originOf(status), fromProxy(-52006, 43));
    EXPECT_FALSE(proxy.isOpen());
  }
  const std::vector<std::string> calls = simwin::stopCallRecording();
  EXPECT_EQ(countOf(calls, "CreateFileA"), 1u);
  EXPECT_EQ(countOf(calls, "CloseHandle"), 0u);
}

TEST_F(ProxyTest, OpenRecordsTheMappedErrorOfCreateFile) {
  const std::string device = oneDevice();
  // The path exists this time, so the recorded code comes from the injected error and not from a
  // failed lookup.
  simwin::injectFailure("CreateFileA", ERROR_ACCESS_DENIED);
  tDeviceInterfaceProxy proxy;
  tStatus status;
  proxy.open(simwin::interfacePath(device).c_str(), status);
  EXPECT_EQ(originOf(status), fromProxy(-52009, 43));
  EXPECT_FALSE(proxy.isOpen());
}

TEST_F(ProxyTest, OpensTheDevicePathBufferAndClosesOnce) {
  const std::string device = oneDevice();
  tDevicePathBuffer path;
  const std::string text = simwin::interfacePath(device);
  std::memcpy(path.text, text.c_str(), text.size() + 1);
  // The length counts the terminating NUL, which is copied along with the text.
  path.length = text.size() + 1;

  simwin::startCallRecording();
  {
    tDeviceInterfaceProxy proxy;
    EXPECT_FALSE(proxy.isOpen());
    tStatus status;
    proxy.open(path, status);
    EXPECT_EQ(status.getCode(), 0);
    EXPECT_TRUE(proxy.isOpen());
    EXPECT_EQ(simwin::openCounts().files, 1u);
    proxy.close();
    EXPECT_FALSE(proxy.isOpen());
    // Closing again must do nothing; a second CloseHandle could hit a handle value that has been
    // reused in the meantime.
    proxy.close();

    // Stays open on purpose, so that its destructor has to close the file.
    tDeviceInterfaceProxy destroyedOpen;
    destroyedOpen.open(text.c_str(), status);
    EXPECT_TRUE(destroyedOpen.isOpen());
  }
  const std::vector<std::string> calls = simwin::stopCallRecording();
  EXPECT_EQ(countOf(calls, "CreateFileA"), 2u);
  // One from the explicit close and one from the destructor of the proxy left open. The repeated
  // close and the destructor of the closed proxy add none.
  EXPECT_EQ(countOf(calls, "CloseHandle"), 2u);
  EXPECT_TRUE(simwin::requestLog(device).empty()) << "opening and closing send nothing to the driver";
}

TEST_F(ProxyTest, AFailedStatusMakesNoSystemCall) {
  const std::string device = oneDevice();
  // Opened with a status of its own before the recording starts. Its requests could reach the
  // driver, so their silence below is due to the failed status and not to a closed proxy.
  tDeviceInterfaceProxy open;
  tStatus openStatus;
  open.open(simwin::interfacePath(device).c_str(), openStatus);
  ASSERT_TRUE(open.isOpen());

  tStatus status = failedStatus(-52006);
  uint32_t value = 0;
  const kestrelAttributeRequest request = getRequest(&value, sizeof value);
  kestrelGetAttributeReply reply = {};
  uint8_t buffer[16] = {};
  tAsyncCall call;

  simwin::startCallRecording();
  tDeviceInterfaceProxy fresh;
  fresh.open(simwin::interfacePath(device).c_str(), status);
  EXPECT_FALSE(fresh.isOpen());
  EXPECT_EQ(open.ioControl(KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, status), 0u);
  EXPECT_EQ(open.read(buffer, sizeof buffer, status), 0u);
  EXPECT_EQ(open.write(buffer, sizeof buffer, status), 0u);
  EXPECT_EQ(open.beginAsyncCall(1, 2, 3, &call, status), 0u);
  EXPECT_EQ(simwin::stopCallRecording(), std::vector<std::string>{});

  // The first failure stays exactly as recorded; none of the five skipped operations may overwrite
  // its code, file or line.
  EXPECT_EQ(originOf(status), (Origin{-52006, "test", 1, "kestrel"}));
  EXPECT_EQ(call.callHandle, 0u);
  EXPECT_EQ(call.thread, nullptr);
}

TEST_F(ProxyTest, IoControlReturnsTheBytesTheDriverWrote) {
  const std::string device = oneDevice();
  tDeviceInterfaceProxy proxy;
  tStatus status;
  proxy.open(simwin::interfacePath(device).c_str(), status);

  uint32_t value = 0;
  const kestrelAttributeRequest request = getRequest(&value, sizeof value);
  kestrelGetAttributeReply reply = {};
  // The return value counts the reply, four bytes of status and four of size. The attribute itself
  // arrives in value, and its four bytes are reported in reply.size.
  EXPECT_EQ(proxy.ioControl(KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, status),
            8u);
  EXPECT_EQ(status.getCode(), 0);
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.size, 4u);
  EXPECT_EQ(value, 0x1E7Au);
}

struct IoControlFailure {
  const char* name;
  DWORD error;  // scripted call failure; 0: the code itself is unknown to the driver
  bool unplug;
  int32_t code;
};

class IoControlFailureTest : public MachineTest, public ::testing::WithParamInterface<IoControlFailure> {};

TEST_P(IoControlFailureTest, RecordsTheMappedErrorWithLine110AndStaysOpen) {
  const IoControlFailure& failure = GetParam();
  const std::string device = oneDevice();
  tDeviceInterfaceProxy proxy;
  tStatus openStatus;
  proxy.open(simwin::interfacePath(device).c_str(), openStatus);

  uint32_t code = KESTREL_IOCTL_GET_ATTRIBUTE;
  if (failure.error != 0) simwin::driver(device).scriptCallFailure(failure.error);
  // Neither a scripted error nor a removal was asked for, so the request code is what the driver
  // rejects.
  if (failure.error == 0 && !failure.unplug) code = 0x807AE0F0u;
  if (failure.unplug) simwin::unplug(device);

  uint32_t value = 0;
  const kestrelAttributeRequest request = getRequest(&value, sizeof value);
  // Recognisable values show that a failed request leaves the reply alone; a zeroed reply could
  // not be told from one that was cleared.
  kestrelGetAttributeReply reply = {0xAAAAAAAAu, 0x55555555};
  tStatus status;
  EXPECT_EQ(proxy.ioControl(code, &request, sizeof request, &reply, sizeof reply, status), 0u);
  EXPECT_EQ(originOf(status), fromProxy(failure.code, 110));
  EXPECT_TRUE(proxy.isOpen());
  EXPECT_EQ(reply.size, 0xAAAAAAAAu);
  EXPECT_TRUE(simwin::debugOutput().empty()) << "only a pending request asserts";
}

INSTANTIATE_TEST_SUITE_P(Failures, IoControlFailureTest,
                         ::testing::Values(IoControlFailure{"InvalidFunction", 0, false, -52002},
                                           IoControlFailure{"GenFailure", ERROR_GEN_FAILURE, false, -52003},
                                           IoControlFailure{"Busy", ERROR_BUSY, false, -52031},
                                           IoControlFailure{"Removed", 0, true, -52020}),
                         [](const ::testing::TestParamInfo<IoControlFailure>& info) { return info.param.name; });

TEST_F(ProxyTest, RequestsShareOneEventThatTheProxyMakesAtItsFirstRequest) {
  const std::string device = oneDevice();
  simwin::startCallRecording();
  {
    tDeviceInterfaceProxy proxy;
    tStatus status;
    proxy.open(simwin::interfacePath(device).c_str(), status);
    // Opening makes no event, so a proxy that sends nothing does not cost one.
    EXPECT_EQ(simwin::openCounts().events, 0u) << "no event before the first request";
    uint32_t value = 0;
    const kestrelAttributeRequest request = getRequest(&value, sizeof value);
    kestrelGetAttributeReply reply = {};
    // The requests run one after another, so a single event can serve all ten. A new one for each
    // would show as ten CreateEventA calls.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(proxy.ioControl(KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, status),
                8u);
    }
    EXPECT_EQ(status.getCode(), 0);
    EXPECT_EQ(simwin::openCounts().events, 1u);
  }
  const std::vector<std::string> calls = simwin::stopCallRecording();
  EXPECT_EQ(countOf(calls, "CreateEventA"), 1u);
  EXPECT_EQ(countOf(calls, "CloseHandle"), 2u) << "the file and the event";
}

struct EventFailure {
  const char* name;
  // Selects the operation in the switch below; each of the three asks for the event at a source
  // line of its own.
  int operation;  // 0 ioControl, 1 read, 2 write
  uint32_t line;
};

class EventFailureTest : public MachineTest, public ::testing::WithParamInterface<EventFailure> {};

TEST_P(EventFailureTest, RecordsTheErrorAndSendsNothing) {
  const std::string device = oneDevice();
  tDeviceInterfaceProxy proxy;
  tStatus openStatus;
  proxy.open(simwin::interfacePath(device).c_str(), openStatus);
  // Injected after the open, so it meets the first request, which is where the proxy creates its
  // event.
  simwin::injectFailure("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
  simwin::startCallRecording();
  tStatus status;
  uint8_t buffer[16] = {};
  uint32_t value = 0;
  const kestrelAttributeRequest request = getRequest(&value, sizeof value);
  kestrelGetAttributeReply reply = {};
  switch (GetParam().operation) {
    case 0:
      EXPECT_EQ(proxy.ioControl(KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, status),
                0u);
      break;
    case 1:
      EXPECT_EQ(proxy.read(buffer, sizeof buffer, status), 0u);
      break;
    default:
      EXPECT_EQ(proxy.write(buffer, sizeof buffer, status), 0u);
      break;
  }
  // Recording ends before the follow-up request, whose DeviceIoControl would otherwise be counted.
  const std::vector<std::string> calls = simwin::stopCallRecording();
  EXPECT_EQ(originOf(status), fromProxy(-52000, GetParam().line));
  EXPECT_EQ(countOf(calls, "DeviceIoControl") + countOf(calls, "ReadFile") + countOf(calls, "WriteFile"), 0u);
  EXPECT_TRUE(simwin::requestLog(device).empty());
  // A fresh status is needed, since the failed one would make the request return at once. The
  // eight bytes show that the failed creation is not remembered: the proxy tries again.
  tStatus next;  // the next request makes its event and goes through
  EXPECT_EQ(proxy.ioControl(KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, next), 8u);
  EXPECT_EQ(next.getCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, EventFailureTest,
                         ::testing::Values(EventFailure{"IoControl", 0, 107}, EventFailure{"Read", 1, 136},
                                           EventFailure{"Write", 2, 167}),
                         [](const ::testing::TestParamInfo<EventFailure>& info) { return info.param.name; });

TEST_F(ProxyTest, ReadAndWriteRecordTheirOwnLines) {
  const std::string device = oneDevice();
  tDeviceInterfaceProxy proxy;
  tStatus openStatus;
  proxy.open(simwin::interfacePath(device).c_str(), openStatus);

  uint8_t buffer[16] = {};
  tStatus readStatus;
  EXPECT_EQ(proxy.read(buffer, sizeof buffer, readStatus), 0u);
  EXPECT_EQ(originOf(readStatus), fromProxy(-52002, 138));
  // The read has failed by now, and a write given its status would return without reaching the
  // driver. A separate record lets the write show its own line.
  tStatus writeStatus;
  EXPECT_EQ(proxy.write(buffer, sizeof buffer, writeStatus), 0u);
  EXPECT_EQ(originOf(writeStatus), fromProxy(-52002, 169));
  EXPECT_TRUE(proxy.isOpen());
}

// The start request of the asynchronous call is the one request the driver keeps pending; sent
// by hand it shows how ioControl treats a pending request.
class PendingRequestTest : public MachineTest {
 protected:
  // Filled on the sending thread and read after finish() has joined it, so no lock is needed. The
  // starting values differ from the expected zeros, which shows that the thread really stored its
  // results.
  struct Outcome {
    tStatus status;
    uint32_t returned = 0xFFFFFFFFu;
    std::size_t pendingAtReturn = 99;
  };

  void SetUp() override {
    MachineTest::SetUp();
    device = oneDevice();
    tStatus status;
    proxy.open(simwin::interfacePath(device).c_str(), status);
    ASSERT_TRUE(proxy.isOpen());
  }

  // Starts the request on a thread of its own and waits until the driver holds it.
  void start() {
    // Manual reset and not signalled at first. The driver signals it once it has taken the
    // request.
    event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    request.callHandleAddress = addressOf(&callHandle);
    request.event = addressOf(event);
    request.value32 = 7;
    // ioControl does not return while the request is pending, so it needs a thread of its own; the
    // test's thread has to stay free to end the request.
    sender = std::thread([this] {
      outcome.returned = proxy.ioControl(ZYVELA_IOCTL_ASYNC_START, &request, sizeof request, nullptr, 0,
                                         outcome.status);
      // Taken right after the return and on the same thread, before the test can change anything:
      // a count of 1 would mean that ioControl gave up while the driver still held the buffers.
      outcome.pendingAtReturn = simwin::driver(device).pendingCount();
    });
    // The handle may be read only after this wait, because the driver fills in callHandle while
    // the sender is blocked.
    ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    ASSERT_NE(callHandle, 0u);
    EXPECT_EQ(simwin::driver(device).pendingCount(), 1u);
  }

  // The request must have been ended before, by a stop or by removing the device, or the join
  // would not return. The event is closed after the join, as the request refers to it until then.
  void finish() {
    sender.join();
    CloseHandle(event);
  }

  std::string device;
  tDeviceInterfaceProxy proxy;
  HANDLE event = nullptr;
  // A member, like the request below, because the driver is given its address and start() returns
  // while the request is still pending.
  uint64_t callHandle = 0;
  zyvelaAsyncStartRequest request = {};
  std::thread sender;
  Outcome outcome;
};

TEST_F(PendingRequestTest, IsWaitedForAndRecordsThePendingWarning) {
  start();
  waitForPendingAsserts(1);
  // A copy serves as the input of the stop request, whose whole content is the handle.
  uint64_t stop = callHandle;
  tStatus stopStatus;
  EXPECT_EQ(proxy.ioControl(ZYVELA_IOCTL_ASYNC_STOP, &stop, sizeof stop, nullptr, 0, stopStatus), 0u);
  EXPECT_EQ(stopStatus.getCode(), 0);
  finish();

  EXPECT_EQ(outcome.pendingAtReturn, 0u) << "ioControl returned while the driver still held the request";
  EXPECT_EQ(outcome.returned, 0u);
  // A positive code is a warning: the request was waited for and succeeded, but the record still
  // says that it had been pending.
  EXPECT_EQ(originOf(outcome.status), fromProxy(52011, 110));

  const std::vector<std::string> output = simwin::debugOutput();
  // One pending request prints three lines: a heading, the condition that did not hold and a
  // message. The last two are compared from the source line onwards, so the text before it may
  // vary.
  ASSERT_EQ(output.size(), 3u);
  EXPECT_EQ(output[0], std::string("[kestrel|") + kProxySource + "|109] !!!ASSERT!!!\n");
  EXPECT_NE(output[1].find("|0109] ASSERT(lastError != ERROR_IO_PENDING)\n"), std::string::npos) << output[1];
  EXPECT_NE(output[2].find("|0109] Windows asynchronous I/O is not supported.\n"), std::string::npos)
      << output[2];
}

TEST_F(PendingRequestTest, ThatEndsInAnErrorRecordsTheErrorOverTheWarning) {
  start();
  waitForPendingAsserts(1);
  // Ends the request without a stop, so the sender returns with an error and finish() can join it.
  simwin::unplug(device);
  finish();

  EXPECT_EQ(outcome.pendingAtReturn, 0u);
  // The warning was noted when the request became pending, but it does not block the error that
  // follows: -52020 replaces 52011. A status that had already failed would have kept its first
  // code.
  EXPECT_EQ(originOf(outcome.status), fromProxy(-52020, 110));
}

}  // namespace
}  // namespace driverTest
