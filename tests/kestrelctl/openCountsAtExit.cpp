// Preloaded into kestrelctl by the tests: at exit, writes simwin's open resource counts and the
// number of requests the simulated drivers saw to the file named by KESTRELCTL_TEST_COUNTS, so a
// test can assert that the process left nothing open (and, for a dry run, sent nothing).
#include <cstdio>
#include <cstdlib>

#include "simwin/machine.h"

namespace {

void writeCounts() {
  const char* path = std::getenv("KESTRELCTL_TEST_COUNTS");
  if (!path) return;
  simwin::OpenCounts counts = simwin::openCounts();
  std::size_t requests = 0;
  for (const std::string& device : simwin::kestrelDevices()) requests += simwin::requestLog(device).size();
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "%zu %zu %zu %zu %zu %zu %zu %zu\n", counts.files, counts.events, counts.threads,
                 counts.registryKeys, counts.deviceInfoSets, counts.criticalSections, counts.pendingRequests, requests);
    std::fclose(file);
  }
}

// Registered before main runs, so it runs once kestrelctl has returned and closed its sessions
// (and before libkestrel's static objects go).
__attribute__((constructor)) void registerCounts() { std::atexit(writeCounts); }

}  // namespace
