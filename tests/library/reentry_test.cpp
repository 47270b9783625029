// Calls into the library from inside its own Win32 calls, on the same thread: a DeviceIoControl
// (or CreateFileA, SetupDiGetClassDevsA, CloseHandle) test double that closes the device or the
// session, opens it again, opens another session or makes a request of its own while the
// library's operation is under way. The manager's lock is recursive, so these calls re-enter; the
// request under way must keep its device until it ends. Run under ASan, a device freed under its
// own request is a use after free.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"
#include "simwin/windows.h"
#include "tests/library/support/libraryTest.h"

namespace {

// Run once, on the calling thread: before the request goes on to simwin's DeviceIoControl, after
// it came back, or before simwin's CreateFileA. Each is taken (emptied) before it runs, so a
// request made inside it passes straight through unless it arms the next one itself.
std::function<void()> gBeforeRequest;
std::function<void()> gAfterRequest;
std::function<void()> gBeforeOpen;
std::function<void()> gBeforeEnumeration;
std::function<void()> gBeforeClose;

// A fork from inside the next request, or the next enumeration, of the thread that sets
// tForkInRequest or tForkInEnumeration (other threads' calls pass by); the child's pid (0 in the
// child) lands in tForked.
thread_local bool tForkInRequest = false;
thread_local bool tForkInEnumeration = false;
thread_local pid_t tForked = -1;

template <typename Function>
Function next(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

void runArmed(std::function<void()>& armed) {
  if (!armed) return;
  std::function<void()> action = std::exchange(armed, nullptr);
  action();
}

}  // namespace

// This program exports its own DeviceIoControl, CreateFileA, SetupDiGetClassDevsA and CloseHandle,
// so the libkestrel.so it loads binds to them in front of simwin's.
extern "C" BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output,
                                       DWORD outputSize, LPDWORD count, LPOVERLAPPED overlapped) {
  static const auto simwinCall = next<decltype(&DeviceIoControl)>("DeviceIoControl");
  if (std::exchange(tForkInRequest, false)) tForked = fork();
  runArmed(gBeforeRequest);
  const BOOL result = simwinCall(device, code, input, inputSize, output, outputSize, count, overlapped);
  const DWORD error = GetLastError();
  runArmed(gAfterRequest);
  SetLastError(error);
  return result;
}

extern "C" HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE templateFile) {
  static const auto simwinCall = next<decltype(&CreateFileA)>("CreateFileA");
  runArmed(gBeforeOpen);
  return simwinCall(path, access, share, security, disposition, flags, templateFile);
}

extern "C" HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags) {
  static const auto simwinCall = next<decltype(&SetupDiGetClassDevsA)>("SetupDiGetClassDevsA");
  if (std::exchange(tForkInEnumeration, false)) tForked = fork();
  runArmed(gBeforeEnumeration);
  return simwinCall(classGuid, enumerator, parent, flags);
}

extern "C" BOOL WINAPI CloseHandle(HANDLE handle) {
  static const auto simwinCall = next<decltype(&CloseHandle)>("CloseHandle");
  runArmed(gBeforeClose);
  return simwinCall(handle);
}

