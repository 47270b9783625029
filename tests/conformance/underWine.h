// Where Wine departs from Windows' documented rules (doc/simwin-machine.md), the conformance
// program accepts Wine's answer there and nowhere else, and says so.
#pragma once

#include "zyvela/os/windows.h"

inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}
