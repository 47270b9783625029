// The proxy tests' platform on simwin: a machine with one kestrel device whose description says
// it takes reads and writes, and simwin's own count of what is open.
#include <gtest/gtest.h>

#include "simwin/machine.h"
#include "tests/platform/driver/proxyOnDriver.h"

namespace proxyOnDriver {

std::string prepareDevice() {
  simwin::clearInjectedFailures();
  EXPECT_EQ(simwin::openCounts(), simwin::OpenCounts());
  simwin::setMachine(simwin::parseMachineJson(R"({
    "devices": [{"type": "rootBridge", "instanceId": "ACPI\\PNP0A08\\0", "bus": 0, "children": [
      {"type": "kestrel", "device": 2, "function": 0, "readWrite": true}]}]})"));
  return simwin::interfacePath(simwin::kestrelDevices().at(0));
}

long openObjects() { return static_cast<long>(simwin::openCounts().total()); }

std::string describeOpenObjects() { return simwin::openCounts().toString(); }

void finishTest() {
  simwin::clearInjectedFailures();
  EXPECT_EQ(simwin::openCounts(), simwin::OpenCounts());
  simwin::setEmptyMachine();
}

}  // namespace proxyOnDriver
