// Many threads on one manager, each reading attributes of its own device; the manager's lock
// serialises them, so the question is how much the hand-over between threads costs. Beside it
// the same request made raw (no lock), and both again with a simulated driver that takes 2 us a
// request (its requestLatencyUs), as a kernel round trip on real hardware does. Each run reports the CPU time its threads spent
// per request (cpu_ns_per_request): a waiter that spins shows there, one that sleeps does not.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchMachine.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"

namespace kestrelBench {
namespace {

constexpr std::size_t kMaxThreads = 16;
// The simulated driver's latency of the slow runs, in microseconds: every request, exported or
// raw, waits this long in the device (each thread has a device of its own).
constexpr uint32_t kLatencyUs = 2;

using IoControl = BOOL (*)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

// Set up by thread 0 before the start barrier, torn down by it after the stop barrier.
std::unique_ptr<Session> gSession;
std::vector<HANDLE> gRaw;
IoControl gIoControl = &DeviceIoControl;  // the raw call goes through a pointer, as the import does
std::atomic<bool> gReady{false};

double threadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

bool setUp(benchmark::State& state, bool exported, bool slow) {
  const std::vector<std::string> instances = installDevices(kMaxThreads, slow ? kLatencyUs : 0);
  const std::size_t threads = static_cast<std::size_t>(state.threads());
  if (exported) {
    gSession = std::make_unique<Session>();
    if (!gSession->ok()) return false;
    for (std::size_t i = 0; i < threads; ++i)
      if (CabledPcie_OpenDeviceByDeviceIdentifier(gSession->handle(), identifierOf(i)) != KESTREL_OK) return false;
    return true;
  }
  for (std::size_t i = 0; i < threads; ++i) {
    const std::string path = simwin::interfacePath(instances[i]);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    gRaw.push_back(h);
  }
  return true;
}

void tearDown() {
  gSession.reset();  // closes every device of the session
  for (HANDLE h : gRaw) CloseHandle(h);
  gRaw.clear();
}

// The library's request, made by the application itself (overlapped handle, OVERLAPPED on the stack).
bool rawRead(HANDLE device, uint32_t* value) {
  kestrelAttributeRequest request;
  std::memset(&request, 0, sizeof request);
  request.attribute = simwin::attribute::kTemperature;
  request.buffer = reinterpret_cast<uintptr_t>(value);
  request.size = sizeof *value;
  kestrelGetAttributeReply reply = {0, 0};
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  DWORD count = 0;
  return gIoControl(device, KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply, sizeof reply, &count,
                    &overlapped) &&
         reply.status == 0;
}

void threadsReading(benchmark::State& state, bool exported, bool slow) {
  if (state.thread_index() == 0) gReady = setUp(state, exported, slow);
  const std::size_t index = static_cast<std::size_t>(state.thread_index());
  const uint16_t identifier = identifierOf(index);
  const double cpu = threadCpuNs();
  std::chrono::steady_clock::time_point start{};
  for (auto _ : state) {
    if (index == 0 && start == std::chrono::steady_clock::time_point{}) start = std::chrono::steady_clock::now();
    uint32_t value = 0;
    const bool ok = gReady.load(std::memory_order_relaxed) &&
                    (exported ? CabledPcie_GetAttributeU32(gSession->handle(), identifier,
                                                           simwin::attribute::kTemperature, &value) == KESTREL_OK
                              : rawRead(gRaw[index], &value));
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  // Summed over the threads, then divided by every thread's requests.
  state.counters["cpu_ns_per_request"] = benchmark::Counter(threadCpuNs() - cpu, benchmark::Counter::kAvgIterations);
  if (state.thread_index() == 0) {
    // Every thread makes the same number of requests, so with an unfair lock some finish early
    // and the mean of the threads' times (items_per_second) is shorter than the run: the run's
    // own rate is all requests over the time from the start barrier to the stop barrier.
    const std::chrono::duration<double> run = std::chrono::steady_clock::now() - start;
    state.counters["requests_per_second"] =
        static_cast<double>(state.iterations()) * state.threads() / run.count();
    tearDown();
    gReady = false;
    expectIdle(state);
  }
}

void BM_ThreadsReadingAttributes(benchmark::State& state) { threadsReading(state, true, false); }
void BM_ThreadsReadingAttributes_Raw(benchmark::State& state) { threadsReading(state, false, false); }
void BM_ThreadsReadingAttributes_Latency2us(benchmark::State& state) { threadsReading(state, true, true); }
void BM_ThreadsReadingAttributes_Latency2usRaw(benchmark::State& state) { threadsReading(state, false, true); }
BENCHMARK(BM_ThreadsReadingAttributes)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ThreadsReadingAttributes_Raw)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ThreadsReadingAttributes_Latency2us)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ThreadsReadingAttributes_Latency2usRaw)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
}  // namespace kestrelBench
