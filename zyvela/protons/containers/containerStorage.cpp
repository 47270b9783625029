/*
 * Hands out malloc storage and lets a test schedule failures through two shared atomic counters,
 * which an allocation consults before it reaches the heap.
 */
#include "zyvela/protons/containers/containerStorage.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {
std::atomic<uint32_t> pendingSkips{0};
std::atomic<uint32_t> pendingFailures{0};

bool takeOne(std::atomic<uint32_t>& counter) noexcept {
  uint32_t pending = counter.load();
  while (pending != 0) {
    // A failed exchange reloads pending, so the counter is never taken below zero.
    if (counter.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

bool takePendingFailure() noexcept {
  // With skip 2 and count 1, two requests pass and the third fails.
  if (pendingFailures.load() == 0 || takeOne(pendingSkips)) return false;
  return takeOne(pendingFailures);
}
}  // namespace

void* allocateContainerStorage(uint64_t bytes) noexcept {
  // Requests past PTRDIFF_MAX can never succeed; refuse them before the heap sees them.
  if (bytes == 0 || bytes > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;
  if (takePendingFailure()) return nullptr;
  return std::malloc(static_cast<size_t>(bytes));
}

void freeContainerStorage(void* storage) noexcept { std::free(storage); }

void failContainerAllocations(uint32_t count, uint32_t skip) noexcept {
  // Cleared first, so an allocation starting between these stores finds no failure pending.
  pendingFailures.store(0);
  pendingSkips.store(skip);
  pendingFailures.store(count);
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
