// Loading machine descriptions as SIMWIN_MACHINE does (parse, check, build): a machine of many
// kestrel devices, and one device whose store holds many registry values; and writing the live
// machine back as a description (snapshot and JSON text).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/benchMachine.h"
#include "simwin/machine.h"

namespace kestrelBench {
namespace {

// count kestrel devices, 250 behind each root port of one root bridge.
std::string manyDevices(std::size_t count) {
  // A bus has 32 devices of 8 functions, 256 places, so 250 fit. The last, slot 249, is device 31,
  // function 1.
  constexpr std::size_t kPerBridge = 250;
  // Escaped twice, for C++ and for JSON: four backslashes here are two in the text and one in the
  // parsed ID.
  std::string text = "{\"devices\": [{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\PNP0A08\\\\0\", \"bus\": 0, "
                     "\"children\": [";
  // Runs once per started group of 250: 1000 devices give 4 bridges on buses 1 to 4, and 0 devices
  // give none.
  for (std::size_t bridge = 0; bridge * kPerBridge < count; ++bridge) {
    if (bridge > 0) text += ",";
    text += "{\"type\": \"pciBridge\", \"device\": " + std::to_string(bridge / 8) +
            ", \"function\": " + std::to_string(bridge % 8) + ", \"secondaryBus\": " + std::to_string(bridge + 1) +
            ", \"children\": [";
    // The test against count cuts the last group short: 600 devices split into 250, 250 and 100.
    for (std::size_t i = bridge * kPerBridge; i < count && i < (bridge + 1) * kPerBridge; ++i) {
      const std::size_t slot = i - bridge * kPerBridge;
      if (slot > 0) text += ",";
      text += "{\"type\": \"kestrel\", \"device\": " + std::to_string(slot / 8) +
              ", \"function\": " + std::to_string(slot % 8) + ", \"serialNumber\": \"KST" + std::to_string(i) + "\"}";
    }
    text += "]}";
  }
  return text + "]}]}";
}

// One kestrel device whose DeviceProperties hold count values.
std::string manyValues(std::size_t count) {
  std::string text = "{\"devices\": [{\"type\": \"rootBridge\", \"instanceId\": \"ACPI\\\\PNP0A08\\\\0\", \"bus\": 0, "
                     "\"children\": [{\"type\": \"kestrel\", \"device\": 2, \"function\": 0, "
                     "\"registry\": {\"DeviceProperties\": {";
  // Each name carries its index, so no value replaces another and the store really holds count of
  // them.
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += "\"value" + std::to_string(i) + "\": " + std::to_string(i);
  }
  return text + "}}}]}]}";
}

// Times parsing and building only; the caller has made the text beforehand. The check and the
// teardown run with the clock stopped, and emptying the machine each time keeps the cost of
// discarding the old one out of the next load.
void load(benchmark::State& state, const std::string& text, std::size_t expectedKestrels) {
  for (auto _ : state) {
    simwin::setMachine(simwin::parseMachineJson(text, "bench.json"));
    state.PauseTiming();
    // Counts devices only, so a registry value that went missing would not be noticed here.
    const bool right = simwin::kestrelDevices().size() == expectedKestrels;
    simwin::setEmptyMachine();
    state.ResumeTiming();
    if (!right) {
      state.SkipWithError("the machine did not load as described");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  expectIdle(state);
}

void BM_LoadMachine_Devices(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  load(state, manyDevices(count), count);
}
BENCHMARK(BM_LoadMachine_Devices)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LoadMachine_RegistryValues(benchmark::State& state) {
  // The device count stays 1 whatever the range, so growth in time comes from the registry values
  // alone.
  load(state, manyValues(static_cast<std::size_t>(state.range(0))), 1);
}
BENCHMARK(BM_LoadMachine_RegistryValues)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The machine is loaded once before the loop, so the timing covers the snapshot and the
// formatting, not the parse.
void BM_SaveMachine_Devices(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  simwin::setMachine(simwin::parseMachineJson(manyDevices(count), "bench.json"));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = simwin::formatMachineJson(simwin::snapshotMachine());
    // Kept outside the loop because the text is gone after each pass; the counter reports the last
    // one's size.
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  simwin::setEmptyMachine();
  state.counters["bytes"] = static_cast<double>(bytes);
  expectIdle(state);
}
BENCHMARK(BM_SaveMachine_Devices)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrelBench
