// Small simwin machine descriptions (doc/simwin-machine.md) written by the tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrelctl_test {

// A machine with no kestrel device at all.
std::string emptyMachine();
// One kestrel device at 05:00.0 behind a root port, with the given serial number and model.
std::string oneDeviceMachine(const std::string& serialNumber, const std::string& model);
// That device ("KST-0001", "Bench adapter") as slow as a real one: every request waits
// requestLatencyUs in the device, a firmware load also its size / firmwareLoadRate seconds.
std::string slowDeviceMachine(unsigned requestLatencyUs, unsigned firmwareLoadRate);
// Kestrel devices at 05:00.0, 05:00.1, ... behind a root port, with these models and serial numbers.
std::string devicesMachine(const std::vector<std::pair<std::string, std::string>>& modelsAndSerials);
// Two kestrel devices, the second of which has no "pciFunctionNumber": no session can be opened.
std::string brokenMachine();

}  // namespace kestrelctl_test
