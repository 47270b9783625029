// How cost grows: sessions over many devices, opening the first or the last of many devices,
// choosing a session handle among many, listing many devices.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/benchMachine.h"

namespace kestrelBench {
namespace {

// Open and close one session over N devices; the report divides by N.
void BM_OpenSession(benchmark::State& state) {
  const std::size_t devices = static_cast<std::size_t>(state.range(0));
  installDevices(devices);
  for (auto _ : state) {
    uint32_t session = 0;
    const int32_t status = CabledPcie_OpenSession(&session);
    if (status != KESTREL_OK) {
      state.SkipWithError(("open failed: " + std::to_string(status)).c_str());
      break;
    }
    CabledPcie_CloseSession(session);
  }
  state.counters["devices"] = static_cast<double>(devices);
  state.counters["per_device_ns"] = benchmark::Counter(static_cast<double>(devices),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
  expectIdle(state);
}
BENCHMARK(BM_OpenSession)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

// Open and close device 0 (first enumerated) or 255 (last) of a session over 256 devices.
void BM_OpenDeviceByDeviceIdentifier(benchmark::State& state) {
  installDevices(256);
  const uint16_t identifier = identifierOf(static_cast<std::size_t>(state.range(0)));
  {
    Session session;
    if (!session.ok()) {
      state.SkipWithError("could not open a session");
      return;
    }
    for (auto _ : state) {
      const int32_t status = CabledPcie_OpenDeviceByDeviceIdentifier(session.handle(), identifier);
      if (status != KESTREL_OK) {
        state.SkipWithError(("open failed: " + std::to_string(status)).c_str());
        break;
      }
      CabledPcie_CloseDevice(session.handle(), identifier);
    }
  }
  expectIdle(state);
}
BENCHMARK(BM_OpenDeviceByDeviceIdentifier)->ArgName("index")->Arg(0)->Arg(255)->Unit(benchmark::kMicrosecond);

// With N sessions held (handles 1..N), open and close one more: the handle choice walks the N
// handles in use. No devices, so the walk is as visible as it can be beside the enumeration.
void BM_HandleChoice(benchmark::State& state) {
  installDevices(0);
  {
    std::vector<std::unique_ptr<Session>> held;
    for (int64_t i = 0; i < state.range(0); ++i) {
      held.push_back(std::make_unique<Session>());
      if (!held.back()->ok()) {
        state.SkipWithError("could not open the held sessions");
        return;
      }
    }
    for (auto _ : state) {
      uint32_t session = 0;
      const int32_t status = CabledPcie_OpenSession(&session);
      if (status != KESTREL_OK || session != static_cast<uint32_t>(state.range(0) + 1)) {
        state.SkipWithError("open failed or chose an unexpected handle");
        break;
      }
      CabledPcie_CloseSession(session);
    }
  }
  expectIdle(state);
}
BENCHMARK(BM_HandleChoice)->ArgName("open")->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_GetDevices(benchmark::State& state) {
  const std::size_t devices = static_cast<std::size_t>(state.range(0));
  installDevices(devices);
  {
    Session session;
    std::vector<uint16_t> identifiers(devices);
    for (auto _ : state) {
      uint32_t count = static_cast<uint32_t>(identifiers.size());
      const int32_t status = CabledPcie_GetDevices(session.handle(), identifiers.data(), &count);
      if (status != KESTREL_OK || count != devices) {
        state.SkipWithError("listing failed");
        break;
      }
      benchmark::DoNotOptimize(identifiers.data());
    }
  }
  expectIdle(state);
}
BENCHMARK(BM_GetDevices)->Arg(256);

}  // namespace
}  // namespace kestrelBench