namespace kestrelTest {
namespace {

namespace attribute = simwin::attribute;
namespace firmware = simwin::firmware;

constexpr int32_t kNoSession = -388830;
constexpr int32_t kAlreadyOpen = -388840;
constexpr int32_t kNotOpen = -388841;
constexpr uint16_t kDevice = 0x0100;
constexpr uint16_t kOther = 0x0200;

const std::vector<uint8_t>& image() {
  static const std::vector<uint8_t> bytes(256, 0x3C);
  return bytes;
}

// One request through an export, and what makes it succeed.
struct Request {
  const char* name;
  std::function<void(KestrelLibrary&, uint32_t)> prepare;
  std::function<int32_t(KestrelLibrary&, uint32_t)> call;
};

std::vector<Request> requests() {
  const uint32_t version = firmware::version(3, 0, 1);
  const uint32_t checksum = firmware::checksum(image().data(), image().size());
  auto nothing = [](KestrelLibrary&, uint32_t) {};
  auto load = [=](KestrelLibrary& k, uint32_t session) {
    return k.loadFirmwareImage(session, kDevice, version, checksum, image().data(), image().size());
  };
  return {
      {"GetAttributeU32", nothing,
       [](KestrelLibrary& k, uint32_t session) {
         uint32_t value = 0;
         const int32_t code = k.getAttributeU32(session, kDevice, attribute::kLinkWidth, &value);
         EXPECT_EQ(16u, value) << "the driver's answer did not arrive";
         return code;
       }},
      {"GetAttributeUTF8", nothing,
       [](KestrelLibrary& k, uint32_t session) {
         char text[64] = {};
         uint64_t size = sizeof text;
         const int32_t code = k.getAttributeUTF8(session, kDevice, attribute::kModelName, text, &size);
         EXPECT_STREQ("Kestrel KX16 Cable Adapter", text);
         EXPECT_EQ(27u, size);
         return code;
       }},
      {"SetAttributeU32", nothing,
       [](KestrelLibrary& k, uint32_t session) { return k.setAttributeU32(session, kDevice, attribute::kBeacon, 1); }},
      {"SetAttributeUTF8", nothing,
       [](KestrelLibrary& k, uint32_t session) {
         return k.setAttributeUTF8(session, kDevice, attribute::kAlias, "reentry", 7);
       }},
      {"LoadFirmwareImage", nothing, load},
      {"ApplyFirmware", [=](KestrelLibrary& k, uint32_t session) { ASSERT_EQ(0, load(k, session)); },
       [](KestrelLibrary& k, uint32_t session) { return k.applyFirmware(session, firmware::kApplyVerify, kDevice); }},
  };
}

class ReentryTest : public LibraryTest, public ::testing::WithParamInterface<Request> {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    devices = installDevices({{1, 0, 0}, {2, 0, 0}});
    session = openSession();
    ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, kDevice));
    GetParam().prepare(k(), session);
  }
  void TearDown() override {
    gBeforeRequest = nullptr;
    gAfterRequest = nullptr;
    gBeforeOpen = nullptr;
    gBeforeEnumeration = nullptr;
    LibraryTest::TearDown();
  }

  int32_t request() { return GetParam().call(k(), session); }
  int32_t deviceAnswers() {
    uint32_t value = 0;
    return k().getAttributeU32(session, kDevice, attribute::kVendorId, &value);
  }

  std::vector<std::string> devices;
  uint32_t session = 0;
};

TEST_P(ReentryTest, ADeviceClosedBeforeTheRequestReachesTheDriverIsReleasedWhenTheRequestEnds) {
  std::size_t filesDuringRequest = 0;
  gBeforeRequest = [&] {
    k().closeDevice(session, kDevice);
    filesDuringRequest = simwin::openCounts().files;
  };
  EXPECT_EQ(0, request());
  EXPECT_EQ(1u, filesDuringRequest) << "the device's file was closed under its own request";
  EXPECT_EQ(kNotOpen, deviceAnswers());
  EXPECT_EQ(0u, simwin::openCounts().files) << "the device closed inside the request stayed open";
}

TEST_P(ReentryTest, ADeviceClosedAfterTheDriverAnsweredIsReleasedWhenTheRequestEnds) {
  gAfterRequest = [&] { k().closeDevice(session, kDevice); };
  EXPECT_EQ(0, request());
  EXPECT_EQ(kNotOpen, deviceAnswers());
  EXPECT_EQ(0u, simwin::openCounts().files);
}

TEST_P(ReentryTest, ASessionClosedInsideTheRequestGoesWithItsDevicesWhenTheRequestEnds) {
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, kOther));
  gBeforeRequest = [&] { k().closeSession(session); };
  EXPECT_EQ(0, request());
  EXPECT_EQ(kNoSession, deviceAnswers());
  EXPECT_EQ(0u, simwin::openCounts().files);
}

