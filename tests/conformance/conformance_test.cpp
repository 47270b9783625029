// Documented Win32 behaviour that both simwin and a real implementation (Windows, or Wine under
// the MinGW build) can show without special hardware. Only the calls of zyvela/os/windows.h.
// Where Wine departs from Windows' documentation, both answers pass and the test says which.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codegen/kestrelProtocol.h"
#include "tests/conformance/underWine.h"
#include "tests/wine/driver/driverNumbers.h"
#include "zyvela/os/windows.h"
#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"

#ifndef FILE_FLAG_DELETE_ON_CLOSE
// openOverlapped() passes this flag so that its scratch file disappears when the handle closes;
// the value is supplied here just for headers that leave it out.
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000UL
#endif

namespace {

// The same GUID appears as text in the path that CreateFileOnAMissingPath tries to open, so the
// two must be changed together.
const GUID kKestrel = {0x18fa3e16, 0xaa1a, 0x43df, {0xbe, 0xf5, 0xc5, 0xc9, 0x19, 0x8f, 0xc2, 0x05}};
const GUID kNobody = {0x9d3c6b2e, 0x41f0, 0x4c55, {0x8a, 0x17, 0x2e, 0x6d, 0x90, 0x3b, 0xc4, 0x71}};

void note(const char* what) { std::printf("[ conform  ] %s\n", what); }

// Having no devices is not a failure of SetupDiGetClassDevsA: it still returns a real set that
// must be destroyed, and the emptiness shows only when index 0 is enumerated.
TEST(Conformance, AnInterfaceClassWithoutDevicesIsAnEmptySet) {
  HDEVINFO set = SetupDiGetClassDevsA(&kNobody, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof data);
  // SetupAPI checks cbSize before anything else; left at 0, the enumeration would fail for that
  // reason and not with ERROR_NO_MORE_ITEMS.
  data.cbSize = sizeof data;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kNobody, 0, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Conformance, CreateFileOnAMissingPath) {
  // Clears the last error so that a code left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  // The path has the shape of a device interface path and names the kestrel class, but its
  // instance does not exist, so the open must fail on the lookup.
  HANDLE h = CreateFileA("\\\\?\\root#nosuch#0000#{18fa3e16-aa1a-43df-bef5-c5c9198fc205}", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  h = CreateFileA("\\\\.\\NoSuchKestrelDevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Conformance, RegistryKeysAndValueBuffers) {
  HKEY key = nullptr;
  // Registry functions return their error code directly, so these checks compare the result and
  // never call GetLastError.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\kestrel-conformance-9d3c6b2e-no-such-key", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows nt\\currentversion", 0, KEY_READ, &key),
            ERROR_SUCCESS);  // key names are not case sensitive
  DWORD type = 0, size = 0;
  // A null data pointer with a size pointer asks only for the length in bytes, which for REG_SZ
  // includes the terminator.
  ASSERT_EQ(RegQueryValueExA(key, "CurrentVersion", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  ASSERT_GT(size, 1u);
  const DWORD needed = size;
  char text[64];
  // One byte too few must fail and report the full length again. If the value were "6.3", needed
  // would be 4: the call goes in with 3, gets ERROR_MORE_DATA and comes back with size 4.
  size = needed - 1;
  EXPECT_EQ(RegQueryValueExA(key, "CurrentVersion", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, needed);
  size = needed;
  // Same value name in another case: value names, like key names, are matched without regard to
  // case.
  EXPECT_EQ(RegQueryValueExA(key, "currentversion", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(RegQueryValueExA(key, "NoSuchValue", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The test opens no other key after the first close, so the stale handle should not have been
  // given out again.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST(Conformance, EventsAndWaits) {
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(manual));
  // A wait does not consume a manual-reset event. The INFINITE wait that follows relies on this:
  // had the first wait reset the event, the test would hang there.
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(manual, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 10), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(automatic));
  // A successful wait resets an auto-reset event, so one SetEvent satisfies exactly one of these
  // two waits.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(CloseHandle(automatic));
  EXPECT_TRUE(CloseHandle(manual));
  EXPECT_FALSE(CloseHandle(manual));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Thread body that stays blocked until the event is set. Its result, 7, becomes the exit code and
// differs from both 0 and STILL_ACTIVE.
unsigned __stdcall waitThenReturn(void* event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 7;
}

TEST(Conformance, ThreadsAreWaitableWithAnExitCode) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(go, nullptr);
  HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, waitThenReturn, go, 0, nullptr));
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  // No race here: the thread cannot finish before go is set, so STILL_ACTIVE and the timed-out
  // wait are certain and do not depend on timing.
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(SetEvent(go));
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(CloseHandle(thread));
  EXPECT_TRUE(CloseHandle(go));
}

// State shared by the threads of the critical section tests. The lock has no constructor, so each
// test initialises it before starting a thread and deletes it after the last thread has ended.
struct Counter {
  CRITICAL_SECTION lock;
  long value = 0;
};

unsigned __stdcall count(void* p) {
  auto* c = static_cast<Counter*>(p);
  for (int i = 0; i < 20000; ++i) {
    // Entering twice tests recursion: the second enter must not block its owner, and the section
    // becomes free only after two leaves.
    EnterCriticalSection(&c->lock);
    EnterCriticalSection(&c->lock);
    // Read and write are kept apart so that a broken lock shows: if both threads read 10, both
    // write 11 and one increment is lost.
    long v = c->value;
    c->value = v + 1;
    LeaveCriticalSection(&c->lock);
    LeaveCriticalSection(&c->lock);
  }
  return 0;
}

TEST(Conformance, CriticalSectionsAreRecursiveAndExclusive) {
  Counter c;
  ASSERT_TRUE(InitializeCriticalSectionEx(&c.lock, 0, 0));
  HANDLE a = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, count, &c, 0, nullptr));
  HANDLE b = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, count, &c, 0, nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  WaitForSingleObject(a, INFINITE);
  WaitForSingleObject(b, INFINITE);
  CloseHandle(a);
  CloseHandle(b);
  // Two threads of 20000 increments each; a smaller total means that both were inside the section
  // at once.
  EXPECT_EQ(c.value, 40000);
  DeleteCriticalSection(&c.lock);
  // Reuses the same memory after deletion, this time through the older initialiser, which returns
  // nothing to check.
  InitializeCriticalSection(&c.lock);
  EnterCriticalSection(&c.lock);
  LeaveCriticalSection(&c.lock);
  DeleteCriticalSection(&c.lock);
}

// Reports through the exit code whether the section could be entered: 1 for yes, 0 for no. It
// leaves again after success, so the section is not still owned when the thread ends.
unsigned __stdcall tryEnter(void* p) {
  auto* c = static_cast<Counter*>(p);
  if (!TryEnterCriticalSection(&c->lock)) return 0;
  LeaveCriticalSection(&c->lock);
  return 1;
}

// TryEnterCriticalSection enters at once, also again for the owner, and fails at once, without
// waiting, for another thread while the section is owned.
TEST(Conformance, TryEnterCriticalSectionNeverWaits) {
  Counter c;
  ASSERT_TRUE(InitializeCriticalSectionEx(&c.lock, 0, 0));
  ASSERT_TRUE(TryEnterCriticalSection(&c.lock));
  ASSERT_TRUE(TryEnterCriticalSection(&c.lock));
  // The main thread owns the section twice. With 0 leaves done the other thread gets 0, with 1
  // leave still 0, and with 2 leaves it gets 1.
  for (int leaves = 0; leaves < 3; ++leaves) {
    // The attempt needs a thread of its own, because the owner would simply enter again.
    HANDLE other = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, tryEnter, &c, 0, nullptr));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // 2 is neither of the possible answers, so an exit code that was never written cannot pass for
    // one.
    DWORD entered = 2;
    EXPECT_TRUE(GetExitCodeThread(other, &entered));
    EXPECT_EQ(entered, leaves == 2 ? 1u : 0u) << "after " << leaves << " of the owner's two leaves";
    CloseHandle(other);
    // The last pass runs with the section already free; a third leave would have no matching
    // enter.
    if (leaves < 2) LeaveCriticalSection(&c.lock);
  }
  DeleteCriticalSection(&c.lock);
}

TEST(Conformance, AFailedRequestLeavesTheOverlappedPending) {
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  DWORD in = 0, out = 0, n = 0xAAAA;
  // The status in the OVERLAPPED is set to pending before the request is issued. The invalid
  // handle makes the request fail at once, so nothing ever completes it and STATUS_PENDING
  // remains.
  EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, 0x807AE010, &in, 4, &out, 4, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  // Without waiting, GetOverlappedResult looks at the stored status first, so the answer is
  // "incomplete" and the invalid handle goes unnoticed.
  EXPECT_FALSE(GetOverlappedResult(INVALID_HANDLE_VALUE, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  // A nonzero start value makes the zeroing by ReadFile visible.
  n = 5;
  EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, &out, 4, &n, &ov));
  EXPECT_EQ(n, 0u);  // zeroed before any checking
}

// The first kestrel interface, open for overlapped I/O unless flags say otherwise, or
// INVALID_HANDLE_VALUE.
HANDLE openKestrelDevice(DWORD flags = FILE_FLAG_OVERLAPPED) {
  HDEVINFO set = SetupDiGetClassDevsA(&kKestrel, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof data);
  data.cbSize = sizeof data;
  char buffer[512];
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &kKestrel, 0, &data) &&
      SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, nullptr)) {
    h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, flags, nullptr);
  }
  SetupDiDestroyDeviceInfoList(set);
  return h;
}

