// Kernel objects and the handle table: files, events, threads, registry keys and device
// information sets all live behind small handle values, as on Windows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "simwin/windows.h"

namespace simwin {
namespace detail {

enum class Kind : unsigned { file, event, thread, key, devInfoSet, count };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  const Kind kind;
};

// Anything WaitForSingleObject can wait on.
struct Waitable : Object {
  Waitable(Kind k, bool manual, bool initial) : Object(k), manualReset(manual), signalled(initial) {}
  void set();
  void reset();
  // True when the object was signalled within the time-out (consuming it if auto-reset).
  bool wait(DWORD milliseconds);

  std::mutex mutex;
  std::condition_variable changed;
  const bool manualReset;
  // Set and reset without the mutex, so that a request that completes at once resets and sets its
  // event and file object without a lock or a wake-up: a waiter counts itself in waiters (under
  // the mutex) before it looks at signalled, and set takes the mutex and wakes only when one does.
  std::atomic<bool> signalled;
  std::atomic<unsigned> waiters{0};
};

struct EventObject : Waitable {
  EventObject(bool manual, bool initial) : Waitable(Kind::event, manual, initial) {}
};

void setLastErrorValue(DWORD error);  // without recording a call

// The handle table. Values are small multiples of 4 and are reused at once.
HANDLE insertHandle(std::shared_ptr<Object> object);  // NULL when the table is full
std::shared_ptr<Object> findHandle(HANDLE handle, Kind kind);
// Two lookups under one hold of the table's lock: a request's file and its event.
void findHandles(HANDLE first, Kind firstKind, std::shared_ptr<Object>& firstObject, HANDLE second, Kind secondKind,
                 std::shared_ptr<Object>& secondObject);
// closing: a lookup to close the handle (a parent's handle in a forked child is not said then).
std::shared_ptr<Object> findAnyHandle(HANDLE handle, bool closing = false);
std::shared_ptr<Object> removeHandle(HANDLE handle, Kind kind);
std::size_t handleCount(Kind kind);

template <class T>
std::shared_ptr<T> findAs(HANDLE handle, Kind kind) {
  return std::static_pointer_cast<T>(findHandle(handle, kind));
}

// A new key handle on a key of the machine's registry (NULL when the handle table is full).
struct RegKey;
HKEY openKeyHandle(std::shared_ptr<RegKey> key);

// Thread objects that still exist (handle open or thread running), and critical sections.
extern std::atomic<std::size_t> gThreadObjects;
extern std::atomic<std::size_t> gCriticalSections;

// NTSTATUS in OVERLAPPED.Internal <-> Win32 error.
ULONG_PTR ntStatusFromWin32(DWORD error);
DWORD win32FromNtStatus(ULONG_PTR status);

// Loud end of a call that would hang or corrupt memory on Windows.
[[noreturn]] void misuse(const char* function, const char* what);

}  // namespace detail
}  // namespace simwin
