// Heap allocations made anywhere in the benchmark process (the library, simwin, the C++ runtime),
// counted by this binary's own malloc and operator new, which forward to glibc's allocator.
#pragma once

#include <cstdint>

namespace kestrelBench {

struct AllocationCount {
  uint64_t mallocs = 0;  // malloc, calloc, realloc and the aligned forms called directly
  uint64_t news = 0;     // every form of operator new
  uint64_t total() const { return mallocs + news; }
};

AllocationCount allocationCount();

}  // namespace kestrelBench
