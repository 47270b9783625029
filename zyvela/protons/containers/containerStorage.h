// Heap storage for the platform layer's containers: never throws, answers null instead.
#pragma once

#include <cstdint>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

// Null when the request is too large to represent or the heap refuses it.
void* allocateContainerStorage(uint64_t bytes) noexcept;
void freeContainerStorage(void* storage) noexcept;

// Test seam: the next `count` allocations fail as if the heap were exhausted.
void failNextContainerAllocations(uint32_t count) noexcept;

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
