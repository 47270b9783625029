#include "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.h"

#include <cstring>
#include <new>

#include "zyvela/protons/driver/windowsU/asyncCallProtocol.h"
#include "zyvela/trace/trace.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

// What the worker of one asynchronous call shares with the threads that begin and end the call.
// Both the worker and the call own it; the last of the two to let go frees it. So a worker that
// outlives endAsyncCall's wait touches only this: its request, its OVERLAPPED and event, the word
// the driver writes the call handle into, its status record. Never the caller's record or the
// proxy, which may be gone by then.
struct tAsyncWorker {
  std::atomic<int> owners{1};  // the call's; the worker thread takes its share when it starts
  HANDLE device = INVALID_HANDLE_VALUE;
  // The module the worker runs in, held for it until it has left that code (see asyncWorker).
  HMODULE module = nullptr;
  HANDLE started = nullptr;  // set by the driver once it has written callHandle, by the worker when its request ends
  OVERLAPPED overlapped;     // the start request's; its event is the request's own
  uint64_t callHandle = 0;   // written by the driver
  zyvelaAsyncStartRequest request = {};
  tStatus status;
};

namespace {

// Lines recorded with each failure; callers and logs identify a failing step by them.
constexpr uint32_t kLineOpen = 43;
constexpr uint32_t kLineIoControlEvent = 107;
constexpr int32_t kLineIoControlPending = 109;
constexpr uint32_t kLineIoControl = 110;
constexpr uint32_t kLineReadEvent = 136;
constexpr int32_t kLineReadPending = 137;
constexpr uint32_t kLineRead = 138;
constexpr uint32_t kLineWriteEvent = 167;
constexpr int32_t kLineWritePending = 168;
constexpr uint32_t kLineWrite = 169;
constexpr uint32_t kLineWorkerState = 204;
constexpr uint32_t kLineCreateEvent = 205;
constexpr uint32_t kLineRequestEvent = 206;
constexpr uint32_t kLineModuleReference = 207;
constexpr uint32_t kLineStartWorker = 212;
constexpr uint32_t kLineWorkerOutlived = 240;

// How long endAsyncCall waits for the worker after the stop, and again after cancelling the start
// request: a driver finishes a stopped or cancelled request at once, so only a driver that does
// not let go of it reaches this. The worker then runs on, safely, on its own tAsyncWorker.
constexpr DWORD kWorkerWaitMilliseconds = 5000;

// A failed call whose last error is 0 must still read as a failure.
DWORD lastErrorOr(DWORD fallback) {
  const DWORD error = GetLastError();
  return error != 0 ? error : fallback;
}

// The event one request waits on: the proxy's spare one (made by the first request that takes
// it), or a new one while another request of the proxy holds that. Given back, or closed, at the
// end of the request. Where the proxy's owner serialises its requests, the only request that can
// hold the spare meanwhile is one of the same thread that this one is nested in, so a plain look
// and store take it; otherwise it is taken with one atomic exchange.
class tRequestEvent {
 public:
  tRequestEvent(HANDLE& spare, std::atomic<bool>& spareTaken, bool serialised) : spareTaken_(spareTaken) {
    const bool taken = serialised ? spareTaken.load(std::memory_order_relaxed)
                                  : spareTaken.exchange(true, std::memory_order_acquire);
    if (!taken) {
      if (serialised) spareTaken.store(true, std::memory_order_relaxed);
      ownsSpare_ = true;
      if (spare == nullptr) spare = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      event_ = spare;
    } else {
      event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
  }
  ~tRequestEvent() {
    if (ownsSpare_) {
      spareTaken_.store(false, std::memory_order_release);
    } else if (event_ != nullptr) {
      CloseHandle(event_);
    }
  }
  tRequestEvent(const tRequestEvent&) = delete;
  tRequestEvent& operator=(const tRequestEvent&) = delete;

  HANDLE get() const { return event_; }
  // Why the event could not be made; read right away, before any other system call.
  static DWORD error() { return lastErrorOr(ERROR_NO_SYSTEM_RESOURCES); }

 private:
  std::atomic<bool>& spareTaken_;
  bool ownsSpare_ = false;
  HANDLE event_;
};

// One request. A request the driver leaves pending is waited for, since it refers to the
// OVERLAPPED and to the caller's buffers; the OVERLAPPED carries an event of the request's own,
// so no other completion on the handle can end the wait.
template <typename Issue>
uint32_t runRequest(HANDLE device, OVERLAPPED& overlapped, Issue issue, int32_t pendingLine, uint32_t failureLine,
                    tStatus& status) {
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
  if (lastError == ERROR_IO_PENDING && !GetOverlappedResult(device, &overlapped, &count, TRUE)) {
    setStatusFromWin32Error(lastErrorOr(ERROR_GEN_FAILURE), status, __FILE__, failureLine);
  }
  return count;
}

// A request from ioControl, read or write: skipped on a failed status, else run with the event.
template <typename Issue>
uint32_t transfer(HANDLE device, HANDLE& spareEvent, std::atomic<bool>& spareTaken, bool serialised, Issue issue,
                  uint32_t eventLine, int32_t pendingLine, uint32_t failureLine, tStatus& status) {
  if (status.getCode() < 0) {
    return 0;
  }
  const tRequestEvent event(spareEvent, spareTaken, serialised);
  if (event.get() == nullptr) {
    setStatusFromWin32Error(event.error(), status, __FILE__, eventLine);
    return 0;
  }
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = event.get();
  return runRequest(device, overlapped, issue, pendingLine, failureLine, status);
}

// Lets go of the worker's state; the last owner closes its events and frees it. The module
// reference is not its: the thread lets go of it as it ends, or beginAsyncCall when none started.
void release(tAsyncWorker* worker) {
  if (worker->owners.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (worker->started != nullptr) CloseHandle(worker->started);
  if (worker->overlapped.hEvent != nullptr) CloseHandle(worker->overlapped.hEvent);
  delete worker;
}

unsigned __stdcall asyncWorker(void* argument) {
  tAsyncWorker* worker = static_cast<tAsyncWorker*>(argument);
  runRequest(
      worker->device, worker->overlapped,
      [worker](DWORD* count, OVERLAPPED* overlapped) {
        return DeviceIoControl(worker->device, ZYVELA_IOCTL_ASYNC_START, &worker->request, sizeof worker->request,
                               nullptr, 0, count, overlapped) != FALSE;
      },
      kLineIoControlPending, kLineIoControl, worker->status);
  // The start request has ended (refused, failed, cancelled or stopped): a starting thread that
  // still waits for the call handle must not wait for ever.
  SetEvent(worker->started);
  // A worker that outlived endAsyncCall may end after its host unloaded the module that holds
  // this code (a DLL that embeds the platform layer): the module stays mapped on the worker's
  // reference, which the system lets go of only once the thread has left it.
  HMODULE module = worker->module;
  release(worker);
  FreeLibraryAndExitThread(module, 0);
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

// A new worker state with its two events, or null with the failure recorded.
tAsyncWorker* newWorker(HANDLE device, tStatus& status) {
  tAsyncWorker* worker = new (std::nothrow) tAsyncWorker;
  if (worker == nullptr) {
    setStatusFromWin32Error(ERROR_NOT_ENOUGH_MEMORY, status, __FILE__, kLineWorkerState);
    return nullptr;
  }
  worker->device = device;
  std::memset(&worker->overlapped, 0, sizeof worker->overlapped);
  worker->started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (worker->started == nullptr) {
    setStatusFromWin32Error(lastErrorOr(ERROR_NO_SYSTEM_RESOURCES), status, __FILE__, kLineCreateEvent);
    release(worker);
    return nullptr;
  }
  worker->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (worker->overlapped.hEvent == nullptr) {
    setStatusFromWin32Error(lastErrorOr(ERROR_NO_SYSTEM_RESOURCES), status, __FILE__, kLineRequestEvent);
    release(worker);
    return nullptr;
  }
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&asyncWorker),
                          &worker->module)) {
    setStatusFromWin32Error(lastErrorOr(ERROR_MOD_NOT_FOUND), status, __FILE__, kLineModuleReference);
    release(worker);
    return nullptr;
  }
  return worker;
}

}  // namespace

