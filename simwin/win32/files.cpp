// Files on device interfaces and their I/O: CreateFileA; DeviceIoControl, ReadFile and WriteFile
// (each handed to the device's driver, completed at once or later); GetOverlappedResult,
// CancelIoEx and CloseHandle. I/O keeps Windows' rules (doc/simwin-io.md): a handle starts
// signalled, a request that starts resets its event and the file object, and a completion signals
// the request's event, or the file object when the request has none, on a synchronous handle as on
// an overlapped one; a wait with no event in the OVERLAPPED waits on the file object, so any
// event-less completion on the handle ends it.
#include <cstring>
#include <thread>

#include "simwin/machine/faults.h"
#include "simwin/machine/model.h"
#include "simwin/machine/remote.h"
#include "simwin/win32/objects.h"

namespace simwin {
namespace detail {

void releaseThreadHandle(const std::shared_ptr<Object>& object);

namespace {

std::atomic<uint64_t> gNextFileId{1};

// A file object is waitable: it starts signalled, synchronous or not, and is signalled again when
// a request on it without an event of its own completes. On the shared machine it stands for a
// file of the server (remote), which decides whether the device is gone.
struct FileObject : Waitable {
  FileObject(std::shared_ptr<Device> d, bool isOverlapped, uint64_t serverFile = 0)
      : Waitable(Kind::file, true, true),
        device(std::move(d)),
        generation(device->generation.load()),
        overlapped(isOverlapped),
        id(gNextFileId.fetch_add(1)),
        remote(serverFile) {}
  bool removed() const {
    return remote == 0 && (!device->present.load() || device->generation.load() != generation);
  }
  // A synchronous handle serialises its I/O: each request holds this from its start to its end.
  std::mutex serial;
  const std::shared_ptr<Device> device;
  const uint32_t generation;
  const bool overlapped;
  const uint64_t id;
  const uint64_t remote;
};

// One request in flight. state: 0 in dispatch, 1 finished during dispatch, 2 pending (being
// registered), 3 pending (registered; completeRequest may take it).
struct IoOp {
  std::atomic<int> state{0};
  std::thread::id issuer;  // the thread in DeviceIoControl, ReadFile or WriteFile
  DWORD error = 0;
  DWORD bytes = 0;
  bool syncHandle = false;
  LPOVERLAPPED ov = nullptr;
  std::shared_ptr<FileObject> file;
  std::shared_ptr<EventObject> event;
  std::mutex mutex;  // synchronous handles wait here for a pending request
  std::condition_variable finishedChanged;
  bool finished = false;
};

thread_local std::unique_ptr<IoOp> tSpareOp;

IoOp* takeOp() {
  if (tSpareOp) return tSpareOp.release();
  return new IoOp;
}

void recycle(IoOp* op) {
  op->state.store(0, std::memory_order_relaxed);
  op->file.reset();
  op->event.reset();
  op->finished = false;
  op->ov = nullptr;
  if (!tSpareOp) {
    tSpareOp.reset(op);
  } else {
    delete op;
  }
}

struct PendingEntry {
  IoOp* op;
  LPOVERLAPPED ov;
  uint64_t file;
};

struct PendingTable {
  std::mutex mutex;
  std::vector<PendingEntry> entries;
};

PendingTable*& pendingPointer() {
  static PendingTable* t = new PendingTable;
  return t;
}

PendingTable& pending() { return *pendingPointer(); }

bool isPending(LPOVERLAPPED ov, uint64_t file) {
  PendingTable& t = pending();
  std::lock_guard<std::mutex> guard(t.mutex);
  for (const PendingEntry& e : t.entries) {
    if (e.ov == ov && (file == 0 || e.file == file)) return true;
  }
  return false;
}

// A request has finished: its event is signalled, or the file object when it has none.
void signalCompletion(FileObject& file, EventObject* event) {
  if (event != nullptr) {
    event->set();
  } else {
    file.set();
  }
}

void storeInternal(LPOVERLAPPED ov, ULONG_PTR status, ULONG_PTR bytes) {
  __atomic_store_n(&ov->InternalHigh, bytes, __ATOMIC_RELAXED);
  __atomic_store_n(&ov->Internal, status, __ATOMIC_RELEASE);
}

ULONG_PTR loadInternal(LPOVERLAPPED ov) { return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE); }

// The driver completes a request: the one place where a request that went pending ends. It
// writes the OVERLAPPED, signals the request's event or, without one, the file object (or wakes
// the thread of a synchronous handle) and forgets the request. Called exactly once per request, from any
// thread; a request finished by the driver's dispatch itself is answered by its issuer instead.
void completeRequest(IoOp* op, DWORD error, DWORD bytes) {
  op->error = error;
  op->bytes = bytes;
  // Only the driver's own dispatch, on the issuing thread, finishes a request at once. A request
  // finished from another thread (a stop, a cancel, an unplug, the server's answer) was kept by
  // the driver: it has gone pending, as a driver that marked it pending has returned
  // STATUS_PENDING, even when its issuer is still on its way out of dispatch; it is written and
  // signalled here once the issuer has registered it.
  int expected = 0;
  if (op->issuer == std::this_thread::get_id() &&
      op->state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    return;  // the issuer answers
  }
  while (op->state.load(std::memory_order_acquire) != 3) std::this_thread::yield();
  if (op->syncHandle) {
    std::lock_guard<std::mutex> guard(op->mutex);
    op->finished = true;
    op->finishedChanged.notify_all();
    return;
  }
  storeInternal(op->ov, ntStatusFromWin32(error), bytes);
  signalCompletion(*op->file, op->event.get());
  {
    PendingTable& t = pending();
    std::lock_guard<std::mutex> guard(t.mutex);
    for (auto it = t.entries.begin(); it != t.entries.end(); ++it) {
      if (it->op == op) {
        t.entries.erase(it);
        break;
      }
    }
  }
  delete op;
}

BOOL fail(DWORD error) {
  setLastErrorValue(error);
  return FALSE;
}

// A driver's error whose status is a warning (STATUS_BUFFER_OVERFLOW, say): the request has
// finished, with part of its answer, rather than failed.
bool isWarning(DWORD error) { return (ntStatusFromWin32(error) >> 30) == 2; }

HANDLE eventHandleOf(LPOVERLAPPED ov) {
  // The low bit only asks not to post to a completion port.
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ov->hEvent) & ~uintptr_t(1));
}

