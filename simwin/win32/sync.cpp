// Events, waits and critical sections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include <cerrno>
#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "simwin/machine/faults.h"
#include "simwin/machine/remote.h"
#include "simwin/win32/objects.h"

namespace simwin {
namespace detail {

// signalled and waiters are sequentially consistent: a set that reads no waiter comes before the
// waiter's count in their order, so the waiter's look that follows its count sees the signal.
void Waitable::set() {
  signalled.store(true);
  if (waiters.load() == 0) return;
  // The waiter looks and starts waiting under the mutex: once set has held it, the waiter has
  // seen the signal or is waiting and gets the wake-up.
  { const std::lock_guard<std::mutex> guard(mutex); }
  if (manualReset) {
    changed.notify_all();
  } else {
    changed.notify_one();
  }
}

// A plain store: reset needs no order against a waiter's count, and a full barrier here (the
// sequentially consistent store) cost the request path more time than the lock it replaced.
void Waitable::reset() { signalled.store(false, std::memory_order_release); }

bool Waitable::wait(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(mutex);
  waiters.fetch_add(1);
  // An auto-reset object is consumed by the one waiter that sees it signalled.
  auto ready = [this] { return manualReset ? signalled.load() : signalled.exchange(false); };
  bool signalledInTime = true;
  if (milliseconds == INFINITE) {
    changed.wait(lock, ready);
  } else {
    signalledInTime = changed.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
  }
  waiters.fetch_sub(1);
  return signalledInTime;
}

namespace {

// The machine server's driver sets an event of this process (remote.h).
bool setEventForServer(uint64_t handle) {
  auto event = findAs<EventObject>(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), Kind::event);
  if (!event) return false;
  event->set();
  return true;
}

// Whether a handle in a request is an event of this process (the server's driver may set it).
bool isEventForServer(uint64_t handle) {
  return findAs<EventObject>(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)), Kind::event) != nullptr;
}

struct GiveEventSetter {
  GiveEventSetter() { remote::setEventSetter(&setEventForServer, &isEventForServer); }
} giveEventSetter;

// What a CRITICAL_SECTION's DebugInfo points to. The lock is one futex word (0 free, 1 taken,
// 2 taken and a thread may sleep on it), so an uncontended entry is one compare-exchange and an
// uncontended leave one exchange, and only a leave that may have sleepers enters the kernel.
// Recursion is counted in the section itself, the owner kept beside the word.
struct CriticalSectionImpl {
  std::atomic<int> state{0};
  std::atomic<uintptr_t> owner{0};  // the owning thread's id, 0 when free
  DWORD spinCount = 0;
};
static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the atomic itself");

int* futexWord(std::atomic<int>& word) { return reinterpret_cast<int*>(&word); }

CriticalSectionImpl* implOf(LPCRITICAL_SECTION cs, const char* function) {
  if (cs == nullptr) misuse(function, "the critical section pointer is NULL");
  auto* impl = static_cast<CriticalSectionImpl*>(cs->DebugInfo);
  if (impl == nullptr) misuse(function, "the critical section is not initialised (or already deleted)");
  return impl;
}

// Unique per thread and never 0; initial-exec so that reading it is one load, not a call.
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t tThreadId = 0;
std::atomic<uintptr_t> gNextThreadId{1};

