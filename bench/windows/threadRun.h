// Runs one request function on N threads at once for a fixed time and counts what they did,
// with the CPU time the process, its threads, the wineserver and the other Wine processes spent.
#pragma once

#include <windows.h>

#include <cstdint>

#include "bench/windows/callTimes.h"
#include "bench/windows/cpuTimes.h"

namespace wineBench {

// One request of thread `thread`; false when it failed (the run then stops and is marked failed).
using RequestFunction = bool (*)(void* context, unsigned thread);

struct ThreadRun {
  uint64_t requests = 0;
  uint64_t fewest = 0, most = 0;  // requests of the least and the most served thread
  double seconds = 0;
  double processCpu = 0;   // this process, GetProcessTimes
  double threadCpu = 0;    // the request threads, GetThreadTimes, summed
  double serverCpu = -1;   // the wineserver; -1: not measured
  double wineCpu = -1;     // the prefix's other Wine processes (driver hosts); -1: not measured
  // With timed calls: every request's time, all threads together, and the counter's rate.
  CallTimes callTimes;
  double stampsPerSecond = 0;
  bool failed = false;
};

// timeCalls: each request is timed (two counter reads around it) into ThreadRun::callTimes.
ThreadRun runThreads(unsigned threads, double budgetSeconds, RequestFunction request, void* context,
                     const HostCpu& host, bool timeEachCall = false);

// One thread, `calls` requests back to back: nanoseconds per request, or a negative value when
// a request failed.
double timeCalls(uint64_t calls, RequestFunction request, void* context);

}  // namespace wineBench
