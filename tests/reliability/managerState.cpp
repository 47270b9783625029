/*
 * Snapshots the library's sessions and devices through its exports alone, so that tests can
 * compare states before and after a fault and print them when they differ.
 */
#include "tests/reliability/managerState.h"

#include "simwin/kestrelDriver.h"

namespace kestrelReliability {

namespace {
constexpr int32_t kDeviceNotOpen = -388841;
}

std::ostream& operator<<(std::ostream& out, const ManagerState& state) {
  out << "{";
  for (const auto& session : state.sessions) {
    out << " session " << session.first << ":";
    // Hex for the identifier only; session numbers stay decimal.
    for (const DeviceState& device : session.second)
      out << " " << std::hex << device.identifier << std::dec << (device.open ? "(open)" : "");
  }
  return out << " }";
}

ManagerState probeManagerState(kestrelTest::KestrelLibrary& library) {
  ManagerState state;
  for (uint32_t session = 1; session <= kProbedSessions; ++session) {
    uint16_t identifiers[64] = {};
    uint32_t count = 64;
    if (library.getDevices(session, identifiers, &count) != 0) continue;
    // Makes the entry even when count is 0, so an open session without devices differs from a
    // handle that is not open.
    std::vector<DeviceState>& devices = state.sessions[session];
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t value = 0;
      const int32_t code = library.getAttributeU32(session, identifiers[i], simwin::attribute::kVendorId, &value);
      // Any other failure still counts as open, since only this code denies it.
      devices.push_back(DeviceState{identifiers[i], code != kDeviceNotOpen});
    }
  }
  return state;
}

void closeAllSessions(kestrelTest::KestrelLibrary& library) {
  for (uint32_t session = 1; session <= kProbedSessions; ++session) library.closeSession(session);
}

}  // namespace kestrelReliability