uintptr_t currentThreadId() {
  uintptr_t id = tThreadId;
  if (id == 0) id = tThreadId = gNextThreadId.fetch_add(1, std::memory_order_relaxed) * 4;
  return id;
}

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool tryAcquire(CriticalSectionImpl& impl) {
  int free = 0;
  return impl.state.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

// In the child of a fork only the forking thread goes on, so a section that another thread of
// the parent held would never be left. Ids below gForkIdLimit were given before the last fork;
// such an owner is gone unless it is the thread that forked.
std::atomic<uintptr_t> gForkIdLimit{0};
std::atomic<uintptr_t> gForkSurvivor{0};

// The section's owner did not survive the fork: this thread takes the section over (the state
// word stays taken), as a wait on a mutex whose owner died gets it, abandoned.
bool takeAbandoned(CriticalSectionImpl& impl, uintptr_t self) {
  const uintptr_t limit = gForkIdLimit.load(std::memory_order_relaxed);
  uintptr_t owner = impl.owner.load(std::memory_order_relaxed);
  if (limit == 0 || owner == 0 || owner >= limit || owner == gForkSurvivor.load(std::memory_order_relaxed)) return false;
  return impl.owner.compare_exchange_strong(owner, self, std::memory_order_acquire, std::memory_order_relaxed);
}

// Spins spinCount times while the section is taken, as Windows does before it waits, then sleeps.
void acquireContended(CriticalSectionImpl& impl, uintptr_t self) {
  for (DWORD n = impl.spinCount; n > 0; --n) {
    if (impl.state.load(std::memory_order_relaxed) == 0 && tryAcquire(impl)) return;
    cpuRelax();
  }
  while (impl.state.exchange(2, std::memory_order_acquire) != 0) {
    if (takeAbandoned(impl, self)) return;
    syscall(SYS_futex, futexWord(impl.state), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
  }
}

void release(CriticalSectionImpl& impl) {
  if (impl.state.exchange(0, std::memory_order_release) == 2) {
    syscall(SYS_futex, futexWord(impl.state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace

void noteForkForCriticalSections() {
  const uintptr_t self = currentThreadId();
  gForkSurvivor.store(self);
  gForkIdLimit.store(gNextThreadId.load() * 4);
}

namespace {

bool initialise(LPCRITICAL_SECTION cs, DWORD spinCount) {
  auto* impl = new (std::nothrow) CriticalSectionImpl;
  if (impl == nullptr) return false;
  impl->spinCount = spinCount;
  cs->DebugInfo = impl;
  cs->LockCount = -1;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = nullptr;
  cs->SpinCount = spinCount;
  gCriticalSections.fetch_add(1);
  return true;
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
  CriticalSectionImpl* impl = implOf(cs, "EnterCriticalSection");
  const uintptr_t self = currentThreadId();
  // Only this thread ever stores its own id, so seeing it means this thread owns the section.
  if (impl->owner.load(std::memory_order_relaxed) == self) {
    ++cs->RecursionCount;
    return;
  }
  if (!tryAcquire(*impl)) acquireContended(*impl, self);
  impl->owner.store(self, std::memory_order_relaxed);
  // Only the owner writes these.
  cs->OwningThread = reinterpret_cast<HANDLE>(self);
  cs->RecursionCount = 1;
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::TryEnterCriticalSection);
  CriticalSectionImpl* impl = implOf(cs, "TryEnterCriticalSection");
  const uintptr_t self = currentThreadId();
  if (impl->owner.load(std::memory_order_relaxed) == self) {
    ++cs->RecursionCount;
    return TRUE;
  }
  if (!tryAcquire(*impl) && !takeAbandoned(*impl, self)) return FALSE;
  impl->owner.store(self, std::memory_order_relaxed);
  cs->OwningThread = reinterpret_cast<HANDLE>(self);
  cs->RecursionCount = 1;
  return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void) {
  enterCall(Fn::GetCurrentThreadId);
  return static_cast<DWORD>(currentThreadId());
}

BOOL WINAPI WaitOnAddress(volatile VOID* address, PVOID compare, SIZE_T size, DWORD milliseconds) {
  if (DWORD e = enterCall(Fn::WaitOnAddress)) {
    setLastErrorValue(e);
    return FALSE;
  }
  if (size != sizeof(int) || address == nullptr || compare == nullptr ||
      reinterpret_cast<uintptr_t>(address) % alignof(int) != 0) {
    misuse("WaitOnAddress", "simwin waits on aligned 4-byte words only");
  }
  int expected = 0;
  std::memcpy(&expected, compare, sizeof expected);
  timespec limit = {};
  if (milliseconds != INFINITE) {
    limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
    limit.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  }
  const long result = syscall(SYS_futex, const_cast<VOID*>(address), FUTEX_WAIT_PRIVATE, expected,
                              milliseconds == INFINITE ? nullptr : &limit, nullptr, 0);
  if (result != 0 && errno == ETIMEDOUT) {
    setLastErrorValue(ERROR_TIMEOUT);
    return FALSE;
  }
  return TRUE;  // woken, or the word differed, or interrupted: the caller looks again
}

void WINAPI WakeByAddressSingle(PVOID address) {
  enterCall(Fn::WakeByAddressSingle);
  syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WINAPI WakeByAddressAll(PVOID address) {
  enterCall(Fn::WakeByAddressAll);
  syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

BOOL WINAPI SwitchToThread(void) {
  enterCall(Fn::SwitchToThread);
  sched_yield();
  return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::LeaveCriticalSection);
  CriticalSectionImpl* impl = implOf(cs, "LeaveCriticalSection");
  if (impl->owner.load(std::memory_order_relaxed) != currentThreadId() || cs->RecursionCount <= 0) {
    misuse("LeaveCriticalSection", "the calling thread does not own the critical section");
  }
  if (--cs->RecursionCount > 0) return;
  cs->OwningThread = nullptr;
  impl->owner.store(0, std::memory_order_relaxed);
  release(*impl);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::DeleteCriticalSection);
  CriticalSectionImpl* impl = implOf(cs, "DeleteCriticalSection");
  cs->DebugInfo = nullptr;
  delete impl;
  gCriticalSections.fetch_sub(1);
}

}  // extern "C"
