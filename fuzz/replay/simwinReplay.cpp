#include "fuzz/replay/simwinReplay.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simwin/machine.h"

namespace {

std::string deviceAt(unsigned index) {
  const std::vector<std::string> devices = simwin::kestrelDevices();
  if (index >= devices.size()) {
    std::fprintf(stderr, "replay: the machine has no kestrel device %u\n", index);
    std::exit(2);
  }
  return devices[index];
}

}  // namespace

extern "C" {

void simwinReplayFail(const char* function, uint32_t error, uint32_t count, uint32_t skip) {
  simwin::injectFailure(function, error, count, skip);
}

void simwinReplayUnplug(unsigned device) { simwin::unplug(deviceAt(device)); }
void simwinReplayPlug(unsigned device) { simwin::plug(deviceAt(device)); }
void simwinReplayScriptReply(unsigned device, int32_t status, uint32_t size) {
  simwin::driver(deviceAt(device)).scriptReply(status, size);
}
void simwinReplayScriptFailure(unsigned device, uint32_t error) {
  simwin::driver(deviceAt(device)).scriptCallFailure(error);
}
unsigned long simwinReplayOpenObjects(void) { return static_cast<unsigned long>(simwin::openCounts().total()); }

}  // extern "C"