TEST_P(ReentryTest, ADeviceClosedAndOpenedAgainInsideTheRequestStaysOpenThroughItsNewConnection) {
  int32_t reopened = 1;
  gBeforeRequest = [&] {
    k().closeDevice(session, kDevice);
    reopened = k().openDeviceByDeviceIdentifier(session, kDevice);
  };
  EXPECT_EQ(0, request());
  EXPECT_EQ(0, reopened);
  EXPECT_EQ(0, deviceAnswers());
  EXPECT_EQ(1u, simwin::openCounts().files) << "the old connection outlived its request, or the new one went";
}

TEST_P(ReentryTest, ANestedRequestThatClosesTheDeviceLeavesItToTheOuterRequest) {
  int32_t nested = 1;
  gBeforeRequest = [&] {
    gAfterRequest = [&] { k().closeDevice(session, kDevice); };
    nested = deviceAnswers();  // its own request closes the device once the driver has answered
  };
  EXPECT_EQ(0, request());
  EXPECT_EQ(0, nested);
  EXPECT_EQ(kNotOpen, deviceAnswers());
  EXPECT_EQ(0u, simwin::openCounts().files);
}

// The session closed and opened again inside the request: the new session takes the same handle
// and opens the device through a new connection, which a request nested twice (each level a
// request of its own from inside the one before) uses and closes. The outer request keeps its old
// connection to its end; the nested ones see only the new session's device.
TEST_P(ReentryTest, ASessionOpenedAgainUnderTheSameHandleInsideTheRequestHasDevicesOfItsOwn) {
  uint32_t again = 0;
  int32_t nestedOnce = 1, nestedTwice = 1, reopened = 1, afterClose = 1;
  std::size_t filesInside = 0;
  gBeforeRequest = [&] {
    k().closeSession(session);
    ASSERT_EQ(0, k().openSession(&again));
    reopened = k().openDeviceByDeviceIdentifier(again, kDevice);
    gBeforeRequest = [&] {
      gBeforeRequest = [&] { filesInside = simwin::openCounts().files; };
      gAfterRequest = [&] { k().closeDevice(again, kDevice); };
      nestedTwice = deviceAnswers();
    };
    nestedOnce = deviceAnswers();
    afterClose = deviceAnswers();
  };
  EXPECT_EQ(0, request());
  EXPECT_EQ(session, again) << "the smallest free handle";
  EXPECT_EQ(0, reopened);
  EXPECT_EQ(0, nestedOnce);
  EXPECT_EQ(0, nestedTwice);
  EXPECT_EQ(2u, filesInside) << "the outer request's connection and the new one";
  EXPECT_EQ(kNotOpen, afterClose) << "the new session's device was closed by the innermost request";
  EXPECT_EQ(kNotOpen, deviceAnswers());
  EXPECT_EQ(0u, simwin::openCounts().files);
}

INSTANTIATE_TEST_SUITE_P(Requests, ReentryTest, ::testing::ValuesIn(requests()),
                         [](const ::testing::TestParamInfo<Request>& info) { return info.param.name; });

using OpenReentryTest = LibraryTest;

// A session closed or a device opened while openDevice opens the device's connection.
TEST_F(OpenReentryTest, ADeviceOpenSeesTheSessionClosedUnderItAndKeepsNothing) {
  installDevices({{1, 0, 0}});
  const uint32_t session = openSession();
  gBeforeOpen = [&] { k().closeSession(session); };
  EXPECT_EQ(kNoSession, k().openDeviceByDeviceIdentifier(session, kDevice));
  EXPECT_EQ(0u, simwin::openCounts().files);
  gBeforeOpen = nullptr;
}

TEST_F(OpenReentryTest, ADeviceOpenedUnderItsOwnOpenStaysOpenOnce) {
  installDevices({{1, 0, 0}});
  const uint32_t session = openSession();
  int32_t inner = 1;
  gBeforeOpen = [&] { inner = k().openDeviceByDeviceIdentifier(session, kDevice); };
  EXPECT_EQ(kAlreadyOpen, k().openDeviceByDeviceIdentifier(session, kDevice));
  EXPECT_EQ(0, inner);
  EXPECT_EQ(1u, simwin::openCounts().files) << "the outer open's connection was kept as well";
  uint32_t value = 0;
  EXPECT_EQ(0, k().getAttributeU32(session, kDevice, attribute::kVendorId, &value));
  gBeforeOpen = nullptr;
}

