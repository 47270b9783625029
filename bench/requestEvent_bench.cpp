// What an event of its own costs a request that the driver finishes at once: the same get
// attribute request on a raw overlapped handle with no event in the OVERLAPPED (a wait would then
// be on the file handle, which any completion ends), with one event kept for every request (the
// device interface proxy's way), and with an event made and closed for each request.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/benchMachine.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"

namespace kestrelBench {
namespace {

enum class EventUse { none, kept, perRequest };

void requestWith(benchmark::State& state, EventUse use) {
  {
    const std::vector<std::string> devices = installDevices(1);
    HANDLE device = CreateFileA(simwin::interfacePath(devices.at(0)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                nullptr);
    if (device == INVALID_HANDLE_VALUE) {
      state.SkipWithError("could not open the device");
      return;
    }
    HANDLE kept = use == EventUse::kept ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
    uint32_t value = 0;
    kestrelAttributeRequest request;
    std::memset(&request, 0, sizeof request);
    request.attribute = simwin::attribute::kTemperature;
    request.buffer = reinterpret_cast<uintptr_t>(&value);
    request.size = sizeof value;
    for (auto _ : state) {
      kestrelGetAttributeReply reply = {0, 0};
      OVERLAPPED overlapped;
      std::memset(&overlapped, 0, sizeof overlapped);
      overlapped.hEvent = use == EventUse::perRequest ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : kept;
      DWORD count = 0;
      const BOOL ok = DeviceIoControl(device, KESTREL_IOCTL_GET_ATTRIBUTE, &request, sizeof request, &reply,
                                      sizeof reply, &count, &overlapped);
      if (use == EventUse::perRequest) CloseHandle(overlapped.hEvent);
      if (!ok || reply.status != 0) {
        state.SkipWithError("request failed");
        break;
      }
      benchmark::DoNotOptimize(value);
    }
    if (kept != nullptr) CloseHandle(kept);
    CloseHandle(device);
  }
  expectIdle(state);
}

void BM_RequestEvent_None(benchmark::State& state) { requestWith(state, EventUse::none); }
void BM_RequestEvent_Kept(benchmark::State& state) { requestWith(state, EventUse::kept); }
void BM_RequestEvent_PerRequest(benchmark::State& state) { requestWith(state, EventUse::perRequest); }
BENCHMARK(BM_RequestEvent_None);
BENCHMARK(BM_RequestEvent_Kept);
BENCHMARK(BM_RequestEvent_PerRequest);

}  // namespace
}  // namespace kestrelBench