// A handle open for overlapped I/O: a kestrel interface where there is one, else a scratch file.
HANDLE openOverlapped() {
  HANDLE h = openKestrelDevice();
  if (h != INVALID_HANDLE_VALUE) return h;
  return CreateFileA("kestrel-conformance.tmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// GetOverlappedResult(..., TRUE) waits only while the object it waits on is not signalled: an
// OVERLAPPED that still says pending but whose event is set answers at once, with InternalHigh
// as the count and Internal left as it is.
TEST(Conformance, GetOverlappedResultDoesNotWaitForASignalledEvent) {
  HANDLE h = openOverlapped();
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no handle for overlapped I/O here";
  HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(event, nullptr);
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.Internal = STATUS_PENDING;
  ov.InternalHigh = 5;
  ov.hEvent = event;
  DWORD n = 0xAAAA;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(Conformance, CancelIoExWithNothingPending) {
  HANDLE h = openOverlapped();
  if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no handle for overlapped I/O here";
  SetLastError(0);
  const BOOL cancelled = CancelIoEx(h, nullptr);
  // Saved at once, because the printf inside note() may change the last error.
  const DWORD error = GetLastError();
  if (cancelled) {
    note("CancelIoEx(h, NULL) with nothing pending: TRUE (Wine's answer; Windows documents FALSE/ERROR_NOT_FOUND)");
  } else {
    note("CancelIoEx(h, NULL) with nothing pending: FALSE/ERROR_NOT_FOUND (as documented)");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_FOUND));
  }
  // This OVERLAPPED was never used for a request. Naming it must give ERROR_NOT_FOUND under Wine
  // too, unlike the null form above, which means every request on the handle.
  OVERLAPPED idle;
  std::memset(&idle, 0, sizeof idle);
  EXPECT_FALSE(CancelIoEx(h, &idle));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CancelIoEx(h, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Overlapped requests that stay pending. They need a kestrel interface whose driver keeps the
// asynchronous call's start request pending: simwin's default machine has three, and the Wine
// run with the kestrel test driver sets KESTREL_CONFORMANCE_DEVICE=required, so that a missing
// device fails instead of skipping. A plain Wine prefix has none and skips them.

namespace pending {

constexpr DWORD kBound = 10000;  // ms; far beyond any of these waits, so only a fault reaches it

// Only the exact text "required" counts; an unset variable or another value leaves the tests free
// to skip.
bool deviceRequired() {
  const char* value = std::getenv("KESTREL_CONFORMANCE_DEVICE");
  return value != nullptr && std::strcmp(value, "required") == 0;
}

// A kestrel device handle open for overlapped I/O, closed at the end of the test.
class PendingRequests : public ::testing::Test {
 protected:
  // FAIL and GTEST_SKIP both return from here, and gtest then leaves out the test body but still
  // runs TearDown, which is why TearDown checks the handle.
  void SetUp() override {
    device = openKestrelDevice();
    if (device == INVALID_HANDLE_VALUE) {
      if (deviceRequired()) FAIL() << "no kestrel interface, but KESTREL_CONFORMANCE_DEVICE=required";
      GTEST_SKIP() << "no kestrel interface here";
    }
  }
  void TearDown() override {
    if (device != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(device));
    }
  }

  // A request that completes at once: read the vendor id, with the given OVERLAPPED.
  BOOL readVendorId(OVERLAPPED& ov) { return readVendorIdOn(device, &ov); }
  // The same on any handle; an input of another size makes the driver fail it at once.
  BOOL readVendorIdOn(HANDLE file, OVERLAPPED* ov, DWORD inputSize = sizeof(kestrelAttributeRequest)) {
    kestrelAttributeRequest request = {4, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&value)),
                                       sizeof value, 0};
    kestrelGetAttributeReply reply = {};
    DWORD n = 0;
    return DeviceIoControl(file, KESTREL_IOCTL_GET_ATTRIBUTE, &request, inputSize, &reply, sizeof reply, &n, ov);
  }

  HANDLE device = INVALID_HANDLE_VALUE;
  uint32_t value = 0;
};

// One asynchronous call's start request, pending in the driver until stop().
struct Call {
  // The system and the driver hold the addresses of ov and handle while the request is pending, so
  // a Call must neither move nor be copied.
  OVERLAPPED ov;
  uint64_t handle = 0;
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = nullptr;  // the OVERLAPPED's event, if it has one

  // Without an event hEvent stays null from the memset, and a wait in GetOverlappedResult then
  // falls back to the file handle.
  explicit Call(bool withEvent) {
    std::memset(&ov, 0, sizeof ov);
    if (withEvent) done = ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  // Does not stop the call: a test has to stop or cancel it, and see it complete, before the
  // object goes out of scope.
  ~Call() {
    CloseHandle(ready);
    if (done != nullptr) CloseHandle(done);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Starts the call; true once the driver holds the request and has published the call handle.
  bool start(HANDLE device) {
    zyvelaAsyncStartRequest request;
    std::memset(&request, 0, sizeof request);
    request.callHandleAddress = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&handle));
    request.event = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ready));
    request.value32 = 1;
    // Success here means the request completed at once, which counts as a failed start because
    // these tests need it pending.
    if (DeviceIoControl(device, ZYVELA_IOCTL_ASYNC_START, &request, sizeof request, nullptr, 0, nullptr, &ov)) {
      return false;
    }
    // The last error is read before the wait, which could overwrite it; the handle is read only
    // after ready is signalled, once the driver has written it.
    return GetLastError() == ERROR_IO_PENDING && WaitForSingleObject(ready, kBound) == WAIT_OBJECT_0 && handle != 0;
  }

  // Sends the stop (its own OVERLAPPED and event) and says whether it succeeded.
  bool stop(HANDLE device) const {
    OVERLAPPED stopOv;
    std::memset(&stopOv, 0, sizeof stopOv);
    // With its own event, the wait below ends at the completion of the stop itself and not at that
    // of another request on the same device handle.
    stopOv.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint64_t copy = handle;
    DWORD n = 0;
    BOOL ok = DeviceIoControl(device, ZYVELA_IOCTL_ASYNC_STOP, &copy, sizeof copy, nullptr, 0, &n, &stopOv);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, &stopOv, &n, TRUE);
    CloseHandle(stopOv.hEvent);
    return ok != FALSE;
  }
};