tDeviceInterfaceProxy::~tDeviceInterfaceProxy() { tDeviceInterfaceProxy::close(); }  // its own handle, no override

bool tDeviceInterfaceProxy::isOpen() const { return handle != INVALID_HANDLE_VALUE; }

void tDeviceInterfaceProxy::setRequestsSerialised(bool serialisedByOwner) { serialised = serialisedByOwner; }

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
  // The spare goes too, unless a request holds it still: the destructor's close takes it then.
  if (!spareTaken.exchange(true, std::memory_order_acquire)) {
    if (spareEvent != nullptr) CloseHandle(spareEvent);
    spareEvent = nullptr;
    spareTaken.store(false, std::memory_order_release);
  }
}

uint32_t tDeviceInterfaceProxy::ioControl(uint32_t code, const void* input, uint32_t inputSize, void* output,
                                          uint32_t outputSize, tStatus& status) {
  HANDLE device = handle;
  return transfer(
      device, spareEvent, spareTaken, serialised,
      [&](DWORD* count, OVERLAPPED* overlapped) {
        return DeviceIoControl(device, code, const_cast<void*>(input), inputSize, output, outputSize, count,
                               overlapped) != FALSE;
      },
      kLineIoControlEvent, kLineIoControlPending, kLineIoControl, status);
}

