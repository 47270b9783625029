// The C side of the Python benchmark (u32_bench.py), loaded into the same process with ctypes:
// the exported call timed in a C loop, on the session and device that the binding uses, so the
// binding's own cost is its time less this one.
#include <chrono>
#include <cstdint>
#include <exception>

#include "include/kestrel.h"
#include "simwin/machine.h"

extern "C" {

// Nanoseconds per CabledPcie_GetAttributeU32 over `calls` calls; the first failing status, if any.
__attribute__((visibility("default"))) int32_t kestrel_bench_u32_loop(uint32_t session, uint16_t device,
                                                                       uint32_t attribute, uint64_t calls,
                                                                       double* nanoseconds) {
  uint32_t value = 0;
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < calls; ++i) {
    int32_t status = CabledPcie_GetAttributeU32(session, device, attribute, &value);
    if (status != KESTREL_OK) return status;
  }
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  *nanoseconds = elapsed.count() / static_cast<double>(calls ? calls : 1);
  return KESTREL_OK;
}

// The simulated machine as the other benchmarks measure it: no request log (a test facility
// that copies every request).
__attribute__((visibility("default"))) int kestrel_bench_quiet_machine() {
  try {
    simwin::setRequestLogging(false);
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // extern "C"
