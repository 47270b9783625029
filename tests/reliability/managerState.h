// The session manager's state as the exports show it: which sessions are open, which devices
// each lists and which of them are open.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "tests/library/support/kestrelLibrary.h"

namespace kestrelReliability {

struct DeviceState {
  uint16_t identifier = 0;
  bool open = false;
  bool operator==(const DeviceState& o) const { return identifier == o.identifier && open == o.open; }
};

struct ManagerState {
  std::map<uint32_t, std::vector<DeviceState>> sessions;  // by handle
  bool operator==(const ManagerState& o) const { return sessions == o.sessions; }
  bool operator!=(const ManagerState& o) const { return !(*this == o); }
};

std::ostream& operator<<(std::ostream& out, const ManagerState& state);

// Handles 1 to kProbedSessions are looked at; the tests never hold more.
constexpr uint32_t kProbedSessions = 4;

// Reads the state through GetDevices and one attribute read per device (which answers
// -388841 for a device that is not open). Changes nothing.
ManagerState probeManagerState(kestrelTest::KestrelLibrary& library);

// Closes every probed session.
void closeAllSessions(kestrelTest::KestrelLibrary& library);

}  // namespace kestrelReliability
