#include "zyvela/protons/containers/containerStorage.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {
std::atomic<uint32_t> pendingFailures{0};

bool takePendingFailure() noexcept {
  uint32_t pending = pendingFailures.load();
  while (pending != 0) {
    if (pendingFailures.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}
}  // namespace

void* allocateContainerStorage(uint64_t bytes) noexcept {
  // Requests past PTRDIFF_MAX can never succeed; refuse them before the heap sees them.
  if (bytes == 0 || bytes > static_cast<uint64_t>(PTRDIFF_MAX)) return nullptr;
  if (takePendingFailure()) return nullptr;
  return std::malloc(static_cast<size_t>(bytes));
}

void freeContainerStorage(void* storage) noexcept { std::free(storage); }

void failNextContainerAllocations(uint32_t count) noexcept { pendingFailures.store(count); }

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
