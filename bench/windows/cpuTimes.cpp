/*
 * Reads CPU times from the Windows API for this process and its threads, and from /proc text for
 * the other processes, and brings both to seconds. Readings are running totals, so a run's cost is
 * the difference of two. A failed reading gives 0 rather than an error.
 */
#include "bench/windows/cpuTimes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wineBench {

namespace {

// FILETIME counts units of 100 ns in two 32-bit halves: a joined value of 10000000 is 1 second.
double seconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<double>(v.QuadPart) * 1e-7;
}

double processTimes(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return seconds(kernel) + seconds(user);
}

}  // namespace

double processCpu() { return processTimes(GetCurrentProcess()); }

double threadCpu(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  return seconds(kernel) + seconds(user);
}

double HostCpu::linuxProcess(unsigned pid) const {
  char path[64];
  std::snprintf(path, sizeof path, "Z:\\proc\\%u\\stat", pid);
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return 0;
  char text[1024];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // "pid (comm) state ..." : utime and stime are fields 14 and 15, the 12th and 13th after comm.
  const char* p = std::strrchr(text, ')');
  // The last bracket is the one searched for, as the command name may itself hold spaces and
  // brackets.
  if (p == nullptr) return 0;
  ++p;
  unsigned long long utime = 0, stime = 0;
  for (int field = 3; field <= 15 && *p != 0; ++field) {
    while (*p == ' ') ++p;
    char* end = nullptr;
    // Field 3, the state letter, parses as 0; the skip to the next space moves past it, so the
    // field count stays right.
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (field == 14) utime = v;
    if (field == 15) stime = v;
    while (*p != 0 && *p != ' ') ++p;
  }
  // 250 ticks at 100 per second give 2.5 s. A clockTicks_ of 0 gives no finite result, which
  // hasServer() and hasWineProcesses() let a caller rule out first.
  return static_cast<double>(utime + stime) / clockTicks_;
}

double HostCpu::server() const { return linuxProcess(serverPid_); }

double HostCpu::wineProcesses() const {
  double total = 0;
  for (unsigned pid : winePids_) total += linuxProcess(pid);
  return total;
}

}  // namespace wineBench