// Calls made while a close drops a device's connection (a CloseHandle double): the session being
// closed is already gone for them, and a session opened meanwhile takes a handle of its own.
class CloseReentryTest : public LibraryTest {
 protected:
  void TearDown() override {
    gBeforeClose = nullptr;
    LibraryTest::TearDown();
  }
};

TEST_F(CloseReentryTest, CallsMadeWhileTheSessionsConnectionsAreClosedSeeItGone) {
  installDevices({{1, 0, 0}, {2, 0, 0}});
  const uint32_t session = openSession();
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, kDevice));
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, kOther));
  uint32_t during = 0;
  int32_t answer = 1;
  gBeforeClose = [&] {
    k().closeSession(session);
    uint32_t value = 0;
    answer = k().getAttributeU32(session, kDevice, attribute::kVendorId, &value);
    ASSERT_EQ(0, k().openSession(&during));
  };
  k().closeSession(session);
  EXPECT_EQ(kNoSession, answer);
  EXPECT_NE(0u, during);
  EXPECT_EQ(0u, simwin::openCounts().files);
  uint32_t next = 0;
  ASSERT_EQ(0, k().openSession(&next));
  EXPECT_NE(during, next) << "a handle issued twice";
  k().closeSession(during);
  k().closeSession(next);
}

// A session opened from inside another session's enumeration (a SetupAPI hook calling back into
// the library on the same thread): each caller gets a handle of its own and no handle is lost,
// whether the handles come fresh or are closed ones issued again.
struct NestedOpen {
  const char* name;
  std::vector<uint32_t> closedFirst;  // sessions 1 to 3 are opened, then these closed
  uint32_t inner, outer;              // the handles the nested and the outer open get
};
void PrintTo(const NestedOpen& c, std::ostream* os) { *os << c.name; }

class SessionReentryTest : public LibraryTest, public ::testing::WithParamInterface<NestedOpen> {
 protected:
  void TearDown() override {
    gBeforeEnumeration = nullptr;
    LibraryTest::TearDown();
  }
};

TEST_P(SessionReentryTest, ASessionOpenedInsideAnotherSessionsEnumerationGetsAHandleOfItsOwn) {
  installDevices({{1, 0, 0}, {2, 0, 0}});
  const NestedOpen& c = GetParam();
  std::vector<uint32_t> open;
  if (!c.closedFirst.empty()) {
    for (int i = 0; i < 3; ++i) open.push_back(openSession());
    for (uint32_t handle : c.closedFirst) {
      k().closeSession(handle);
      open.erase(std::find(open.begin(), open.end(), handle));
    }
  }
  uint32_t inner = 0;
  int32_t innerCode = 1;
  gBeforeEnumeration = [&] { innerCode = k().openSession(&inner); };
  uint32_t outer = 0;
  ASSERT_EQ(0, k().openSession(&outer));
  ASSERT_EQ(0, innerCode);
  EXPECT_EQ(c.inner, inner);
  EXPECT_EQ(c.outer, outer) << "the outer open was issued the nested open's handle, or skipped one";
  // Each is a session of its own: closing one leaves the other with its devices.
  k().closeSession(inner);
  uint32_t count = 0;
  EXPECT_EQ(-388838, k().getDevices(outer, nullptr, &count)) << "closing the nested session closed the outer one";
  EXPECT_EQ(2u, count);
  EXPECT_EQ(0, k().openDeviceByDeviceIdentifier(outer, kDevice));
  k().closeSession(outer);
  // Both handles are free again, and are issued again smallest first.
  const uint32_t first = openSession();
  const uint32_t second = openSession();
  EXPECT_EQ(c.inner, first);
  EXPECT_EQ(c.outer, second) << "a handle was lost";
  for (uint32_t handle : open) k().closeSession(handle);
  k().closeSession(first);
  k().closeSession(second);
}