bool hasPrefix(const char* path, const char* prefix) { return std::strncmp(path, prefix, std::strlen(prefix)) == 0; }

// The checks every I/O call makes before the request reaches the driver. On success file and
// event are set (event may stay empty); otherwise the last error is set and false returned.
bool prepare(HANDLE handle, LPOVERLAPPED ov, bool countRequired, LPDWORD count, std::shared_ptr<FileObject>& file,
             std::shared_ptr<EventObject>& event) {
  const HANDLE eventHandle = ov != nullptr ? eventHandleOf(ov) : nullptr;
  if (eventHandle == nullptr) {
    file = findAs<FileObject>(handle, Kind::file);
  } else {
    std::shared_ptr<Object> fileObject;
    std::shared_ptr<Object> eventObject;
    findHandles(handle, Kind::file, fileObject, eventHandle, Kind::event, eventObject);
    file = std::static_pointer_cast<FileObject>(std::move(fileObject));
    event = std::static_pointer_cast<EventObject>(std::move(eventObject));
  }
  if (!file) return fail(ERROR_INVALID_HANDLE);
  if ((file->overlapped && ov == nullptr) || (countRequired && ov == nullptr && count == nullptr)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (eventHandle != nullptr && !event) return fail(ERROR_INVALID_HANDLE);
  if (file->removed()) return fail(ERROR_DEVICE_REMOVED);
  return true;
}

// Hands the request to the driver and answers as Windows does: TRUE when it finished at once,
// FALSE with ERROR_IO_PENDING when an overlapped request stays in the driver, FALSE with the
// driver's error (nothing written, nothing signalled) when it failed at once. A warning status
// finishes the request: written and signalled as a success, answered FALSE with its error. A
// synchronous handle waits here for a request that went pending; that request, once it went
// pending, is written and signalled however it ends, as one on an overlapped handle is.
BOOL issue(const std::shared_ptr<FileObject>& file, const std::shared_ptr<EventObject>& event, IoRequest& request,
           LPOVERLAPPED ov, LPDWORD count) {
  // All I/O on a synchronous handle is serialised, an OVERLAPPED in the call or not: a request
  // waits here while another of the handle runs, before it touches the event or the file object.
  std::unique_lock<std::mutex> serialised;
  if (!file->overlapped) serialised = std::unique_lock<std::mutex>(file->serial);
  if (event) event->reset();
  file->reset();
  IoOp* op = takeOp();
  op->issuer = std::this_thread::get_id();
  op->syncHandle = !file->overlapped;
  op->ov = ov;
  op->file = file;
  op->event = event;
  request.file = file->id;
  request.overlapped = ov;
  IoCompletion done = [op](DWORD error, DWORD bytes) { completeRequest(op, error, bytes); };
  if (file->remote != 0) {
    remote::client().dispatch(file->remote, request, std::move(done));
  } else {
    file->device->driver->dispatch(request, std::move(done));
  }

  int expected = 0;
  bool wentPending = false;
  if (op->state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
    wentPending = true;
    if (!op->syncHandle) {
      {
        PendingTable& t = pending();
        std::lock_guard<std::mutex> guard(t.mutex);
        t.entries.push_back({op, ov, file->id});
      }
      op->state.store(3, std::memory_order_release);  // op may be gone from here on
      return fail(ERROR_IO_PENDING);
    }
    std::unique_lock<std::mutex> lock(op->mutex);
    op->state.store(3, std::memory_order_release);
    op->finishedChanged.wait(lock, [op] { return op->finished; });
  }
  const DWORD error = op->error;
  const DWORD bytes = op->bytes;
  recycle(op);
  const bool failed = error != 0 && !isWarning(error);
  if (failed && !wentPending) return fail(error);
  if (ov != nullptr) storeInternal(ov, ntStatusFromWin32(error), bytes);
  if (count != nullptr && !failed) *count = bytes;
  signalCompletion(*file, event.get());
  if (error != 0) return fail(error);
  return TRUE;
}

}  // namespace

