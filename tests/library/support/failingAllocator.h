// Operator new for the whole test program (a definition in the executable takes precedence for
// every shared library too), able to fail one allocation that libkestrel.so itself asks for, on
// the calling thread only. Allocations by simwin, libstdc++ or the test are never failed.
#pragma once

namespace kestrelTest {

// From now on, on this thread, let `skip` allocations made by the library containing
// `addressInLibrary` through, then fail the next one (std::bad_alloc, or null for nothrow).
void armAllocationFailure(const void* addressInLibrary, unsigned skip);

struct AllocationReport {
  unsigned seen = 0;    // allocations the library made on this thread while armed
  bool failed = false;  // whether one of them was failed
};
AllocationReport disarmAllocationFailure();

}  // namespace kestrelTest
