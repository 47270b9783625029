// The benchmark program: records the idle state of the simulated machine, runs the suite, and
// fails when anything a benchmark opened was left open at the end. It makes a thread before the
// first benchmark, so every figure is that of a process that has made one (the C++ runtime's
// shared pointers then count with atomic instructions, in simwin's handle table among others),
// whichever benchmarks come first; KESTREL_BENCH_SINGLE_THREADED=1 leaves that out, for the
// figures of a process that never made a thread (scripts/bench runs the single requests so too).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench/benchMachine.h"
#include "simwin/machine.h"

int main(int argc, char** argv) {
  const char* single = std::getenv("KESTREL_BENCH_SINGLE_THREADED");
  if (single == nullptr || std::strcmp(single, "1") != 0) std::thread([] {}).join();
  kestrelBench::installDevices(0);
  kestrelBench::recordIdleState();
  const simwin::OpenCounts idle = simwin::openCounts();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  simwin::setEmptyMachine();
  const simwin::OpenCounts left = simwin::openCounts();
  if (left != idle) {
    std::fprintf(stderr, "kestrel_bench: left open: %s\n", left.toString().c_str());
    return 1;
  }
  return 0;
}
