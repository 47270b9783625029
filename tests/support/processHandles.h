// The Windows test programs' count of what a process holds open: its records of the system's
// handle table (NtQuerySystemInformation, SystemExtendedHandleInformation).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testSupport {

struct ProcessHandle {
  ULONG_PTR value;
  unsigned objectType;
  unsigned long access;
};

// This process's handles; false when the table cannot be read.
bool processHandles(std::vector<ProcessHandle>& handles);
// How many handles this process holds, or -1.
long processHandleCount();
// The handles one by one, for a failure message.
std::string describeProcessHandles();

}  // namespace testSupport