void forgetPendingAfterFork(std::vector<void*>& kept) {
  kept.push_back(pendingPointer());
  pendingPointer() = new PendingTable;
}

}  // namespace detail
}  // namespace simwin

using namespace simwin::detail;

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags, HANDLE) {
  if (DWORD e = enterCall(Fn::CreateFileA)) {
    setLastErrorValue(e);
    return INVALID_HANDLE_VALUE;
  }
  if (path == nullptr || *path == 0) {
    setLastErrorValue(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition < CREATE_NEW || disposition > 5 /* TRUNCATE_EXISTING */) {
    setLastErrorValue(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool devicePath = hasPrefix(path, "\\\\?\\") || hasPrefix(path, "\\\\.\\");
  const bool shared = remote::isClient();
  std::shared_ptr<Device> device;
  if (devicePath) {
    std::shared_ptr<Machine> m = currentMachine();
    for (const auto& d : m->kestrels) {
      // "\\.\" and "\\?\" name the same namespace for devices. On the shared machine the
      // server says whether the device is there now.
      if ((shared || d->interfaceActive()) && d->interfacePath.size() == std::strlen(path) &&
          equalsNoCase(path + 4, d->interfacePath.substr(4))) {
        device = d;
        break;
      }
    }
  }
  if (!device) {
    // No file system in simwin: a path with folders misses its folder, anything else its file.
    const bool folders = !devicePath && (std::strchr(path, '\\') != nullptr || std::strchr(path, '/') != nullptr);
    setLastErrorValue(folders ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  uint64_t serverFile = 0;
  if (shared) {
    uint32_t index = 0;
    if (DWORD e = remote::client().open(path, overlapped, serverFile, index)) {
      setLastErrorValue(e);
      return INVALID_HANDLE_VALUE;
    }
  }
  HANDLE h = insertHandle(std::make_shared<FileObject>(device, overlapped, serverFile));
  if (h == nullptr) {
    if (serverFile != 0) remote::client().close(serverFile);
    setLastErrorValue(ERROR_NO_SYSTEM_RESOURCES);
    return INVALID_HANDLE_VALUE;
  }
  setLastErrorValue(0);
  return h;
}

BOOL WINAPI DeviceIoControl(HANDLE handle, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                            LPDWORD bytesReturned, LPOVERLAPPED ov) {
  if (ov != nullptr) __atomic_store_n(&ov->Internal, ULONG_PTR(STATUS_PENDING), __ATOMIC_RELAXED);
  if (DWORD e = enterCall(Fn::DeviceIoControl)) return fail(e);
  std::shared_ptr<FileObject> file;
  std::shared_ptr<EventObject> event;
  if (!prepare(handle, ov, true, bytesReturned, file, event)) return FALSE;
  Device& device = *file->device;
  // On the shared machine the server keeps the log.
  if (file->remote == 0 && gRequestLogging.load(std::memory_order_relaxed)) {
    device.log.add(code, input, inputSize, outputSize);
  }
  IoRequest request;
  request.code = code;
  request.input = input;
  request.inputSize = inputSize;
  request.output = output;
  request.outputSize = outputSize;
  return issue(file, event, request, ov, bytesReturned);
}

static BOOL readOrWrite(Fn fn, HANDLE handle, void* buffer, DWORD size, LPDWORD transferred, LPOVERLAPPED ov) {
  if (transferred != nullptr) *transferred = 0;  // before any checking, as documented
  if (ov != nullptr) __atomic_store_n(&ov->Internal, ULONG_PTR(STATUS_PENDING), __ATOMIC_RELAXED);
  if (DWORD e = enterCall(fn)) return fail(e);
  std::shared_ptr<FileObject> file;
  std::shared_ptr<EventObject> event;
  if (!prepare(handle, ov, true, transferred, file, event)) return FALSE;
  IoRequest request;
  if (fn == Fn::ReadFile) {
    request.major = IoMajor::read;
    request.output = buffer;
    request.outputSize = size;
  } else {
    request.major = IoMajor::write;
    request.input = buffer;
    request.inputSize = size;
  }
  return issue(file, event, request, ov, transferred);
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD transferred, LPOVERLAPPED ov) {
  return readOrWrite(Fn::ReadFile, handle, buffer, size, transferred, ov);
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, LPDWORD transferred, LPOVERLAPPED ov) {
  return readOrWrite(Fn::WriteFile, handle, const_cast<void*>(buffer), size, transferred, ov);
}

BOOL WINAPI GetOverlappedResult(HANDLE handle, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  if (DWORD e = enterCall(Fn::GetOverlappedResult)) return fail(e);
  if (ov == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (loadInternal(ov) == STATUS_PENDING) {
    if (!wait) return fail(ERROR_IO_INCOMPLETE);
    // One wait, as Windows does: on the request's event, or without one on the file object,
    // which every event-less completion on the handle signals, this request's or another's.
    std::shared_ptr<Waitable> waitable;
    if (eventHandleOf(ov) != nullptr) {
      waitable = findAs<EventObject>(eventHandleOf(ov), Kind::event);
    } else {
      waitable = findAs<FileObject>(handle, Kind::file);
    }
    if (!waitable) return fail(ERROR_INVALID_HANDLE);
    if (!waitable->signalled.load() && !isPending(ov, 0) && loadInternal(ov) == STATUS_PENDING) {
      misuse("GetOverlappedResult",
             "bWait=TRUE on an OVERLAPPED with no request pending (the request failed when it was issued, "
             "or was never issued) and nothing signalled to wait for; Windows would wait for ever");
    }
    waitable->wait(INFINITE);
  }
  // What the OVERLAPPED holds now; a request still pending is no failure (STATUS_PENDING is a
  // success status), so the caller gets TRUE and the bytes so far.
  const ULONG_PTR status = loadInternal(ov);
  if (transferred != nullptr) *transferred = static_cast<DWORD>(__atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED));
  if (status != 0 && status != STATUS_PENDING) return fail(win32FromNtStatus(status));
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED ov) {
  if (DWORD e = enterCall(Fn::CancelIoEx)) return fail(e);
  std::shared_ptr<FileObject> file = findAs<FileObject>(handle, Kind::file);
  if (!file) return fail(ERROR_INVALID_HANDLE);
  // With an OVERLAPPED only that request of the file, else every request of the file. A request
  // its driver does not let go of stays pending, but counts as found, as on Windows.
  const std::size_t found = file->remote != 0 ? remote::client().cancel(file->remote, ov)
                                               : file->device->driver->cancel(file->id, ov);
  if (found == 0) return fail(ERROR_NOT_FOUND);
  return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
  if (DWORD e = enterCall(Fn::CloseHandle)) return fail(e);
  std::shared_ptr<Object> object = findAnyHandle(handle, true);
  if (!object || (object->kind != Kind::file && object->kind != Kind::event && object->kind != Kind::thread)) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (!removeHandle(handle, object->kind)) return fail(ERROR_INVALID_HANDLE);  // closed meanwhile
  if (object->kind == Kind::thread) releaseThreadHandle(object);
  if (object->kind == Kind::file) {
    // Closing the last handle is the file's cleanup: its driver finishes what it still holds.
    auto* file = static_cast<FileObject*>(object.get());
    if (file->remote != 0) {
      remote::client().close(file->remote);
    } else {
      file->device->driver->cleanup(file->id);
    }
  }
  return TRUE;
}

}  // extern "C"