INSTANTIATE_TEST_SUITE_P(Handles, SessionReentryTest,
                         ::testing::Values(NestedOpen{"Fresh", {}, 1, 2},
                                           NestedOpen{"ClosedOnesIssuedAgain", {1, 2}, 1, 2}),
                         [](const ::testing::TestParamInfo<NestedOpen>& info) { return info.param.name; });

// A session opened from inside a request while another thread opens one: the other thread,
// between the process-wide lock and the manager's, must not make the two wait for each other
// (the request holds the manager's lock and asks for the process-wide one). Bounded by an alarm.
class CrossThreadOpenTest : public LibraryTest {
 protected:
  void TearDown() override {
    gBeforeRequest = nullptr;
    LibraryTest::TearDown();
  }
};

TEST_F(CrossThreadOpenTest, ASessionOpenedInsideARequestWhileAnotherThreadOpensOneEndsForBoth) {
  installDevices({{1, 0, 0}});
  const uint32_t session = openSession();
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, kDevice));
  uint32_t inner = 0, other = 0;
  int32_t innerCode = 1, otherCode = 1;
  std::thread opener;
  gBeforeRequest = [&] {
    opener = std::thread([&] { otherCode = k().openSession(&other); });
    // The other thread is then waiting for the manager's lock, which this request holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    innerCode = k().openSession(&inner);
  };
  alarm(20);  // a wait for ever ends the test program here
  uint32_t value = 0;
  EXPECT_EQ(0, k().getAttributeU32(session, kDevice, attribute::kLinkWidth, &value));
  opener.join();
  alarm(0);
  EXPECT_EQ(0, innerCode);
  EXPECT_EQ(0, otherCode);
  EXPECT_NE(inner, other);
  k().closeSession(inner);
  k().closeSession(other);
  k().closeSession(session);
}

// A fork from inside a request or a session's enumeration (a hook of the system's call that
// forks, as a test double or a tracer might) while other threads make requests and open and close sessions: the fork neither
// waits for them nor for itself, the request ends in both processes, and the new process, whose
// only thread goes on with it, opens a session of its own and is served. Each child is given 10 s.
TEST_F(CrossThreadOpenTest, AForkFromInsideARequestOrAnEnumerationWhileOtherThreadsCallEndsInBothProcesses) {
  installDevices({{1, 0, 0}, {2, 0, 0}});
  const uint32_t session = openSession();
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, kDevice));
  ASSERT_EQ(0, k().openDeviceByDeviceIdentifier(session, kOther));
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> callers;
  callers.emplace_back([&] {
    while (!stop) {
      uint32_t value = 0;
      if (k().getAttributeU32(session, kOther, attribute::kLinkWidth, &value) == 0) ++calls;
    }
  });
  callers.emplace_back([&] {
    while (!stop) {
      uint32_t other = 0;
      if (k().openSession(&other) == 0) {
        k().closeSession(other);
        ++calls;
      }
    }
  });
  while (calls.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::string> failures;
  for (int i = 0; i < 30 && failures.empty(); ++i) {
    // Inside a request, or inside the enumeration of a session being opened.
    const bool inRequest = i % 2 == 0;
    uint32_t value = 0;
    uint32_t opened = 0;
    int32_t code = 0;
    if (inRequest) {
      tForkInRequest = true;
      code = k().getAttributeU32(session, kDevice, attribute::kLinkWidth, &value);
    } else {
      tForkInEnumeration = true;
      code = k().openSession(&opened);
    }
    const pid_t child = tForked;
    if (!inRequest && child != 0) k().closeSession(opened);
    if (child == 0) {
      alarm(10);
      uint32_t own = 0;
      if (k().openSession(&own) != 0 || k().openDeviceByDeviceIdentifier(own, kDevice) != 0 ||
          k().getAttributeU32(own, kDevice, attribute::kLinkWidth, &value) != 0 || value != 16) {
        _exit(3);
      }
      k().closeSession(own);
      _exit(0);
    }
    EXPECT_EQ(0, code);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      failures.push_back("child " + std::to_string(i) + " waited for ever");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failures.push_back("child " + std::to_string(i) + " ended with " + std::to_string(status));
    }
  }
  stop = true;
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  k().closeSession(session);
}

}  // namespace
}  // namespace kestrelTest
