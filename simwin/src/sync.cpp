// Events, waits and critical sections.
#include <chrono>
#include <cstring>
#include <thread>

#include "simwin/src/faults.h"
#include "simwin/src/objects.h"

namespace simwin {
namespace detail {

void Waitable::set() {
  {
    std::lock_guard<std::mutex> guard(mutex);
    signalled = true;
  }
  if (manualReset) {
    changed.notify_all();
  } else {
    changed.notify_one();
  }
}

void Waitable::reset() {
  std::lock_guard<std::mutex> guard(mutex);
  signalled = false;
}

bool Waitable::wait(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(mutex);
  auto ready = [this] { return signalled; };
  if (milliseconds == INFINITE) {
    changed.wait(lock, ready);
  } else if (!changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready)) {
    return false;
  }
  if (!manualReset) signalled = false;
  return true;
}

namespace {

// What a CRITICAL_SECTION's DebugInfo points to.
struct CriticalSectionImpl {
  std::recursive_mutex mutex;
};

CriticalSectionImpl* implOf(LPCRITICAL_SECTION cs, const char* function) {
  if (cs == nullptr) misuse(function, "the critical section pointer is NULL");
  auto* impl = static_cast<CriticalSectionImpl*>(cs->DebugInfo);
  if (impl == nullptr) misuse(function, "the critical section is not initialised (or already deleted)");
  return impl;
}

bool initialise(LPCRITICAL_SECTION cs, DWORD spinCount) {
  auto* impl = new (std::nothrow) CriticalSectionImpl;
  if (impl == nullptr) return false;
  cs->DebugInfo = impl;
  cs->LockCount = -1;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = nullptr;
  cs->SpinCount = spinCount;
  gCriticalSections.fetch_add(1);
  return true;
}

HANDLE currentThreadId() {
  static std::atomic<uintptr_t> next{1};
  thread_local uintptr_t id = next.fetch_add(1) * 4;
  return reinterpret_cast<HANDLE>(id);
}

}  // namespace

}  // namespace detail
}  // namespace simwin

using namespace simwin::detail;

extern "C" {

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  if (DWORD e = enterCall(Fn::CreateEventA)) {
    setLastErrorValue(e);
    return nullptr;
  }
  if (name != nullptr) {  // no named objects in simwin
    setLastErrorValue(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE h = insertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
  if (h == nullptr) {
    setLastErrorValue(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  setLastErrorValue(0);
  return h;
}

BOOL WINAPI SetEvent(HANDLE event) {
  if (DWORD e = enterCall(Fn::SetEvent)) {
    setLastErrorValue(e);
    return FALSE;
  }
  auto ev = findAs<EventObject>(event, Kind::event);
  if (!ev) {
    setLastErrorValue(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ev->set();
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE event) {
  if (DWORD e = enterCall(Fn::ResetEvent)) {
    setLastErrorValue(e);
    return FALSE;
  }
  auto ev = findAs<EventObject>(event, Kind::event);
  if (!ev) {
    setLastErrorValue(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ev->reset();
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  if (DWORD e = enterCall(Fn::WaitForSingleObject)) {
    setLastErrorValue(e);
    return WAIT_FAILED;
  }
  std::shared_ptr<Object> object = findAnyHandle(handle);
  if (!object || (object->kind != Kind::event && object->kind != Kind::thread && object->kind != Kind::file)) {
    setLastErrorValue(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  auto* waitable = static_cast<Waitable*>(object.get());
  return waitable->wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::InitializeCriticalSection);
  if (cs == nullptr) misuse("InitializeCriticalSection", "the critical section pointer is NULL");
  if (!initialise(cs, 0)) misuse("InitializeCriticalSection", "out of memory (Windows raises STATUS_NO_MEMORY)");
}

BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD) {
  if (DWORD e = enterCall(Fn::InitializeCriticalSectionEx)) {
    setLastErrorValue(e);
    return FALSE;
  }
  if (cs == nullptr) misuse("InitializeCriticalSectionEx", "the critical section pointer is NULL");
  if (!initialise(cs, spinCount)) {
    setLastErrorValue(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::EnterCriticalSection);
  implOf(cs, "EnterCriticalSection")->mutex.lock();
  // Only the owner writes these, under the lock.
  cs->OwningThread = currentThreadId();
  ++cs->RecursionCount;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::LeaveCriticalSection);
  CriticalSectionImpl* impl = implOf(cs, "LeaveCriticalSection");
  if (cs->RecursionCount <= 0 || cs->OwningThread != currentThreadId()) {
    misuse("LeaveCriticalSection", "the calling thread does not own the critical section");
  }
  if (--cs->RecursionCount == 0) cs->OwningThread = nullptr;
  impl->mutex.unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::DeleteCriticalSection);
  CriticalSectionImpl* impl = implOf(cs, "DeleteCriticalSection");
  cs->DebugInfo = nullptr;
  delete impl;
  gCriticalSections.fetch_sub(1);
}

}  // extern "C"
