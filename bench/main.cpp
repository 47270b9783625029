// The benchmark program: records the idle state of the simulated machine, runs the suite, and
// fails when anything a benchmark opened was left open at the end.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/benchMachine.h"
#include "simwin/machine.h"

int main(int argc, char** argv) {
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
