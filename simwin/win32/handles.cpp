#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "simwin/machine.h"
#include "simwin/machine/faults.h"
#include "simwin/machine/model.h"
#include "simwin/win32/objects.h"

namespace simwin {
namespace detail {

std::atomic<std::size_t> gThreadObjects{0};
std::atomic<std::size_t> gCriticalSections{0};

namespace {

constexpr std::size_t kMaxHandles = 1u << 20;

struct HandleTable {
  std::mutex mutex;
  std::vector<std::shared_ptr<Object>> slots;
  std::vector<std::size_t> free;  // LIFO: a closed value comes back first
  std::array<std::size_t, static_cast<std::size_t>(Kind::count)> counts{};
  // In the child of a fork: the slots below this held the parent's handles; they stay empty, so
  // a parent's handle is never taken for one of the child's.
  std::size_t inherited = 0;
  pid_t parent = 0;
  bool toldParentHandle = false;
};

HandleTable*& tablePointer() {
  static HandleTable* t = new HandleTable;  // outlives static destructors that close handles
  return t;
}

HandleTable& table() { return *tablePointer(); }

// Caller holds the mutex. A use (not a close) of a parent's handle is said once: it is the
// likeliest mistake after a fork, and the failure alone (ERROR_INVALID_HANDLE) does not say it.
void noteParentHandle(HandleTable& t, std::size_t slot) {
  if (slot >= t.inherited || t.toldParentHandle) return;
  t.toldParentHandle = true;
  std::fprintf(stderr,
               "simwin: process %d used a handle of the process it was forked from (pid %d); a forked child has none "
               "of its parent's handles (ERROR_INVALID_HANDLE)\n",
               static_cast<int>(::getpid()), static_cast<int>(t.parent));
  std::fflush(stderr);
}

// The two low bits of a kernel handle's value are tag bits: the same object whatever they hold.
bool slotOf(HANDLE handle, std::size_t& slot) {
  const auto value = reinterpret_cast<uintptr_t>(handle) & ~uintptr_t(3);
  if (value == 0 || value / 4 > kMaxHandles) return false;
  slot = value / 4 - 1;
  return true;
}

// A device information set is no kernel handle but the address of the set, which a tag makes
// another address, naming nothing.
bool slotOf(HANDLE handle, std::size_t& slot, Kind kind) {
  if (kind == Kind::devInfoSet && (reinterpret_cast<uintptr_t>(handle) & 3) != 0) return false;
  return slotOf(handle, slot);
}

thread_local DWORD tLastError = 0;

}  // namespace

void setLastErrorValue(DWORD error) { tLastError = error; }

HANDLE insertHandle(std::shared_ptr<Object> object) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  std::size_t slot;
  if (!t.free.empty()) {
    slot = t.free.back();
    t.free.pop_back();
  } else {
    if (t.slots.size() >= kMaxHandles) return nullptr;
    slot = t.slots.size();
    t.slots.emplace_back();
  }
  ++t.counts[static_cast<std::size_t>(object->kind)];
  t.slots[slot] = std::move(object);
  return reinterpret_cast<HANDLE>((slot + 1) * 4);
}

std::shared_ptr<Object> findHandle(HANDLE handle, Kind kind) {
  std::size_t slot;
  if (!slotOf(handle, slot, kind)) return nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (slot >= t.slots.size() || !t.slots[slot] || t.slots[slot]->kind != kind) {
    if (slot < t.slots.size() && !t.slots[slot]) noteParentHandle(t, slot);
    return nullptr;
  }
  return t.slots[slot];
}

void findHandles(HANDLE first, Kind firstKind, std::shared_ptr<Object>& firstObject, HANDLE second, Kind secondKind,
                 std::shared_ptr<Object>& secondObject) {
  std::size_t firstSlot = 0;
  std::size_t secondSlot = 0;
  const bool firstValid = slotOf(first, firstSlot, firstKind);
  const bool secondValid = slotOf(second, secondSlot, secondKind);
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto lookUp = [&t](bool valid, std::size_t slot, Kind kind, std::shared_ptr<Object>& object) {
    if (!valid || slot >= t.slots.size()) return;
    if (!t.slots[slot]) noteParentHandle(t, slot);
    if (t.slots[slot] && t.slots[slot]->kind == kind) object = t.slots[slot];
  };
  lookUp(firstValid, firstSlot, firstKind, firstObject);
  lookUp(secondValid, secondSlot, secondKind, secondObject);
}

std::shared_ptr<Object> findAnyHandle(HANDLE handle, bool closing) {
  std::size_t slot;
  if (!slotOf(handle, slot)) return nullptr;
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  if (slot >= t.slots.size()) return nullptr;
  if (!t.slots[slot] && !closing) noteParentHandle(t, slot);
  return t.slots[slot];
}

std::shared_ptr<Object> removeHandle(HANDLE handle, Kind kind) {
  std::size_t slot;
  if (!slotOf(handle, slot, kind)) return nullptr;
  HandleTable& t = table();
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::mutex> guard(t.mutex);
    if (slot >= t.slots.size() || !t.slots[slot] || t.slots[slot]->kind != kind) return nullptr;
    object = std::move(t.slots[slot]);
    t.slots[slot].reset();
    t.free.push_back(slot);
    --t.counts[static_cast<std::size_t>(kind)];
  }
  return object;  // released outside the lock: destructors may close other things
}

