// What the fault sweeps covered, and its list in doc/reliability.md: each operation with the
// Win32 calls failed in it (a call site is one recorded call, the k-th of its function in the
// operation), and every Win32 function the library's sources call with the sweep that fails it
// or the reason none does. The list is written from what the sweeps did; once both sweeps have
// run whole, the program checks that doc/reliability.md holds it (KESTREL_WRITE_SWEEP_DOC=1
// writes it there instead).
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace kestrelReliability {

struct SweptOperation {
  std::string name;
  std::map<std::string, unsigned> callSites;  // Win32 function -> its call sites failed
  std::size_t errorCases = 0;
};

// "exports" or "platform": the sweep an operation belongs to.
void recordSweptOperation(const std::string& sweep, const SweptOperation& operation);
// The sweep ran every one of its operations (an unfiltered run).
void markSweepComplete(const std::string& sweep);

}  // namespace kestrelReliability
