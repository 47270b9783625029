#include "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.h"

#include <cstring>

#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"
#include "zyvela/trace/trace.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {

// Lines recorded with each failure; callers and logs identify a failing step by them.
constexpr uint32_t kLineOpen = 43;
constexpr int32_t kLineIoControlPending = 109;
constexpr uint32_t kLineIoControl = 110;
constexpr int32_t kLineReadPending = 137;
constexpr uint32_t kLineRead = 138;
constexpr int32_t kLineWritePending = 168;
constexpr uint32_t kLineWrite = 169;
constexpr uint32_t kLineCreateEvent = 205;
constexpr uint32_t kLineStartWorker = 212;

// A failed call whose last error is 0 must still read as a failure.
DWORD lastErrorOr(DWORD fallback) {
  const DWORD error = GetLastError();
  return error != 0 ? error : fallback;
}

// One request on the calling thread. A request the driver leaves pending is waited for, since
// it refers to this frame's OVERLAPPED and count and to the caller's buffers.
template <typename Issue>
uint32_t transfer(HANDLE handle, Issue issue, int32_t pendingLine, uint32_t failureLine, tStatus& status) {
  if (status.getCode() < 0) {
    return 0;
  }
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  if (issue(&count, &overlapped)) {
    return count;
  }
  const DWORD lastError = lastErrorOr(ERROR_GEN_FAILURE);
  if (lastError == ERROR_IO_PENDING) {
    traceAssert(__FILE__, pendingLine, "ASSERT(lastError != ERROR_IO_PENDING)",
                "Windows asynchronous I/O is not supported.");
  }
  setStatusFromWin32Error(lastError, status, __FILE__, failureLine);
  // Only a pending request may be waited for: after a synchronous failure nothing will ever
  // complete the OVERLAPPED and the wait would not return.
  if (lastError == ERROR_IO_PENDING && !GetOverlappedResult(handle, &overlapped, &count, TRUE)) {
    setStatusFromWin32Error(lastErrorOr(ERROR_GEN_FAILURE), status, __FILE__, failureLine);
  }
  return count;
}

HANDLE eventOf(const tAsyncCall& call) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(call.request.event));
}

unsigned __stdcall asyncWorker(void* argument) {
  tAsyncCall* call = static_cast<tAsyncCall*>(argument);
  call->proxy->ioControl(ZYVELA_IOCTL_ASYNC_START, &call->request, sizeof call->request, nullptr, 0,
                         call->status);
  if (call->status.getCode() < 0) {
    // The driver refused the call without setting the event; the starting thread waits on it.
    SetEvent(eventOf(*call));
  }
  return 0;
}

void resetStatus(tStatus& status) {
  status.code = 0;
  if (status.size >= sizeof(tStatus)) {
    std::memset(status.component, 0, sizeof status.component);
    std::memset(status.file, 0, sizeof status.file);
    status.line = 0;
    status.context[0] = 0;
  }
}

// Waits for the worker to end and releases the thread and the event of the call.
void releaseWorker(tAsyncCall& call) {
  WaitForSingleObject(call.thread, INFINITE);
  CloseHandle(call.thread);
  call.thread = nullptr;
  CloseHandle(eventOf(call));
  call.request.event = 0;
}

}  // namespace

tDeviceInterfaceProxy::~tDeviceInterfaceProxy() { tDeviceInterfaceProxy::close(); }  // its own handle, no override

bool tDeviceInterfaceProxy::isOpen() const { return handle != INVALID_HANDLE_VALUE; }

void tDeviceInterfaceProxy::open(const char* path, tStatus& status) {
  if (status.getCode() < 0) {
    return;
  }
  close();  // a second open must not leak the first handle
  handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    setStatusFromWin32Error(lastErrorOr(ERROR_GEN_FAILURE), status, __FILE__, kLineOpen);
  }
}

void tDeviceInterfaceProxy::open(const tDevicePathBuffer& path, tStatus& status) { open(path.text, status); }

void tDeviceInterfaceProxy::close() {
  if (isOpen()) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
}

uint32_t tDeviceInterfaceProxy::ioControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                                          uint32_t outputSize, tStatus& status) {
  HANDLE device = handle;
  return transfer(
      device,
      [&](DWORD* count, OVERLAPPED* overlapped) {
        return DeviceIoControl(device, code, const_cast<void*>(input), inputSize, output, outputSize, count,
                               overlapped) != FALSE;
      },
      kLineIoControlPending, kLineIoControl, status);
}

uint32_t tDeviceInterfaceProxy::read(void* buffer, uint32_t size, tStatus& status) {
  HANDLE device = handle;
  return transfer(
      device,
      [&](DWORD* count, OVERLAPPED* overlapped) {
        return ReadFile(device, buffer, size, count, overlapped) != FALSE;
      },
      kLineReadPending, kLineRead, status);
}

uint32_t tDeviceInterfaceProxy::write(const void* buffer, uint32_t size, tStatus& status) {
  HANDLE device = handle;
  return transfer(
      device,
      [&](DWORD* count, OVERLAPPED* overlapped) {
        return WriteFile(device, buffer, size, count, overlapped) != FALSE;
      },
      kLineWritePending, kLineWrite, status);
}

uint64_t tDeviceInterfaceProxy::beginAsyncCall(uint16_t value16, uint32_t value32, uint8_t value8, tAsyncCall* call,
                                               tStatus& status) {
  if (status.getCode() < 0) {
    return 0;
  }
  call->proxy = this;
  resetStatus(call->status);

  // The driver writes the call handle here before it sets the event.
  uint64_t startedHandle = 0;
  std::memset(&call->request, 0, sizeof call->request);
  call->request.callHandleAddress = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&startedHandle));
  call->request.value32 = value32;
  call->request.value16 = value16;
  call->request.value8 = value8;

  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    setStatusFromWin32Error(lastErrorOr(ERROR_NO_SYSTEM_RESOURCES), status, __FILE__, kLineCreateEvent);
    return 0;
  }
  call->request.event = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event));

  const uintptr_t thread = _beginthreadex(nullptr, 0, &asyncWorker, call, 0, nullptr);
  call->thread = reinterpret_cast<HANDLE>(thread);
  if (thread == 0) {
    setStatusFromWin32Error(lastErrorOr(ERROR_NO_SYSTEM_RESOURCES), status, __FILE__, kLineStartWorker);
    CloseHandle(event);
    call->request.event = 0;
    return 0;
  }

  WaitForSingleObject(event, INFINITE);
  call->callHandle = startedHandle;
  if (call->callHandle == 0) {
    releaseWorker(*call);
    mergeStatusRecord(status, call->status);
    return 0;
  }
  // The event stays open until the worker has ended: a start request that fails later (cancelled,
  // device removed) makes the worker set it, and a closed handle may by then name another object.
  return call->callHandle;
}

void tDeviceInterfaceProxy::endAsyncCall(tAsyncCall* call) {
  if (call->callHandle == 0) {
    return;
  }
  uint64_t callHandle = call->callHandle;
  tStatus stopStatus;
  ioControl(ZYVELA_IOCTL_ASYNC_STOP, &callHandle, sizeof callHandle, nullptr, 0, stopStatus);
  if (stopStatus.getCode() < 0) {
    // The worker may still be blocked in its start request, using the caller's record: end that
    // request so the worker can finish before the record is handed back.
    CancelIoEx(handle, nullptr);
  }
  releaseWorker(*call);
  call->callHandle = 0;
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
