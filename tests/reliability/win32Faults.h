// What a failing Win32 call can answer and what the library must make of it: the plausible
// errors of each call the library makes, and the platform code each error stands for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simwin/machine.h"

namespace kestrelReliability {

// Errors a call can plausibly fail with (CONFIGRET values for CM_*); empty for a call that is
// not listed, which the sweep treats as a gap in this table.
const std::vector<uint32_t>& plausibleErrors(const std::string& function);

// The platform code a Win32 error is reported as, written down independently of the library.
int32_t platformCode(uint32_t win32Error);

// Release calls: a failed one is never reported and leaves its object open in simwin.
bool isReleaseCall(const std::string& function);

// What a failed release leaves open: one object of the kind that call releases. occurrence counts
// the calls of releaseFunction in the operation, from 0.
simwin::OpenCounts leftOpenBy(const std::string& releaseFunction, unsigned occurrence);

// Closes whatever failed releases left behind. Only call it when the library holds nothing
// (unloaded, or every session closed): it tries every handle value.
void releaseLeftovers();

simwin::OpenCounts operator+(simwin::OpenCounts a, const simwin::OpenCounts& b);

}  // namespace kestrelReliability
