/*
 * Routes every replaced operator new through one of two helpers, which ask failNow whether to
 * refuse the request and otherwise take memory from malloc or posix_memalign. The caller's return
 * address is handed down from the operator, and the module that contains it is compared with the
 * one recorded at arming. The state is thread-local, so arming, allocating and disarming have to
 * happen on the same thread. Memory from both sources is released by free, which lets all delete
 * forms share one body.
 */
#include "tests/library/support/failingAllocator.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

thread_local bool tArmed = false;
thread_local bool tLooking = false;  // inside dladdr: nothing to fail there
thread_local const void* tLibraryBase = nullptr;
thread_local unsigned tSkip = 0;
thread_local unsigned tSeen = 0;
thread_local bool tFailed = false;

// Whether this allocation, asked for from returnAddress, is the one to fail.
bool failNow(const void* returnAddress) {
  if (!tArmed || tLooking) return false;
  // If dladdr itself allocates, that request comes back into this function; the flag makes the
  // nested call return false at once, without recursing or being counted.
  tLooking = true;
  Dl_info info;
  const bool fromLibrary = dladdr(returnAddress, &info) != 0 && info.dli_fbase == tLibraryBase;
  tLooking = false;
  if (!fromLibrary) return false;
  // With a skip of 2, tSeen is 0, 1 and 2 on the first three library allocations, so the third
  // fails. Counting goes on afterwards, while tFailed rules out a second failure.
  const bool fail = !tFailed && tSeen == tSkip;
  ++tSeen;
  if (fail) tFailed = true;
  return fail;
}

void* allocate(std::size_t size, std::size_t alignment) {
  // malloc(0) may return null, which throwing would turn into std::bad_alloc.
  if (size == 0) size = 1;
  // The forms without an alignment pass 0 and end here too; posix_memalign accepts only powers of
  // two that are multiples of the pointer size.
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

// The address must be taken in the operator itself: taken here, it would point into this program
// and no library allocation would be recognised.
void* throwing(std::size_t size, std::size_t alignment, const void* returnAddress) {
  void* p = failNow(returnAddress) ? nullptr : allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* quiet(std::size_t size, std::size_t alignment, const void* returnAddress) noexcept {
  return failNow(returnAddress) ? nullptr : allocate(size, alignment);
}

}  // namespace

namespace kestrelTest {

void armAllocationFailure(const void* addressInLibrary, unsigned skip) {
  Dl_info info;
  tLibraryBase = dladdr(addressInLibrary, &info) != 0 ? info.dli_fbase : nullptr;
  tSkip = skip;
  tSeen = 0;
  tFailed = false;
  tArmed = true;
}

AllocationReport disarmAllocationFailure() {
  // The counters keep their values until the next arming.
  tArmed = false;
  AllocationReport report;
  report.seen = tSeen;
  report.failed = tFailed;
  return report;
}

}  // namespace kestrelTest

// NOLINTBEGIN(misc-new-delete-overloads): every form, new and delete alike, is replaced below.
void* operator new(std::size_t size) { return throwing(size, 0, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return throwing(size, 0, __builtin_return_address(0)); }
void* operator new(std::size_t size, std::align_val_t a) {
  return throwing(size, static_cast<std::size_t>(a), __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return throwing(size, static_cast<std::size_t>(a), __builtin_return_address(0));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return quiet(size, 0, __builtin_return_address(0)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return quiet(size, 0, __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return quiet(size, static_cast<std::size_t>(a), __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return quiet(size, static_cast<std::size_t>(a), __builtin_return_address(0));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
// NOLINTEND(misc-new-delete-overloads)