void lockHandlesForFork() { table().mutex.lock(); }
void unlockHandlesAfterFork() { table().mutex.unlock(); }

void forgetHandlesAfterFork(std::vector<void*>& kept) {
  HandleTable* old = tablePointer();  // locked before the fork by this thread, and left so
  kept.push_back(old);
  auto* fresh = new HandleTable;
  fresh->slots.resize(old->slots.size());
  fresh->inherited = old->slots.size();
  fresh->parent = ::getppid();
  tablePointer() = fresh;
  gThreadObjects.store(0);  // the parent's threads are not in the child
}

std::size_t handleCount(Kind kind) {
  HandleTable& t = table();
  std::lock_guard<std::mutex> guard(t.mutex);
  return t.counts[static_cast<std::size_t>(kind)];
}

void misuse(const char* function, const char* what) {
  std::fprintf(stderr, "simwin: misuse of %s: %s\n", function, what);
  std::fflush(stderr);
  std::abort();
}

namespace {
struct StatusPair {
  DWORD error;
  ULONG_PTR status;
};
constexpr StatusPair kStatusTable[] = {
    {ERROR_INVALID_FUNCTION, 0xC0000010},     // STATUS_INVALID_DEVICE_REQUEST
    {ERROR_ACCESS_DENIED, 0xC0000022},        // STATUS_ACCESS_DENIED
    {ERROR_INVALID_HANDLE, 0xC0000008},       // STATUS_INVALID_HANDLE
    {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},    // STATUS_NO_MEMORY
    {ERROR_NOT_READY, 0xC00000A3},            // STATUS_DEVICE_NOT_READY
    {ERROR_GEN_FAILURE, 0xC0000001},          // STATUS_UNSUCCESSFUL
    {ERROR_NOT_SUPPORTED, 0xC00000BB},        // STATUS_NOT_SUPPORTED
    {ERROR_INVALID_PARAMETER, 0xC000000D},    // STATUS_INVALID_PARAMETER
    {ERROR_SEM_TIMEOUT, 0xC00000B5},          // STATUS_IO_TIMEOUT
    {ERROR_INSUFFICIENT_BUFFER, 0xC0000023},  // STATUS_BUFFER_TOO_SMALL
    {ERROR_BUSY, 0x80000011},                 // STATUS_DEVICE_BUSY
    {ERROR_MORE_DATA, 0x80000005},            // STATUS_BUFFER_OVERFLOW
    {ERROR_OPERATION_ABORTED, 0xC0000120},    // STATUS_CANCELLED
    {ERROR_IO_DEVICE, 0xC0000185},            // STATUS_IO_DEVICE_ERROR
    {ERROR_DEVICE_REMOVED, 0xC00002B6},       // STATUS_DEVICE_REMOVED
    {ERROR_NO_SYSTEM_RESOURCES, 0xC000009A},  // STATUS_INSUFFICIENT_RESOURCES
};
constexpr ULONG_PTR kNtStatusFromWin32 = 0xC0070000;  // FACILITY_NTWIN32 errors
}  // namespace

ULONG_PTR ntStatusFromWin32(DWORD error) {
  if (error == 0) return 0;
  for (const StatusPair& p : kStatusTable) {
    if (p.error == error) return p.status;
  }
  return kNtStatusFromWin32 | (error & 0xFFFF);
}

DWORD win32FromNtStatus(ULONG_PTR status) {
  if (status == 0) return 0;
  for (const StatusPair& p : kStatusTable) {
    if (p.status == status) return p.error;
  }
  if ((status & 0xFFFF0000) == kNtStatusFromWin32) return static_cast<DWORD>(status & 0xFFFF);
  return ERROR_GEN_FAILURE;
}

}  // namespace detail

OpenCounts openCounts() {
  using namespace detail;
  OpenCounts c;
  c.files = handleCount(Kind::file);
  c.events = handleCount(Kind::event);
  c.threads = gThreadObjects.load();
  c.registryKeys = handleCount(Kind::key);
  c.deviceInfoSets = handleCount(Kind::devInfoSet);
  c.criticalSections = gCriticalSections.load();
  c.pendingRequests = pendingRequests();
  return c;
}

}  // namespace simwin

using namespace simwin::detail;

extern "C" {

DWORD WINAPI GetLastError(void) {
  enterCall(Fn::GetLastError);
  return tLastError;
}

void WINAPI SetLastError(DWORD error) {
  enterCall(Fn::SetLastError);
  tLastError = error;
}

}  // extern "C"
