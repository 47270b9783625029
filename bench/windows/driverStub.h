// In-process stand-ins for the kestrel driver behind DeviceIoControl: they answer the attribute
// requests as the driver does (the value written through the request's buffer address, the
// reply with its size and status), at once or after a busy wait, as long as a kernel round trip
// takes on real hardware. The benchmark calls them raw and puts them behind kestrel.dll's import.
#pragma once

#include <windows.h>

#include <cstdint>

namespace wineBench {

using IoControlFunction = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

BOOL WINAPI stubAtOnce(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                       LPDWORD count, LPOVERLAPPED overlapped);
BOOL WINAPI stubBusyWait(HANDLE device, DWORD code, LPVOID input, DWORD inputSize, LPVOID output, DWORD outputSize,
                         LPDWORD count, LPOVERLAPPED overlapped);

// How long stubBusyWait spins per request (QueryPerformanceCounter ticks from microseconds).
void setBusyWait(double microseconds);

// QueryPerformanceCounter in seconds.
double now();

}  // namespace wineBench
