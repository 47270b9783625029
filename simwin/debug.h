// simwin control API: the debugger. Tests read what the library wrote with OutputDebugStringA
// and decide whether a debugger is attached (and so whether DebugBreak traps).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "simwin/windows.h"

namespace simwin {

// Every OutputDebugStringA call since the last clear, one entry per call, in order.
SIMWIN_API std::vector<std::string> debugOutput();
SIMWIN_API void clearDebugOutput();

// With a debugger "attached", IsDebuggerPresent answers TRUE and DebugBreak counts a trap and
// returns (the simulated debugger resumes at once). Without one, DebugBreak also just counts.
SIMWIN_API void setDebuggerPresent(bool present);
SIMWIN_API std::size_t breakpointCount();
SIMWIN_API void resetBreakpointCount();

}  // namespace simwin
