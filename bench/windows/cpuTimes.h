// CPU time, in seconds, of what serves one benchmark run under Wine: this process and its
// threads (GetProcessTimes, GetThreadTimes), and the other processes of the prefix, read from
// their /proc/<pid>/stat through Wine's Z: drive (Wine's GetProcessTimes answers with the
// caller's own times for another process): the wineserver, through which a request to a kernel
// driver goes, and the Wine processes (winedevice.exe hosting the kernel drivers, services, plugplay).
#pragma once

#include <windows.h>

#include <utility>
#include <vector>

namespace wineBench {

double processCpu();               // this process, user + kernel
double threadCpu(HANDLE thread);   // one thread, user + kernel

class HostCpu {
 public:
  // Linux process IDs (0: not measured); clockTicks: the kernel's USER_HZ.
  HostCpu(unsigned wineserverPid, std::vector<unsigned> winePids, unsigned clockTicks)
      : serverPid_(wineserverPid), winePids_(std::move(winePids)), clockTicks_(clockTicks) {}

  bool hasServer() const { return serverPid_ != 0 && clockTicks_ != 0; }
  bool hasWineProcesses() const { return !winePids_.empty() && clockTicks_ != 0; }
  double server() const;          // the wineserver, user + system
  double wineProcesses() const;   // the prefix's other Wine processes, user + system

 private:
  double linuxProcess(unsigned pid) const;  // 0 when unreadable (a process that has ended)
  unsigned serverPid_;
  std::vector<unsigned> winePids_;
  unsigned clockTicks_;
};

}  // namespace wineBench
