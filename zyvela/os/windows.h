// The one include of the Windows API for the whole library: the real SDK headers under MinGW,
// the simulated machine's declarations everywhere else.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <process.h>
#else
#include "simwin/windows.h"
#endif
