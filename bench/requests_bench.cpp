// What one request costs: each exported attribute call beside the raw DeviceIoControl of the same
// request on the same simulated device, and a Linux ioctl as the reference for a kernel round trip.
#include <benchmark/benchmark.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/allocationCounter.h"
#include "bench/benchMachine.h"
#include "simwin/kestrelDriver.h"
#include "simwin/machine.h"

namespace kestrelBench {
namespace {

constexpr std::size_t kTextSize = 64;  // 63 bytes and the NUL

// One device, open through the library and through a raw handle of the benchmark's own.
class OpenDevice {
 public:
  OpenDevice() : instances_(installDevices(1)), raw_(instances_.at(0)) {
    simwin::driver(instances_[0]).setAttributeText(simwin::attribute::kAlias, std::string(kTextSize - 1, 'a'));
    if (session_.ok()) opened_ = CabledPcie_OpenDeviceByDeviceIdentifier(session_.handle(), identifier());
  }
  ~OpenDevice() { CabledPcie_CloseDevice(session_.handle(), identifier()); }
  bool ok() const { return session_.ok() && opened_ == KESTREL_OK && raw_.ok(); }
  uint32_t session() const { return session_.handle(); }
  uint16_t identifier() const { return identifierOf(0); }
  RawDevice& raw() { return raw_; }

 private:
  std::vector<std::string> instances_;
  Session session_;
  RawDevice raw_;
  int32_t opened_ = KESTREL_E_INTERNAL;
};

// Runs the loop with a per-call heap allocation count, then checks that nothing stayed open.
template <typename Call>
void measure(benchmark::State& state, Call call) {
  {
    OpenDevice device;
    if (!device.ok()) {
      state.SkipWithError("could not open the device");
      return;
    }
    // One request before the count: the proxy makes its spare event at its first request and keeps it.
    if (call(device) != KESTREL_OK) {
      state.SkipWithError("the first request failed");
      return;
    }
    const AllocationCount before = allocationCount();
    for (auto _ : state) {
      const int32_t status = call(device);
      if (status != KESTREL_OK) {
        state.SkipWithError(("request failed: " + std::to_string(status)).c_str());
        break;
      }
    }
    const AllocationCount after = allocationCount();
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(after.total() - before.total()),
                                                           benchmark::Counter::kAvgIterations);
  }
  expectIdle(state);
}

void BM_GetAttributeU32_Exported(benchmark::State& state) {
  measure(state, [](OpenDevice& d) {
    uint32_t value = 0;
    const int32_t status = CabledPcie_GetAttributeU32(d.session(), d.identifier(), simwin::attribute::kTemperature,
                                                      &value);
    benchmark::DoNotOptimize(value);
    return status;
  });
}
BENCHMARK(BM_GetAttributeU32_Exported);

void BM_GetAttributeU32_Raw(benchmark::State& state) {
  measure(state, [](OpenDevice& d) {
    uint32_t value = 0;
    const int32_t status = d.raw().getU32(simwin::attribute::kTemperature, &value);
    benchmark::DoNotOptimize(value);
    return status;
  });
}
BENCHMARK(BM_GetAttributeU32_Raw);

// The beacon toggles so that every set really changes the value (an unchanged value is a warning).
void BM_SetAttributeU32_Exported(benchmark::State& state) {
  uint32_t beacon = 0;
  measure(state, [&beacon](OpenDevice& d) {
    beacon ^= 1u;
    return CabledPcie_SetAttributeU32(d.session(), d.identifier(), simwin::attribute::kBeacon, beacon);
  });
}
BENCHMARK(BM_SetAttributeU32_Exported);

void BM_SetAttributeU32_Raw(benchmark::State& state) {
  uint32_t beacon = 0;
  measure(state, [&beacon](OpenDevice& d) {
    beacon ^= 1u;
    return d.raw().setU32(simwin::attribute::kBeacon, beacon);
  });
}
BENCHMARK(BM_SetAttributeU32_Raw);

void BM_GetAttributeUTF8_Exported(benchmark::State& state) {
  measure(state, [](OpenDevice& d) {
    char text[kTextSize];
    uint64_t size = sizeof text;
    const int32_t status =
        CabledPcie_GetAttributeUTF8(d.session(), d.identifier(), simwin::attribute::kAlias, text, &size);
    benchmark::DoNotOptimize(text);
    return status == KESTREL_OK && size != kTextSize ? KESTREL_E_INTERNAL : status;
  });
}
BENCHMARK(BM_GetAttributeUTF8_Exported);

void BM_GetAttributeUTF8_Raw(benchmark::State& state) {
  measure(state, [](OpenDevice& d) {
    char text[kTextSize];
    uint32_t size = sizeof text;
    const int32_t status = d.raw().getText(simwin::attribute::kAlias, text, &size);
    benchmark::DoNotOptimize(text);
    return status == KESTREL_OK && size != kTextSize ? KESTREL_E_INTERNAL : status;
  });
}
BENCHMARK(BM_GetAttributeUTF8_Raw);

// A real kernel round trip on this machine: FIONREAD on an empty pipe.
void BM_LinuxIoctl_FIONREAD(benchmark::State& state) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  for (auto _ : state) {
    int available = 0;
    if (ioctl(fds[0], FIONREAD, &available) != 0) {
      state.SkipWithError("ioctl failed");
      break;
    }
    benchmark::DoNotOptimize(available);
  }
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_LinuxIoctl_FIONREAD);

// A device of the session that is not open: the call fails inside the library (-388841) with an
// exception carrying its details, caught at the export.
void BM_FailingCall_DeviceNotOpen(benchmark::State& state) {
  {
    const std::vector<std::string> instances = installDevices(1);
    Session session;
    if (!session.ok()) {
      state.SkipWithError("could not open a session");
      return;
    }
    const AllocationCount before = allocationCount();
    for (auto _ : state) {
      uint32_t value = 0;
      const int32_t status =
          CabledPcie_GetAttributeU32(session.handle(), identifierOf(0), simwin::attribute::kTemperature, &value);
      if (status != KESTREL_E_DEVICE_NOT_OPEN) {
        state.SkipWithError(("unexpected status " + std::to_string(status)).c_str());
        break;
      }
    }
    const AllocationCount after = allocationCount();
    state.counters["allocs_per_call"] = benchmark::Counter(static_cast<double>(after.total() - before.total()),
                                                           benchmark::Counter::kAvgIterations);
    state.counters["mallocs_per_call"] = benchmark::Counter(static_cast<double>(after.mallocs - before.mallocs),
                                                            benchmark::Counter::kAvgIterations);
    state.counters["news_per_call"] =
        benchmark::Counter(static_cast<double>(after.news - before.news), benchmark::Counter::kAvgIterations);
  }
  expectIdle(state);
}
BENCHMARK(BM_FailingCall_DeviceNotOpen);

}  // namespace
}  // namespace kestrelBench
