// Heap storage for the platform layer's containers: never throws, answers null instead.
#pragma once

#include <cstdint>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

// Null when the request is too large to represent or the heap refuses it.
void* allocateContainerStorage(uint64_t bytes) noexcept;
void freeContainerStorage(void* storage) noexcept;

// Test seam: after `skip` more allocations, the next `count` fail as if the heap were exhausted.
void failContainerAllocations(uint32_t count, uint32_t skip = 0) noexcept;

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
