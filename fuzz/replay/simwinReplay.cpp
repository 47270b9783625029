#include "fuzz/replay/simwinReplay.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simwin/machine.h"

namespace {

// The device at index, or none when the machine has no kestrel device: the target then leaves
// the machine's actions out too (any other index it writes is one of the machine's).
bool deviceAt(unsigned index, std::string& id) {
  const std::vector<std::string> devices = simwin::kestrelDevices();
  if (devices.empty()) return false;
  if (index >= devices.size()) {
    std::fprintf(stderr, "replay: the machine has no kestrel device %u\n", index);
    std::exit(2);
  }
  id = devices[index];
  return true;
}

}  // namespace

extern "C" {

void simwinReplayFail(const char* function, uint32_t error, uint32_t count, uint32_t skip) {
  simwin::injectFailure(function, error, count, skip);
}

void simwinReplayClearFailures(void) { simwin::clearInjectedFailures(); }

void simwinReplayUnplug(unsigned device) {
  std::string id;
  if (deviceAt(device, id)) simwin::unplug(id);
}
void simwinReplayPlug(unsigned device) {
  std::string id;
  if (deviceAt(device, id)) simwin::plug(id);
}
void simwinReplayScriptReply(unsigned device, int32_t status, uint32_t size) {
  std::string id;
  if (deviceAt(device, id)) simwin::driver(id).scriptReply(status, size);
}
void simwinReplayScriptFailure(unsigned device, uint32_t error) {
  std::string id;
  if (deviceAt(device, id)) simwin::driver(id).scriptCallFailure(error);
}
unsigned long simwinReplayOpenObjects(void) { return static_cast<unsigned long>(simwin::openCounts().total()); }

}  // extern "C"