// Arguments and results of one waitWithoutEvent thread. The results may be read only after that
// thread has ended; count starts at 0xAAAA so that a written 0 can be told apart.
struct EventlessWait {
  HANDLE device;
  OVERLAPPED* ov;
  BOOL result = FALSE;
  DWORD count = 0xAAAA;
};

unsigned __stdcall waitWithoutEvent(void* argument) {
  auto* wait = static_cast<EventlessWait*>(argument);
  // Waits on a separate thread so that, if the wait does not end, the test fails after kBound and
  // does not hang.
  wait->result = GetOverlappedResult(wait->device, wait->ov, &wait->count, TRUE);
  return 0;
}

TEST_F(PendingRequests, ACompletionWithoutAnEventSignalsTheFileAndAStartResetsIt) {
  OVERLAPPED quick;
  std::memset(&quick, 0, sizeof quick);
  ASSERT_TRUE(readVendorId(quick));
  EXPECT_EQ(WaitForSingleObject(device, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "a completion signals the file";
  Call a(false);
  ASSERT_TRUE(a.start(device));
  EXPECT_EQ(WaitForSingleObject(device, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a request that starts resets it";
  std::memset(&quick, 0, sizeof quick);
  ASSERT_TRUE(readVendorId(quick));
  EXPECT_EQ(WaitForSingleObject(device, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(a.stop(device));
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(device, &a.ov, &n, TRUE));
  EXPECT_EQ(a.ov.Internal, 0u);
}

// A handle opened for overlapped I/O starts signalled, and a request that starts resets it. A
// request with an event in its OVERLAPPED signals that event when it completes and leaves the file
// object alone; only a request without one signals the file object.
TEST_F(PendingRequests, OnlyARequestWithoutAnEventSignalsTheFile) {
  EXPECT_EQ(WaitForSingleObject(device, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "a new handle starts signalled";
  Call a(false);
  ASSERT_TRUE(a.start(device));
  EXPECT_EQ(WaitForSingleObject(device, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a request that starts resets it";

  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  OVERLAPPED quick;
  std::memset(&quick, 0, sizeof quick);
  quick.hEvent = event;
  ASSERT_TRUE(readVendorId(quick));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "its event";
  EXPECT_EQ(WaitForSingleObject(device, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a request with an event that completes at once signalled the file";
  Call b(true);
  ASSERT_TRUE(b.start(device));
  EXPECT_TRUE(b.stop(device));
  EXPECT_EQ(WaitForSingleObject(b.done, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(device, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "a pending request with an event signalled the file when it completed";

  EXPECT_TRUE(a.stop(device));  // A has no event: its completion signals the file
  EXPECT_EQ(WaitForSingleObject(device, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD n = 0;
  EXPECT_TRUE(GetOverlappedResult(device, &a.ov, &n, TRUE));
  EXPECT_EQ(a.ov.Internal, 0u);
  EXPECT_TRUE(CloseHandle(event));
}

struct SynchronousStart {
  HANDLE file;
  Call* call;
  BOOL result = FALSE;
  DWORD error = 0;
};

// Starts an asynchronous call on a synchronous handle: returns when the call has ended.
unsigned __stdcall startAndWait(void* argument) {
  auto* start = static_cast<SynchronousStart*>(argument);
  zyvelaAsyncStartRequest request;
  std::memset(&request, 0, sizeof request);
  request.callHandleAddress = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&start->call->handle));
  request.event = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(start->call->ready));
  request.value32 = 1;
  DWORD n = 0;
  start->result = DeviceIoControl(start->file, ZYVELA_IOCTL_ASYNC_START, &request, sizeof request, nullptr, 0, &n,
                                  nullptr);
  start->error = GetLastError();
  return 0;
}

// A handle opened without FILE_FLAG_OVERLAPPED keeps the same rules: it starts signalled, a
// request resets it, and a request without an event signals it when it has finished, also one
// that went pending and then failed; one that fails at once leaves it reset. So a wait on an
// idle synchronous handle returns.
TEST_F(PendingRequests, ASynchronousHandleIsSignalledByEachRequestThatFinished) {
  HANDLE sync = openKestrelDevice(0);
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "a new handle";
  EXPECT_FALSE(readVendorIdOn(sync, nullptr, 16));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a request that failed at once";
  EXPECT_TRUE(readVendorIdOn(sync, nullptr));
  EXPECT_EQ(WaitForSingleObject(sync, kBound), static_cast<DWORD>(WAIT_OBJECT_0)) << "a request that finished";

  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  OVERLAPPED withEvent;
  std::memset(&withEvent, 0, sizeof withEvent);
  withEvent.hEvent = event;
  EXPECT_TRUE(readVendorIdOn(sync, &withEvent));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "its event";
  EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a request with an event";
  EXPECT_TRUE(CloseHandle(event));

  zyvelaAsyncStartRequest warning;
  std::memset(&warning, 0, sizeof warning);
  warning.value32 = KESTREL_ASYNC_WARNING;
  unsigned char out[KESTREL_ASYNC_WARNING_BYTES];
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(sync, ZYVELA_IOCTL_ASYNC_START, &warning, sizeof warning, out, sizeof out, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(n, KESTREL_ASYNC_WARNING_BYTES);
  EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "a request with a warning finished";

  // A request that stays in the driver: stopped from the overlapped handle, then one cancelled.
  for (bool cancel : {false, true}) {
    Call call(false);
    SynchronousStart start{sync, &call};
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, startAndWait, &start, 0, nullptr));
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(call.ready, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "while a request runs";
    if (cancel) {
      EXPECT_TRUE(CancelIoEx(sync, nullptr));
    } else {
      EXPECT_TRUE(call.stop(device));
    }
    ASSERT_EQ(WaitForSingleObject(thread, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(start.result, cancel ? FALSE : TRUE);
    if (cancel) {
      EXPECT_EQ(start.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    }
    EXPECT_EQ(WaitForSingleObject(sync, kBound), static_cast<DWORD>(WAIT_OBJECT_0))
        << (cancel ? "a pending request that was cancelled" : "a pending request that finished");
  }
  EXPECT_TRUE(CloseHandle(sync));
}

unsigned __stdcall readVendorIdOnce(void* file) {
  uint32_t vendor = 0;
  kestrelAttributeRequest request = {4, 0, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&vendor)), sizeof vendor,
                                     0};
  kestrelGetAttributeReply reply = {};
  DWORD n = 0;
  return DeviceIoControl(static_cast<HANDLE>(file), KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply,
                         sizeof reply, &n, nullptr)
             ? 1
             : 2;
}

struct CancelAtOnce {
  HANDLE file;
  HANDLE ready;                      // signalled by the driver once it holds the start
  std::atomic<bool> abandon{false};  // the start has returned: stop looking

  // Runs the canceller on a thread of its own.
  HANDLE begin();
  // Ends the canceller; true when it found the start and CancelIoEx answered TRUE.
  bool end() {
    abandon.store(true);
    DWORD code = 0;
    const bool ended = WaitForSingleObject(thread, kBound) == WAIT_OBJECT_0;
    EXPECT_TRUE(ended);
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_TRUE(CloseHandle(thread));
    return ended && code == 1;
  }
  HANDLE thread = nullptr;
};

// Cancels the file's requests the moment the driver signals the call's event, which it does
// inside its dispatch: the request may still be on its way out of DeviceIoControl. Spins on the
// event (not on the call handle, which the driver writes unsynchronised) until the start has
// returned; the abandon flag is read first, so a start that has returned had signalled already.
unsigned __stdcall cancelAtOnce(void* argument) {
  auto* c = static_cast<CancelAtOnce*>(argument);
  for (;;) {
    const bool giveUp = c->abandon.load();
    if (WaitForSingleObject(c->ready, 0) == WAIT_OBJECT_0) break;
    if (giveUp) return 2;
  }
  return CancelIoEx(c->file, nullptr) ? 1 : 0;
}

HANDLE CancelAtOnce::begin() {
  thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, cancelAtOnce, this, 0, nullptr));
  return thread;
}

constexpr int kCancelRounds = 200;  // to meet the moment between the driver's signal and its return

// A request that the driver kept is a pending request, however soon it finishes: cancelled while
// DeviceIoControl is still on its way out, it answers ERROR_IO_PENDING and its completion writes
// the OVERLAPPED and signals its event, as a later one does.
TEST_F(PendingRequests, ARequestCancelledAsItStartsHasStillGonePending) {
  for (int round = 0; round < kCancelRounds; ++round) {
    Call call(true);
    CancelAtOnce cancel{device, call.ready};
    ASSERT_NE(cancel.begin(), nullptr);
    zyvelaAsyncStartRequest request;
    std::memset(&request, 0, sizeof request);
    request.callHandleAddress = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&call.handle));
    request.event = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(call.ready));
    request.value32 = 1;
    const BOOL started =
        DeviceIoControl(device, ZYVELA_IOCTL_ASYNC_START, &request, sizeof request, nullptr, 0, nullptr, &call.ov);
    const DWORD error = GetLastError();
    EXPECT_TRUE(cancel.end()) << "round " << round << ": CancelIoEx found the start";
    EXPECT_FALSE(started) << "round " << round;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING)) << "round " << round;
    EXPECT_EQ(WaitForSingleObject(call.done, kBound), static_cast<DWORD>(WAIT_OBJECT_0)) << "round " << round;
    EXPECT_EQ(call.ov.Internal, static_cast<ULONG_PTR>(0xC0000120UL)) << "round " << round << ": STATUS_CANCELLED";
    if (HasFailure()) break;
  }
}

// The same on a synchronous handle: the call answers the cancel, and the file object is signalled.
TEST_F(PendingRequests, ARequestCancelledAsItStartsSignalsASynchronousHandle) {
  HANDLE sync = openKestrelDevice(0);
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  for (int round = 0; round < kCancelRounds; ++round) {
    Call call(false);
    SynchronousStart start{sync, &call};
    CancelAtOnce cancel{sync, call.ready};
    if (cancel.begin() == nullptr) {
      ADD_FAILURE() << "no thread";
      break;
    }
    startAndWait(&start);
    EXPECT_TRUE(cancel.end()) << "round " << round << ": CancelIoEx found the start";
    EXPECT_FALSE(start.result) << "round " << round;
    EXPECT_EQ(start.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << "round " << round;
    EXPECT_EQ(WaitForSingleObject(sync, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "round " << round;
    if (HasFailure()) break;
  }
  EXPECT_TRUE(CloseHandle(sync));
}

// All I/O on a synchronous handle is serialised: while one request of the handle stays in the
// driver, another request on it waits, and runs once the first has finished. (A stop sent on the
// same synchronous handle would wait for ever; this one goes over the overlapped handle.)
TEST_F(PendingRequests, ASynchronousHandleServesOneRequestAtATime) {
  HANDLE sync = openKestrelDevice(0);
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  Call call(false);
  SynchronousStart start{sync, &call};
  HANDLE first = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, startAndWait, &start, 0, nullptr));
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(WaitForSingleObject(call.ready, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
  HANDLE second = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, readVendorIdOnce, sync, 0, nullptr));
  ASSERT_NE(second, nullptr);
  // Only a fault ends the second request while the first runs; 300 ms is plenty to see one.
  const DWORD early = WaitForSingleObject(second, 300);
  if (early == WAIT_OBJECT_0 && underWine()) {
    note("a second request on a synchronous handle ran beside a pending one (Wine's answer; Windows serialises them)");
  } else {
    EXPECT_EQ(early, static_cast<DWORD>(WAIT_TIMEOUT)) << "the second request ran while the first was pending";
  }
  EXPECT_TRUE(call.stop(device));
  EXPECT_EQ(WaitForSingleObject(first, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(second, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD result = 0;
  EXPECT_TRUE(GetExitCodeThread(second, &result));
  EXPECT_EQ(result, 1u) << "the second request, once it ran";
  EXPECT_TRUE(start.result);
  EXPECT_TRUE(CloseHandle(first));
  EXPECT_TRUE(CloseHandle(second));
  EXPECT_TRUE(CloseHandle(sync));
}

// A request that the driver finishes with a warning status (STATUS_BUFFER_OVERFLOW: part of a
// longer answer) has finished, not failed: the bytes the driver filled reach the caller, the
// OVERLAPPED holds the status and the count, its event is signalled, and the call answers FALSE
// with the warning's error, ERROR_MORE_DATA, and the count in lpBytesReturned.
TEST_F(PendingRequests, AWarningStatusReturnsItsBytesWithErrorMoreData) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.hEvent = event;
  zyvelaAsyncStartRequest request;
  std::memset(&request, 0, sizeof request);
  request.value32 = KESTREL_ASYNC_WARNING;
  unsigned char out[KESTREL_ASYNC_WARNING_BYTES + 8];
  std::memset(out, 0xCC, sizeof out);
  DWORD n = 0xAAAA;
  EXPECT_FALSE(DeviceIoControl(device, ZYVELA_IOCTL_ASYNC_START, &request, sizeof request, out, sizeof out, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(n, KESTREL_ASYNC_WARNING_BYTES);
  for (std::size_t i = 0; i < sizeof out; ++i) {
    EXPECT_EQ(out[i], i < KESTREL_ASYNC_WARNING_BYTES ? KESTREL_ASYNC_WARNING_FILL : 0xCCu) << "byte " << i;
  }
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(0x80000005UL)) << "STATUS_BUFFER_OVERFLOW";
  EXPECT_EQ(ov.InternalHigh, static_cast<ULONG_PTR>(KESTREL_ASYNC_WARNING_BYTES));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the request has finished";
  DWORD m = 0xAAAA;
  EXPECT_FALSE(GetOverlappedResult(device, &ov, &m, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(m, KESTREL_ASYNC_WARNING_BYTES);
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(PendingRequests, AWaitWithoutAnEventEndsAtAnyCompletionOnTheHandle) {
  Call a(false), b(false);
  ASSERT_TRUE(a.start(device));
  ASSERT_TRUE(b.start(device));  // two requests pending on one handle

  // Another request on the handle completes; a wait on A without an event waits on the file,
  // which that completion signalled, and returns although A is still pending.
  OVERLAPPED quick;
  std::memset(&quick, 0, sizeof quick);
  ASSERT_TRUE(readVendorId(quick));
  EventlessWait wait{device, &a.ov};
  HANDLE waiter = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, waitWithoutEvent, &wait, 0, nullptr));
  ASSERT_NE(waiter, nullptr);
  const DWORD waited = WaitForSingleObject(waiter, kBound);
  EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "GetOverlappedResult kept waiting for A itself";
  // If the waiter is still running, it may yet write to wait, so the results are looked at only
  // once it has ended.
  if (waited == WAIT_OBJECT_0) {
    EXPECT_EQ(a.ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING)) << "A is still pending";
    // GetOverlappedResult fails only for negative status values, and STATUS_PENDING (0x103) is
    // positive.
    EXPECT_TRUE(wait.result) << "a pending status is no failure";
    EXPECT_EQ(wait.count, 0u);
  }
  DWORD n = 0;
  // Without waiting, the same pending status is reported as incomplete, so only the waiting form
  // can return success too early.
  EXPECT_FALSE(GetOverlappedResult(device, &a.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

  EXPECT_TRUE(a.stop(device));
  // Reached also when the first wait timed out: the completion of A should then release the
  // waiter, which uses wait and a.ov on this stack until it ends.
  EXPECT_EQ(WaitForSingleObject(waiter, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(waiter);
  EXPECT_TRUE(GetOverlappedResult(device, &a.ov, &n, TRUE));
  EXPECT_EQ(a.ov.Internal, 0u);
  EXPECT_EQ(b.ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING)) << "B's own stop has not come";
  EXPECT_TRUE(b.stop(device));
  EXPECT_TRUE(GetOverlappedResult(device, &b.ov, &n, TRUE));
  EXPECT_EQ(b.ov.Internal, 0u);
}

// The tag bits of a file's handle: every call on it ignores them, the close included.
TEST_F(PendingRequests, EveryCallOnAFileIgnoresTheTagBits) {
  for (uintptr_t bits : {1u, 2u, 3u}) {
    HANDLE file = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(device) | bits);
    OVERLAPPED quick;
    std::memset(&quick, 0, sizeof quick);
    EXPECT_TRUE(readVendorIdOn(file, &quick)) << bits;
    EXPECT_EQ(WaitForSingleObject(file, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << bits;
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(file, &quick, &n, TRUE)) << bits;
    EXPECT_EQ(n, static_cast<DWORD>(sizeof(kestrelGetAttributeReply))) << bits;
    Call call(true);
    ASSERT_TRUE(call.start(file)) << bits;
    EXPECT_TRUE(CancelIoEx(file, &call.ov)) << bits;
    EXPECT_EQ(WaitForSingleObject(call.done, kBound), static_cast<DWORD>(WAIT_OBJECT_0)) << bits;
    EXPECT_FALSE(GetOverlappedResult(file, &call.ov, &n, FALSE)) << bits;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED)) << bits;
  }
  HANDLE second = openKestrelDevice();
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(second) | 3)));
  EXPECT_FALSE(CloseHandle(second)) << "the tagged value closed the handle";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(PendingRequests, CancelIoExWithAnOverlappedCancelsOnlyThatRequest) {
  // Each call gets its own event, since the file's signal could not tell which of the two requests
  // completed.
  Call a(true), b(true);
  ASSERT_TRUE(a.start(device));
  ASSERT_TRUE(b.start(device));
  EXPECT_TRUE(CancelIoEx(device, &b.ov));
  // CancelIoEx only asks for the cancellation; the request is finished when its event is
  // signalled, and only then is its status final.
  EXPECT_EQ(WaitForSingleObject(b.done, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD n = 0;
  EXPECT_FALSE(GetOverlappedResult(device, &b.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(CancelIoEx(device, &b.ov)) << "B is no longer pending";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  EXPECT_EQ(WaitForSingleObject(a.done, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the cancel of B ended A";
  EXPECT_FALSE(GetOverlappedResult(device, &a.ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_TRUE(a.stop(device));
  EXPECT_EQ(WaitForSingleObject(a.done, kBound), static_cast<DWORD>(WAIT_OBJECT_0));
  // No waiting needed: a.done has just shown that the request is complete.
  EXPECT_TRUE(GetOverlappedResult(device, &a.ov, &n, FALSE));
}

}  // namespace pending
