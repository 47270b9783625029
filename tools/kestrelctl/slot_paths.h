// PCI slot paths of the present kestrel devices ("0000:00:E0:00": the root bridge's ordinal and
// the device-and-function byte of every PCI device on the way down). The C API does not hand
// them out, so they are read with the library's own enumeration code (its platform layer), the
// same walk and text that the library computes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kestrelctl {

// Slot path by device identifier; a device whose path cannot be computed (not on PCI, say) is
// missing. Empty when the devices cannot be enumerated.
std::map<uint16_t, std::string> readSlotPaths();

}  // namespace kestrelctl
