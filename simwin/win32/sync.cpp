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

// A critical section keeps its state in itself, as Windows does since Windows 8, never behind
// DebugInfo (which is (void*)-1, and which a program may even clear). LockCount is the lock, one
// futex word: -1 free, 0 taken, 1 taken and a thread may sleep on it, so an uncontended entry is
// one compare-exchange and an uncontended leave one exchange, and only a leave that may have
// sleepers enters the kernel. OwningThread holds the owner's id, RecursionCount its entries,
// SpinCount the spins before a wait, and LockSemaphore marks a section that simwin initialised.
constexpr LONG kFree = -1, kTaken = 0, kSleepers = 1;
static_assert(sizeof(LONG) == sizeof(int), "the futex word is LockCount itself");

char gSectionMark;  // its address in LockSemaphore: initialised and not yet deleted
HANDLE sectionMark() { return &gSectionMark; }

void checked(LPCRITICAL_SECTION cs, const char* function) {
  if (cs == nullptr) misuse(function, "the critical section pointer is NULL");
  if (cs->LockSemaphore != sectionMark()) {
    misuse(function, "the critical section is not initialised (or already deleted)");
  }
}

uintptr_t ownerOf(const CRITICAL_SECTION& cs) {
  return reinterpret_cast<uintptr_t>(__atomic_load_n(&cs.OwningThread, __ATOMIC_RELAXED));
}
void setOwner(CRITICAL_SECTION& cs, uintptr_t owner) {
  __atomic_store_n(&cs.OwningThread, reinterpret_cast<HANDLE>(owner), __ATOMIC_RELAXED);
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

bool tryAcquire(CRITICAL_SECTION& cs) {
  LONG free = kFree;
  return __atomic_compare_exchange_n(&cs.LockCount, &free, kTaken, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// In the child of a fork only the forking thread goes on, so a section that another thread of
// the parent held would never be left. Ids below gForkIdLimit were given before the last fork;
// such an owner is gone unless it is the thread that forked.
std::atomic<uintptr_t> gForkIdLimit{0};
std::atomic<uintptr_t> gForkSurvivor{0};

// The section's owner did not survive the fork: this thread takes the section over (the lock
// stays taken), as a wait on a mutex whose owner died gets it, abandoned.
bool takeAbandoned(CRITICAL_SECTION& cs, uintptr_t self) {
  const uintptr_t limit = gForkIdLimit.load(std::memory_order_relaxed);
  HANDLE owner = __atomic_load_n(&cs.OwningThread, __ATOMIC_RELAXED);
  const auto id = reinterpret_cast<uintptr_t>(owner);
  if (limit == 0 || id == 0 || id >= limit || id == gForkSurvivor.load(std::memory_order_relaxed)) return false;
  return __atomic_compare_exchange_n(&cs.OwningThread, &owner, reinterpret_cast<HANDLE>(self), false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// Spins SpinCount times while the section is taken, as Windows does before it waits, then sleeps.
void acquireContended(CRITICAL_SECTION& cs, uintptr_t self) {
  for (ULONG_PTR n = cs.SpinCount; n > 0; --n) {
    if (__atomic_load_n(&cs.LockCount, __ATOMIC_RELAXED) == kFree && tryAcquire(cs)) return;
    cpuRelax();
  }
  while (__atomic_exchange_n(&cs.LockCount, kSleepers, __ATOMIC_ACQUIRE) != kFree) {
    if (takeAbandoned(cs, self)) return;
    syscall(SYS_futex, &cs.LockCount, FUTEX_WAIT_PRIVATE, kSleepers, nullptr, nullptr, 0);
  }
}

void release(CRITICAL_SECTION& cs) {
  if (__atomic_exchange_n(&cs.LockCount, kFree, __ATOMIC_RELEASE) == kSleepers) {
    syscall(SYS_futex, &cs.LockCount, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

}  // namespace

void noteForkForCriticalSections() {
  const uintptr_t self = currentThreadId();
  gForkSurvivor.store(self);
  gForkIdLimit.store(gNextThreadId.load() * 4);
}

namespace {

void initialise(LPCRITICAL_SECTION cs, DWORD spinCount) {
  cs->DebugInfo = reinterpret_cast<PVOID>(static_cast<intptr_t>(-1));  // no debug information
  cs->LockCount = kFree;
  cs->RecursionCount = 0;
  cs->OwningThread = nullptr;
  cs->LockSemaphore = sectionMark();
  cs->SpinCount = spinCount;
  gCriticalSections.fetch_add(1);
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
  initialise(cs, 0);
}

BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD) {
  if (DWORD e = enterCall(Fn::InitializeCriticalSectionEx)) {
    setLastErrorValue(e);
    return FALSE;
  }
  if (cs == nullptr) misuse("InitializeCriticalSectionEx", "the critical section pointer is NULL");
  initialise(cs, spinCount);
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::EnterCriticalSection);
  checked(cs, "EnterCriticalSection");
  const uintptr_t self = currentThreadId();
  // Only this thread ever stores its own id, so seeing it means this thread owns the section.
  if (ownerOf(*cs) == self) {
    ++cs->RecursionCount;
    return;
  }
  if (!tryAcquire(*cs)) acquireContended(*cs, self);
  setOwner(*cs, self);
  cs->RecursionCount = 1;  // only the owner writes it
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::TryEnterCriticalSection);
  checked(cs, "TryEnterCriticalSection");
  const uintptr_t self = currentThreadId();
  if (ownerOf(*cs) == self) {
    ++cs->RecursionCount;
    return TRUE;
  }
  if (!tryAcquire(*cs) && !takeAbandoned(*cs, self)) return FALSE;
  setOwner(*cs, self);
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
  checked(cs, "LeaveCriticalSection");
  if (ownerOf(*cs) != currentThreadId() || cs->RecursionCount <= 0) {
    misuse("LeaveCriticalSection", "the calling thread does not own the critical section");
  }
  if (--cs->RecursionCount > 0) return;
  setOwner(*cs, 0);
  release(*cs);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  enterCall(Fn::DeleteCriticalSection);
  checked(cs, "DeleteCriticalSection");
  cs->LockSemaphore = nullptr;
  gCriticalSections.fetch_sub(1);
}

}  // extern "C"
