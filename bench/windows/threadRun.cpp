#include "bench/windows/threadRun.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "bench/windows/driverStub.h"

namespace wineBench {

namespace {

struct Shared {
  RequestFunction request;
  void* context;
  HANDLE go;
  bool timeEachCall = false;
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
};

struct Worker {
  Shared* shared = nullptr;
  unsigned index = 0;
  uint64_t requests = 0;
  double cpu = 0;
  CallTimes callTimes;
};

DWORD WINAPI work(void* argument) {
  Worker& w = *static_cast<Worker*>(argument);
  Shared& s = *w.shared;
  WaitForSingleObject(s.go, INFINITE);
  const double start = threadCpu(GetCurrentThread());
  uint64_t n = 0;
  while (!s.stop.load(std::memory_order_relaxed)) {
    const uint64_t start = s.timeEachCall ? stamp() : 0;
    if (!s.request(s.context, w.index)) {
      s.failed = true;
      break;
    }
    if (s.timeEachCall) w.callTimes.add(stamp() - start);
    ++n;
  }
  w.requests = n;
  w.cpu = threadCpu(GetCurrentThread()) - start;
  return 0;
}

}  // namespace

ThreadRun runThreads(unsigned threads, double budgetSeconds, RequestFunction request, void* context,
                     const HostCpu& host, bool timeEachCall) {
  ThreadRun run;
  Shared shared;
  shared.request = request;
  shared.context = context;
  shared.timeEachCall = timeEachCall;
  shared.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (shared.go == nullptr) {
    run.failed = true;
    return run;
  }
  std::vector<Worker> workers(threads);
  std::vector<HANDLE> handles;
  for (unsigned i = 0; i < threads; ++i) {
    workers[i].shared = &shared;
    workers[i].index = i;
    HANDLE h = CreateThread(nullptr, 0, &work, &workers[i], 0, nullptr);
    if (h == nullptr) {
      shared.failed = true;
      break;
    }
    handles.push_back(h);
  }
  Sleep(20);  // every thread waiting on the start event
  const double server0 = host.server(), wine0 = host.wineProcesses(), process0 = processCpu();
  const double t0 = now();
  const uint64_t stamp0 = stamp();
  SetEvent(shared.go);
  Sleep(static_cast<DWORD>(budgetSeconds * 1000 + 0.5));
  shared.stop = true;
  // MAXIMUM_WAIT_OBJECTS is 64; the benchmark uses at most 16 threads.
  WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
  run.seconds = now() - t0;
  run.stampsPerSecond = static_cast<double>(stamp() - stamp0) / run.seconds;
  run.processCpu = processCpu() - process0;
  if (host.hasServer()) run.serverCpu = host.server() - server0;
  if (host.hasWineProcesses()) run.wineCpu = host.wineProcesses() - wine0;
  for (HANDLE h : handles) CloseHandle(h);
  CloseHandle(shared.go);

  run.fewest = UINT64_MAX;
  for (const Worker& w : workers) {
    run.requests += w.requests;
    run.threadCpu += w.cpu;
    run.fewest = std::min(run.fewest, w.requests);
    run.most = std::max(run.most, w.requests);
    run.callTimes.merge(w.callTimes);
  }
  run.failed = shared.failed || handles.size() != threads;
  return run;
}

namespace {

struct Loop {
  uint64_t calls;
  RequestFunction request;
  void* context;
  double ns = -1;
};

DWORD WINAPI loop(void* argument) {
  Loop& l = *static_cast<Loop*>(argument);
  const double t0 = now();
  for (uint64_t i = 0; i < l.calls; ++i) {
    // Leaves ns at -1, which timeCalls returns as its failure value.
    if (!l.request(l.context, 0)) return 0;
  }
  l.ns = (now() - t0) * 1e9 / static_cast<double>(l.calls);
  return 0;
}

}  // namespace

double timeCalls(uint64_t calls, RequestFunction request, void* context) {
  // On a thread of its own, as the threads runs: the process's first thread runs the raw call
  // measurably slower under Wine (8 ns instead of 3 ns), which would skew the difference.
  Loop l{calls, request, context};
  HANDLE thread = CreateThread(nullptr, 0, &loop, &l, 0, nullptr);
  if (thread == nullptr) return -1;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return l.ns;
}

}  // namespace wineBench
