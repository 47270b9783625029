/*
 * Walks the present device interfaces and maps each device's identifier, built from its bus,
 * device and function numbers, to its slot path text. A device with an unreadable property is
 * skipped, and the walk goes on.
 */
#include "slot_paths.h"

#include "codegen/kestrelInterfaceDescription.h"
#include "source/user/makeDeviceIdentifier.h"
#include "zyvela/protons/enumeration/windows/tDeviceInterfaceIterator.h"
#include "zyvela/status/tStatus.h"

namespace kestrelctl {
namespace {

using nKestrel_19_5::kKestrelInterfaceDescription;
using nKestrel_19_5::nZYVELA000::tDeviceInterfaceIterator;
using nKestrel_19_5::nZYVELA000::tStatus;

// Succeeds unless the status code is negative. The status is local, so one failed property does
// not carry over to the next read.
bool readBusNumber(tDeviceInterfaceIterator& cursor, const char* name, uint32_t& value) {
  tStatus status;
  value = 0;
  cursor.getProperty("BusProperties", name, &value, sizeof value, nullptr, status);
  return status.getCode() >= 0;
}

}  // namespace

std::map<uint16_t, std::string> readSlotPaths() {
  std::map<uint16_t, std::string> paths;
  tStatus status;
  tDeviceInterfaceIterator cursor(kKestrelInterfaceDescription.interfaceClass, status);
  // An enumeration that cannot start gives an empty map rather than an error.
  if (status.getCode() < 0) return paths;
  for (; cursor.isValid(); cursor.next()) {
    uint32_t bus = 0, device = 0, function = 0;
    if (!readBusNumber(cursor, "pciBusNumber", bus) || !readBusNumber(cursor, "pciDeviceNumber", device) ||
        !readBusNumber(cursor, "pciFunctionNumber", function)) {
      continue;
    }
    uint16_t identifier = nKestrel_19_5::makeDeviceIdentifier(static_cast<uint8_t>(bus), static_cast<uint8_t>(device),
                                                              static_cast<uint8_t>(function));
    char text[256] = {};
    uint64_t required = 0;
    // A new status for each device, so an earlier failure does not make later ones be skipped.
    tStatus read;
    cursor.getProperty("DeviceProperties", "pciSlotPath", text, sizeof text, &required, read);
    if (read.getCode() < 0) continue;
    // The first device with an identifier keeps it, as in the library's sessions.
    paths.emplace(identifier, std::string(text));
  }
  return paths;
}

}  // namespace kestrelctl