uint32_t tDeviceInterfaceProxy::read(void* buffer, uint32_t size, tStatus& status) {
  HANDLE device = handle;
  return transfer(
      device, spareEvent, spareTaken, serialised,
      [&](DWORD* count, OVERLAPPED* overlapped) {
        return ReadFile(device, buffer, size, count, overlapped) != FALSE;
      },
      kLineReadEvent, kLineReadPending, kLineRead, status);
}

uint32_t tDeviceInterfaceProxy::write(const void* buffer, uint32_t size, tStatus& status) {
  HANDLE device = handle;
  return transfer(
      device, spareEvent, spareTaken, serialised,
      [&](DWORD* count, OVERLAPPED* overlapped) {
        return WriteFile(device, buffer, size, count, overlapped) != FALSE;
      },
      kLineWriteEvent, kLineWritePending, kLineWrite, status);
}

uint64_t tDeviceInterfaceProxy::beginAsyncCall(uint16_t value16, uint32_t value32, uint8_t value8, tAsyncCall* call,
                                               tStatus& status) {
  if (status.getCode() < 0) {
    return 0;
  }
  call->proxy = this;
  resetStatus(call->status);
  tAsyncWorker* worker = newWorker(handle, status);
  if (worker == nullptr) {
    return 0;
  }

  // The driver writes the call handle into the worker's word before it sets the event.
  std::memset(&call->request, 0, sizeof call->request);
  call->request.callHandleAddress = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&worker->callHandle));
  call->request.event = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(worker->started));
  call->request.value32 = value32;
  call->request.value16 = value16;
  call->request.value8 = value8;
  worker->request = call->request;  // the 24 bytes the worker sends, as they stand

  worker->owners.store(2, std::memory_order_relaxed);  // the call's share and the thread's
  const uintptr_t thread = _beginthreadex(nullptr, 0, &asyncWorker, worker, 0, nullptr);
  call->thread = reinterpret_cast<HANDLE>(thread);
  if (thread == 0) {
    setStatusFromWin32Error(lastErrorOr(ERROR_NO_SYSTEM_RESOURCES), status, __FILE__, kLineStartWorker);
    FreeLibrary(worker->module);
    worker->owners.store(1, std::memory_order_relaxed);
    release(worker);
    return 0;
  }

  WaitForSingleObject(worker->started, INFINITE);
  call->callHandle = worker->callHandle;
  if (call->callHandle == 0) {
    // The call did not start: the worker has ended its request and is on its way out.
    WaitForSingleObject(call->thread, INFINITE);
    CloseHandle(call->thread);
    call->thread = nullptr;
    mergeStatusRecord(call->status, worker->status);
    mergeStatusRecord(status, call->status);
    release(worker);
    return 0;
  }
  call->worker = worker;
  return call->callHandle;
}

void tDeviceInterfaceProxy::endAsyncCall(tAsyncCall* call) {
  if (call->callHandle == 0) {
    return;
  }
  tAsyncWorker* const worker = call->worker;
  uint64_t callHandle = call->callHandle;
  tStatus stopStatus;
  ioControl(ZYVELA_IOCTL_ASYNC_STOP, &callHandle, sizeof callHandle, nullptr, 0, stopStatus);
  bool ended = false;
  if (stopStatus.getCode() >= 0) {
    ended = WaitForSingleObject(call->thread, kWorkerWaitMilliseconds) == WAIT_OBJECT_0;
  }
  if (!ended && worker != nullptr) {
    // The stop failed, or did not end the start request: cancel that request, through its own
    // OVERLAPPED, so that no other request of the handle is touched.
    CancelIoEx(handle, &worker->overlapped);
    ended = WaitForSingleObject(call->thread, kWorkerWaitMilliseconds) == WAIT_OBJECT_0;
  }
  if (ended) {
    if (worker != nullptr) mergeStatusRecord(call->status, worker->status);
  } else {
    // The worker is still in the driver and goes on alone; it owns all it uses.
    setStatusFromWin32Error(WAIT_TIMEOUT, call->status, __FILE__, kLineWorkerOutlived);
  }
  CloseHandle(call->thread);
  call->thread = nullptr;
  call->worker = nullptr;
  call->callHandle = 0;
  if (worker != nullptr) {
    release(worker);
  }
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
