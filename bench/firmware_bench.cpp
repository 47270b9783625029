// Firmware load throughput against memcpy of the same size: the simulated driver copies the image
// into a fresh staging buffer during the request, so a copy is the bound.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/benchMachine.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"

namespace kestrelBench {
namespace {

constexpr int64_t kMiB = 1 << 20;

std::vector<uint8_t> image(std::size_t size) {
  std::vector<uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131u);
  return bytes;
}

void BM_LoadFirmwareImage(benchmark::State& state) {
  const std::vector<uint8_t> bytes = image(static_cast<std::size_t>(state.range(0)));
  {
    const std::vector<std::string> instances = installDevices(1);
    Session session;
    if (!session.ok() || CabledPcie_OpenDeviceByDeviceIdentifier(session.handle(), identifierOf(0)) != KESTREL_OK) {
      state.SkipWithError("could not open the device");
      return;
    }
    // Two versions in turn: loading the image already staged would be a no-op warning.
    uint32_t minor = 0;
    int32_t status = KESTREL_OK;
    for (auto _ : state) {
      minor ^= 1u;
      status = CabledPcie_LoadFirmwareImage(session.handle(), identifierOf(0), simwin::firmware::version(3, minor, 0),
                                            simwin::firmware::kNoChecksum, bytes.data(), bytes.size());
      // The driver holds at most kMaxImageSize; larger images are refused without a copy.
      if (status != KESTREL_OK && status != simwin::driverStatus::kImageTooLarge) {
        state.SkipWithError(("load failed: " + std::to_string(status)).c_str());
        break;
      }
    }
    if (status == simwin::driverStatus::kImageTooLarge) state.SetLabel("refused by the driver (image above 16 MiB)");
    state.counters["status"] = status;
    CabledPcie_CloseDevice(session.handle(), identifierOf(0));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  expectIdle(state);
}
BENCHMARK(BM_LoadFirmwareImage)->Arg(kMiB)->Arg(16 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMicrosecond);

// The bound: the copy alone, into a buffer that is already mapped.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t> source = image(static_cast<std::size_t>(state.range(0)));
  std::vector<uint8_t> target(source.size(), 1);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(kMiB)->Arg(16 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMicrosecond);

// What the driver does per load: a copy into a newly allocated buffer (fresh pages each time).
void BM_AllocateAndCopy(benchmark::State& state) {
  const std::vector<uint8_t> source = image(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<uint8_t> copy(source.begin(), source.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AllocateAndCopy)->Arg(kMiB)->Arg(16 * kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrelBench
