// Many threads on one manager, each reading attributes of its own device; the manager's lock
// serialises them, so the question is how much the hand-over between threads costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchMachine.h"
#include "simwin/kestrelDriver.h"

namespace kestrelBench {
namespace {

constexpr std::size_t kMaxThreads = 16;

// Set up by thread 0 before the start barrier, torn down by it after the stop barrier.
std::unique_ptr<Session> gSession;
std::atomic<bool> gReady{false};

void BM_ThreadsReadingAttributes(benchmark::State& state) {
  if (state.thread_index() == 0) {
    installDevices(kMaxThreads);
    gSession = std::make_unique<Session>();
    bool ready = gSession->ok();
    for (std::size_t i = 0; ready && i < static_cast<std::size_t>(state.threads()); ++i)
      ready = CabledPcie_OpenDeviceByDeviceIdentifier(gSession->handle(), identifierOf(i)) == KESTREL_OK;
    gReady = ready;
  }
  const uint16_t identifier = identifierOf(static_cast<std::size_t>(state.thread_index()));
  for (auto _ : state) {
    uint32_t value = 0;
    if (!gReady.load(std::memory_order_relaxed) ||
        CabledPcie_GetAttributeU32(gSession->handle(), identifier, simwin::attribute::kTemperature, &value) !=
            KESTREL_OK) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    gSession.reset();  // closes every device of the session
    gReady = false;
    expectIdle(state);
  }
}
BENCHMARK(BM_ThreadsReadingAttributes)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
}  // namespace kestrelBench
