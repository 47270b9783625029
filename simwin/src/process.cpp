// The process: its pseudo handle, the processors it may run on, the performance counter.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "simwin/src/faults.h"
#include "simwin/src/objects.h"

using namespace simwin::detail;

namespace {
constexpr LONGLONG kCounterFrequency = 10000000;  // 100 ns ticks
}  // namespace

extern "C" {

HANDLE WINAPI GetCurrentProcess(void) {
  enterCall(Fn::GetCurrentProcess);
  return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
}

BOOL WINAPI GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask) {
  if (DWORD e = enterCall(Fn::GetProcessAffinityMask)) {
    setLastErrorValue(e);
    return FALSE;
  }
  if (process != reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)) || processMask == nullptr ||
      systemMask == nullptr) {
    setLastErrorValue(process == reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)) ? ERROR_INVALID_PARAMETER
                                                                                     : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    setLastErrorValue(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD_PTR mine = 0;
  for (unsigned cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) mine |= DWORD_PTR(1) << cpu;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  *processMask = mine;
  *systemMask = online >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << (online > 0 ? online : 1)) - 1;
  return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* counter) {
  enterCall(Fn::QueryPerformanceCounter);
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  counter->QuadPart = static_cast<LONGLONG>(t.tv_sec) * kCounterFrequency + t.tv_nsec / 100;
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  enterCall(Fn::QueryPerformanceFrequency);
  frequency->QuadPart = kCounterFrequency;
  return TRUE;
}

}  // extern "C"
